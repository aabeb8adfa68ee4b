#pragma once

#include "relay/registry/outbound_queue.hpp"
#include "relay/registry/room_id.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace relay::registry {

struct SlotCell {
    std::uint64_t serial = 0;
    OutboundSender sender;
};

// Position 0 is slot "a", position 1 is slot "b". `announced` holds the
// serials of the last pair told "peer-ready" (0 for none; serials start at 1):
// both pumps of a pair announce as they start, and when both slots were
// claimed before either pump started, only the first announcement may send.
struct RoomEntry {
    std::array<std::optional<SlotCell>, 2> slots;
    std::array<std::uint64_t, 2> announced{0, 0};
};

// The rooms of one endpoint. Invariant whenever the lock is free: a room is in
// the map if and only if at least one of its slots is occupied.
//
// The lock is a plain mutex rather than an asynchronous one: every operation
// below holds it only for a map lookup and a few pointer moves, never across a
// co_await, a send that could wait or any I/O, so no task can ever be parked
// on it for longer than that. Nothing ever holds two table locks at once.
// Heterogeneous lookup: rooms are found by string_view without a key copy.
struct RoomKeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
        return std::hash<std::string_view>{}(key);
    }
};

class RoomTable {
public:
    RoomTable() = default;
    RoomTable(const RoomTable&) = delete;
    RoomTable& operator=(const RoomTable&) = delete;

    std::mutex mutex;
    std::unordered_map<std::string, RoomEntry, RoomKeyHash, std::equal_to<>> rooms;
};

enum class ClaimOutcome { Claimed, TableFull, SlotInUse };

ClaimOutcome claim_slot(RoomTable& table, EndpointKind kind, std::string_view room,
                        std::size_t index, std::uint64_t serial, OutboundSender sender);

// Clears the slot only while it still holds `serial`; removes the room once empty.
void release_slot(RoomTable& table, std::string_view room, std::size_t index, std::uint64_t serial);

// With both slots occupied by a pair not yet announced, offers "peer-ready"
// to slot "a" then slot "b" without waiting; a full or closed queue loses its
// copy. Each pair of occupants is announced once.
void announce_peer_ready(RoomTable& table, std::string_view room);

// A copy of the other slot's sending end, taken under the lock; the caller
// delivers after the lock is released.
std::optional<OutboundSender> peer_sender(RoomTable& table, std::string_view room,
                                          std::size_t index);

// What a trigger finds for its room, read under the lock.
struct TriggerTarget {
    enum class Status { RoomAbsent, SlotBTaken, SlotAEmpty, Ready } status;
    OutboundSender slot_a; // set when Ready
};
TriggerTarget find_trigger_target(RoomTable& table, std::string_view room);

// Connection serials: unique across both endpoints, first value 1.
std::uint64_t next_connection_serial();

} // namespace relay::registry
