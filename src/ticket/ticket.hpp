#pragma once

// Access tickets: what a front checks before a WebSocket client may take a
// slot. A ticket is "v1.<endpoint>.<slots>.<expiry>.<mac>", the MAC being the
// base64url (no padding) HMAC-SHA256, under the operator's key, of the scope
// "v1.<endpoint>.<room>.<slots>.<expiry>". deploy/README.md says why.

#include "relay/limits.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace relay::ticket {

inline constexpr std::size_t KEY_BYTES = 32;
// A ticket's room is a room id as the relay takes it (relay/limits.hpp, a
// header of constants only, which the minter may include without linking
// anything of the relay).
using relay::ROOM_ID_LENGTH;
// Twelve digits at most in a ticket: years beyond 33000 are not needed.
inline constexpr std::int64_t LAST_EXPIRY = 999'999'999'999;

struct Scope {
    std::string endpoint; // "channel" or "rpc"
    std::string room;     // 43 characters of A-Z a-z 0-9 - _
    std::string slots;    // "a", "b" or "ab"
    std::int64_t expiry;  // Unix seconds; valid through that second
};

// Why a scope cannot be put in a ticket, or nothing when it can.
std::optional<std::string> scope_error(const Scope& scope);

// The text the MAC covers.
std::string scope_text(const Scope& scope);

// The ticket for a valid scope (see scope_error).
std::string mint(std::span<const std::uint8_t> key, const Scope& scope);

std::string base64url(std::span<const std::uint8_t> bytes);
std::string base64(std::span<const std::uint8_t> bytes);

// A key file's text: the base64 of KEY_BYTES bytes on one line (a final line
// break allowed). Nothing when it is anything else.
std::optional<std::vector<std::uint8_t>> parse_key(std::string_view text);

} // namespace relay::ticket
