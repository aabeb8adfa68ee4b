#pragma once

// The client libraries' own framing (docs/protocol.md, "The library's
// framing"): every binary message between two library peers is one frame, so
// that acknowledgements and heartbeats can travel through a relay that passes
// only binary messages. The same bytes as clients/js/src/framing.js. Pure.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace relay::client {

enum class FrameType : std::uint8_t { Data = 1, Ack = 2, Heartbeat = 3, Resume = 4 };

inline constexpr std::size_t FRAME_HEADER_BYTES = 9;
inline constexpr std::size_t DATA_HEADER_BYTES = 22;
inline constexpr std::size_t RESUME_BYTES = 37;
inline constexpr std::size_t SESSION_BYTES = 8;

struct Frame {
    FrameType type = FrameType::Ack;
    std::uint32_t seq = 0; // this frame's number in the pairing, from 1
    std::uint32_t ack = 0; // the highest frame number received from the peer
    // Data:
    std::uint32_t message = 0; // per session, from 1 (Resume: next expected, 0 = any)
    std::uint64_t offset = 0;  // of the chunk in the message (Resume: next expected)
    bool last = false;
    std::string_view payload; // points into the decoded bytes
    // Resume:
    std::string_view session;      // the sender's, 8 bytes
    std::string_view peer_session; // the sender's view of ours, 8 bytes (zeros: none)
};

std::string encode_control(FrameType type, std::uint32_t seq, std::uint32_t ack);
std::string encode_data(std::uint32_t seq, std::uint32_t ack, std::uint32_t message,
                        std::uint64_t offset, bool last, std::string_view payload);
std::string encode_resume(std::uint32_t seq, std::uint32_t ack, std::string_view session,
                          std::string_view peer_session, std::uint32_t message,
                          std::uint64_t offset);

// Nothing for bytes that are not a frame.
std::optional<Frame> decode_frame(std::string_view bytes);

// A bare acknowledgement is the one frame that is not acknowledged itself.
inline bool elicits_ack(FrameType type) {
    return type != FrameType::Ack;
}

} // namespace relay::client
