#pragma once

// An invitation to an end-to-end encrypted pairing: the room to meet in and
// the 32-byte psk of Noise_NNpsk0 that both sides must hold. Pure helpers:
// making one, its text form, a link that carries it, and the prologue.
//
// Text form: <room>.<key>, the room id (43 characters of A-Z a-z 0-9 - _)
// and the key in base64url without padding (43 characters): 87 in all.
// A link carries it as its fragment (https://app.example/join#<text>), which a
// browser never sends to a server.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol.hpp"

namespace relay::client::noise {

// The psk (the same type as the Noise core's Key).
using InvitationKey = std::array<std::uint8_t, 32>;

struct Invitation {
    std::string room;
    InvitationKey key{};
};

// A fresh room id (random_room_id()) and 32 bytes from libsodium's random
// source; std::nullopt only when libsodium cannot start.
std::optional<Invitation> new_invitation();

std::string invitation_text(const Invitation& invitation);

// The invitation, or why the text is not one (`reason`, for a person).
struct InvitationParse {
    std::optional<Invitation> invitation;
    std::string reason;
};
InvitationParse parse_invitation(std::string_view text);

// `url` with its fragment (if any) replaced by the invitation's text.
std::string with_invitation(std::string_view url, const Invitation& invitation);
// The invitation in a link's fragment.
InvitationParse invitation_from_url(std::string_view url);

// The prologue both sides give the handshake, so that a handshake made for
// one endpoint and room fails on any other: the bytes
//   "vostrel-relay e2e v1" 0x00 <endpoint name: channel | rpc> 0x00 <room id>
std::string e2e_prologue(Endpoint endpoint, std::string_view room);

} // namespace relay::client::noise
