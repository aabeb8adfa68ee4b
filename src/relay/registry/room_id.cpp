#include "relay/registry/room_id.hpp"

#include "relay/limits.hpp"

namespace relay::registry {

namespace {
bool is_room_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}
} // namespace

bool is_valid_room_id(std::string_view room) {
    if (room.size() != ROOM_ID_LENGTH) {
        return false;
    }
    for (char c : room) {
        if (!is_room_byte(c)) {
            return false;
        }
    }
    return true;
}

std::optional<std::size_t> slot_index(std::string_view slot) {
    if (slot == "a") {
        return 0;
    }
    if (slot == "b") {
        return 1;
    }
    return std::nullopt;
}

std::size_t room_capacity(EndpointKind kind) {
    return kind == EndpointKind::Channel ? CHANNEL_ROOM_CAPACITY : RPC_ROOM_CAPACITY;
}

} // namespace relay::registry
