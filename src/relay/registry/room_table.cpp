#include "relay/registry/room_table.hpp"

#include <atomic>

namespace relay::registry {

namespace {
std::atomic<std::uint64_t> serial_counter{1};
} // namespace

ClaimOutcome claim_slot(RoomTable& table, EndpointKind kind, std::string_view room,
                        std::size_t index, std::uint64_t serial, OutboundSender sender) {
    std::lock_guard lock(table.mutex);
    auto found = table.rooms.find(room);
    if (found == table.rooms.end()) {
        if (table.rooms.size() >= room_capacity(kind)) {
            return ClaimOutcome::TableFull;
        }
        found = table.rooms.emplace(std::string(room), RoomEntry{}).first;
    }
    auto& position = found->second.slots.at(index);
    if (position) {
        return ClaimOutcome::SlotInUse;
    }
    position = SlotCell{serial, std::move(sender)};
    return ClaimOutcome::Claimed;
}

void release_slot(RoomTable& table, std::string_view room, std::size_t index,
                  std::uint64_t serial) {
    // The cell's sender is destroyed after the lock is released, so closing the
    // queue never runs under it.
    std::optional<SlotCell> released;
    std::lock_guard lock(table.mutex);
    auto found = table.rooms.find(room);
    if (found == table.rooms.end()) {
        return;
    }
    auto& slots = found->second.slots;
    auto& position = slots.at(index);
    if (position && position->serial == serial) {
        released.swap(position); // leaves the position empty
    }
    if (!slots[0] && !slots[1]) {
        table.rooms.erase(found);
    }
}

void announce_peer_ready(RoomTable& table, std::string_view room) {
    std::lock_guard lock(table.mutex);
    auto found = table.rooms.find(room);
    if (found == table.rooms.end()) {
        return;
    }
    auto& slots = found->second.slots;
    if (!slots[0] || !slots[1]) {
        return;
    }
    const std::array<std::uint64_t, 2> pair{slots[0]->serial, slots[1]->serial};
    if (found->second.announced == pair) {
        return;
    }
    found->second.announced = pair;
    for (auto& cell : slots) {
        cell->sender.try_send(make_message(MessageKind::Text, "peer-ready"));
    }
}

std::optional<OutboundSender> peer_sender(RoomTable& table, std::string_view room,
                                          std::size_t index) {
    std::lock_guard lock(table.mutex);
    auto found = table.rooms.find(room);
    if (found == table.rooms.end()) {
        return std::nullopt;
    }
    const auto& other = found->second.slots.at(1 - index);
    if (!other) {
        return std::nullopt;
    }
    return other->sender;
}

TriggerTarget find_trigger_target(RoomTable& table, std::string_view room) {
    std::lock_guard lock(table.mutex);
    auto found = table.rooms.find(room);
    if (found == table.rooms.end()) {
        return {TriggerTarget::Status::RoomAbsent, {}};
    }
    const auto& slots = found->second.slots;
    if (slots[1]) {
        return {TriggerTarget::Status::SlotBTaken, {}};
    }
    if (!slots[0]) {
        return {TriggerTarget::Status::SlotAEmpty, {}};
    }
    return {TriggerTarget::Status::Ready, slots[0]->sender};
}

std::uint64_t next_connection_serial() {
    return serial_counter.fetch_add(1, std::memory_order_relaxed);
}

} // namespace relay::registry
