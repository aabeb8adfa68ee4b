#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace relay::registry {

enum class EndpointKind { Channel = 0, Rpc = 1 };

// A room id is 43 bytes of the URL-safe base64 alphabet (32 bytes, unpadded).
bool is_valid_room_id(std::string_view room);

// "a" is slot index 0, "b" is index 1; anything else is not a slot.
std::optional<std::size_t> slot_index(std::string_view slot);

std::size_t room_capacity(EndpointKind kind);

} // namespace relay::registry
