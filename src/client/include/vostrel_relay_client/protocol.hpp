#pragma once

// The relay's protocol as a client sees it: room ids, the endpoint paths,
// the trigger path and the envelope the relay hands to slot "a". Pure.

#include <cstdint>
#include <string>
#include <string_view>

namespace relay::client {

enum class Endpoint { Channel, Rpc };

inline constexpr std::string_view PEER_READY = "peer-ready";
inline constexpr std::size_t BODY_LIMIT = 2'097'152;

struct EndpointLimits {
    std::string_view name; // "channel" or "rpc"
    unsigned burst;        // messages per second
    unsigned idle_seconds;
    unsigned lifetime_seconds;
    unsigned rooms;
};

EndpointLimits limits_of(Endpoint endpoint);

// 32 random bytes in URL-safe base64 without padding: 43 characters, never a
// room anyone else has chosen.
std::string random_room_id();
// Unpadded URL-safe base64.
std::string base64url(std::string_view bytes);

std::string ws_path(Endpoint endpoint, std::string_view room, char slot);
// The same with the front's access ticket, when `ticket` is not empty, in the
// query parameter "ticket" (escaped outside A-Z a-z 0-9 - . _ ~; a ticket as
// minted needs none). The front checks and removes it; the relay never sees it.
std::string ws_path(Endpoint endpoint, std::string_view room, char slot, std::string_view ticket);
std::string trigger_path(std::string_view room, std::string_view vault, std::string_view persona);

// The exact bytes of the envelope the relay writes for a trigger: compact
// JSON with sorted keys. Strings are escaped as the relay escapes them.
std::string trigger_envelope(std::string_view vault, std::string_view persona,
                             std::string_view hook, std::string_view token);
// A JSON string literal, escaped the way the relay writes strings.
std::string json_string(std::string_view text);

} // namespace relay::client
