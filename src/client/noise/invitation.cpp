/*
 * Makes invitations, a room id paired with a random 32-byte key, and turns them into text and
 * back. The text is the room, a dot and the key in base64url; in a link it follows the #. Parsing
 * checks the shape of both parts before it decodes the key, and a refusal comes back as a reason
 * in the result.
 */
#include <sodium.h>
#include <type_traits>

#include <vostrel_relay_client/invitation.hpp>

#include "client/noise/noise.hpp"

namespace relay::client::noise {

// parse_invitation puts decode_key's Key straight into an Invitation, so the two must stay one
// type.
static_assert(std::is_same_v<InvitationKey, Key>);

namespace {

constexpr std::size_t TEXT_PART = 43; // 32 bytes in unpadded base64url

constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool is_base64url(std::string_view text) {
    return text.find_first_not_of(ALPHABET) == std::string_view::npos;
}

// 43 characters to 32 bytes; the last character's two spare bits must be zero,
// so that each key has one text.
std::optional<Key> decode_key(std::string_view text) {
    // Relies on parse_invitation having checked length and alphabet: 43 characters are 258 bits,
    // so the loop writes exactly 32 bytes and leaves held at 2.
    Key key{};
    std::uint32_t bits = 0;
    int held = 0;
    std::size_t at = 0;
    for (char c : text) {
        bits = (bits << 6) | static_cast<std::uint32_t>(ALPHABET.find(c));
        held += 6;
        if (held >= 8) {
            held -= 8;
            key[at++] = static_cast<std::uint8_t>(bits >> held);
        }
    }
    // With held at 2 the mask is 3: a last character E (4) passes, B (1) is refused.
    if ((bits & ((1U << held) - 1)) != 0) {
        return std::nullopt;
    }
    return key;
}

InvitationParse refused(std::string reason) {
    return {std::nullopt, std::move(reason)};
}

} // namespace

std::optional<Invitation> new_invitation() {
    // Must run before randombytes_buf; it returns 1 when already initialised, so only a negative
    // result is a failure.
    if (sodium_init() < 0) {
        return std::nullopt;
    }
    Invitation invitation{random_room_id(), {}};
    randombytes_buf(invitation.key.data(), invitation.key.size());
    return invitation;
}

std::string invitation_text(const Invitation& invitation) {
    return invitation.room + "." +
           base64url({reinterpret_cast<const char*>(invitation.key.data()), invitation.key.size()});
}

InvitationParse parse_invitation(std::string_view text) {
    auto dot = text.find('.');
    if (dot == std::string_view::npos || text.find('.', dot + 1) != std::string_view::npos) {
        return refused("an invitation is <room>.<key>");
    }
    auto room = text.substr(0, dot);
    auto key = text.substr(dot + 1);
    if (room.size() != TEXT_PART || !is_base64url(room)) {
        return refused("the room is not 43 characters of A-Z a-z 0-9 - _");
    }
    if (key.size() != TEXT_PART || !is_base64url(key)) {
        return refused("the key is not 43 characters of A-Z a-z 0-9 - _");
    }
    auto bytes = decode_key(key);
    if (!bytes) {
        return refused("the key is not 32 bytes in base64url");
    }
    return {Invitation{std::string(room), *bytes}, {}};
}

std::string with_invitation(std::string_view url, const Invitation& invitation) {
    // An existing fragment is replaced; without a # the whole URL is kept.
    return std::string(url.substr(0, url.find('#'))) + "#" + invitation_text(invitation);
}

InvitationParse invitation_from_url(std::string_view url) {
    auto hash = url.find('#');
    if (hash == std::string_view::npos) {
        return refused("the link has no invitation after #");
    }
    return parse_invitation(url.substr(hash + 1));
}

std::string e2e_prologue(Endpoint endpoint, std::string_view room) {
    std::string prologue = "vostrel-relay e2e v1";
    // The zero bytes keep the label, endpoint name and room apart; both peers must build identical
    // bytes.
    prologue.push_back('\0');
    prologue += limits_of(endpoint).name;
    prologue.push_back('\0');
    prologue += room;
    return prologue;
}

} // namespace relay::client::noise
