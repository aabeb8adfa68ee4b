#pragma once

// The encrypted mode of the library's framing: Noise_NNpsk0 between the two
// slots of a room, a fresh handshake after every "peer-ready", then every
// frame in one binary WebSocket message of Noise transport messages.
//
// Every binary message starts with a type byte: 0x01 a handshake message
// (slot "a" writes the first, "b" answers), 0x02 one frame cut into pieces of
// at most 65,519 bytes (the last one shorter or whole), each encrypted
// with the next nonce and the associated data 0x00 (more follow) or 0x01 (the
// last). A receiver cuts what follows the type byte into 65,535-byte segments,
// the last one what remains (16 to 65,535 bytes). Counter nonces make a dropped, replayed,
// reordered or spliced segment or message fail, and the last segment's
// associated data a truncated one.
//
// Pure: no I/O. The Peer hands it what arrives and what goes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <vostrel_relay_client/invitation.hpp>

#include "client/noise/noise.hpp"

namespace relay::client {

inline constexpr char SECURE_HANDSHAKE = 0x01;
inline constexpr char SECURE_TRANSPORT = 0x02;
inline constexpr std::size_t SEGMENT_PLAINTEXT = noise::MAX_PLAINTEXT_BYTES; // 65,519
inline constexpr std::size_t SEGMENT_BYTES = noise::MAX_MESSAGE_BYTES;       // 65,535

// How many segments carry a frame of `frame_bytes`: its pieces of 65,519
// bytes, the last one shorter or whole (never an empty one after a whole
// piece), and one for an empty frame.
constexpr std::size_t segments_of(std::size_t frame_bytes) {
    return frame_bytes == 0 ? 1 : (frame_bytes + SEGMENT_PLAINTEXT - 1) / SEGMENT_PLAINTEXT;
}

// The size of a frame of `frame_bytes` sealed: the type byte and its segments.
constexpr std::size_t sealed_size(std::size_t frame_bytes) {
    return 1 + frame_bytes + noise::TAG_BYTES * segments_of(frame_bytes);
}

// The largest frame whose sealed message stays within `limit` bytes.
constexpr std::size_t largest_sealed_frame(std::size_t limit) {
    std::size_t frame = limit - 1 - noise::TAG_BYTES * ((limit - 1) / SEGMENT_PLAINTEXT + 1);
    while (sealed_size(frame + 1) <= limit) {
        ++frame;
    }
    return frame;
}

class SecureChannel {
public:
    // `initiator`: slot "a". `prologue`: noise::e2e_prologue(endpoint, room).
    SecureChannel(const noise::InvitationKey& psk, std::string prologue, bool initiator);

    // A new pairing: a fresh handshake. The initiator's first message (type
    // byte included) is then in take_handshake().
    bool restart();
    // The handshake message to write next, if any (taken once).
    std::optional<std::string> take_handshake();
    bool has_handshake() const { return pending_.has_value(); }
    bool ready() const { return transport_.has_value(); }

    enum class Verdict {
        Frame,    // `frame` holds the decrypted frame
        Drop,     // a stale transport message before this pairing's handshake
        Progress, // a handshake message taken (ready() may now hold)
        Stranger, // the handshake failed: the peer does not hold the key
        Tampered, // a transport message failed, or a second handshake arrived
    };
    // A binary message from the peer. `frame` is written only with Verdict::Frame.
    Verdict open(std::string_view message, std::string& frame);

    // The frame `head` + `body` sealed as one transport message, written into
    // `out` (replaced). False when it cannot be (no transport, nonces spent).
    bool seal(std::string_view head, std::string_view body, std::string& out);

private:
    noise::Secret<noise::KEY_BYTES> psk_;
    std::string prologue_;
    bool initiator_;
    std::optional<noise::Handshake> handshake_;
    std::optional<noise::Transport> transport_;
    std::optional<std::string> pending_;
    std::string scratch_;
};

} // namespace relay::client
