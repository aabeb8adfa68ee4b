/*
 * Converts between frames and their byte layout: a type byte, two 32-bit counters, then fields
 * that depend on the type. The encoders share header and put, and decode_frame reads the same
 * positions back through get. Its offsets are written as numbers, so a change to the layout must
 * be made on both sides.
 */
#include <vostrel_relay_client/framing.hpp>

namespace relay::client {

namespace {

// Writes the lowest bytes of value, most significant first: 258 in 4 bytes becomes 00 00 01 02.
void put(std::string& out, std::uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

// Does not check bounds, so the caller must first make sure that at + count fits.
std::uint64_t get(std::string_view bytes, std::size_t at, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
        // Without the unsigned cast, a byte of 0x80 or more could be sign-extended and overwrite
        // the higher bits.
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

// size only reserves room for the whole frame; the result holds just the 9 common bytes, and the
// caller appends the rest.
std::string header(std::size_t size, FrameType type, std::uint32_t seq, std::uint32_t ack) {
    std::string out;
    out.reserve(size);
    out.push_back(static_cast<char>(type));
    put(out, seq, 4);
    put(out, ack, 4);
    return out;
}

} // namespace

std::string encode_control(FrameType type, std::uint32_t seq, std::uint32_t ack) {
    return header(FRAME_HEADER_BYTES, type, seq, ack);
}

std::string encode_data(std::uint32_t seq, std::uint32_t ack, std::uint32_t message,
                        std::uint64_t offset, bool last, std::string_view payload) {
    auto out = header(DATA_HEADER_BYTES + payload.size(), FrameType::Data, seq, ack);
    put(out, message, 4);
    put(out, offset, 8);
    out.push_back(last ? 1 : 0);
    out.append(payload);
    return out;
}

std::string encode_resume(std::uint32_t seq, std::uint32_t ack, std::string_view session,
                          std::string_view peer_session, std::uint32_t message,
                          std::uint64_t offset) {
    auto out = header(RESUME_BYTES, FrameType::Resume, seq, ack);
    // substr shortens a long identifier but does not pad a short one. Both must be SESSION_BYTES
    // long, or the fields after them move away from where decode_frame looks.
    out.append(session.substr(0, SESSION_BYTES));
    out.append(peer_session.substr(0, SESSION_BYTES));
    put(out, message, 4);
    put(out, offset, 8);
    return out;
}

// Returns nothing for a frame too short for its type or of an unknown type. Each size check comes
// before the reads it covers; extra bytes after an Ack, Heartbeat or Resume are ignored.
std::optional<Frame> decode_frame(std::string_view bytes) {
    if (bytes.size() < FRAME_HEADER_BYTES) {
        return std::nullopt;
    }
    Frame frame;
    frame.type = static_cast<FrameType>(static_cast<unsigned char>(bytes[0]));
    frame.seq = static_cast<std::uint32_t>(get(bytes, 1, 4));
    frame.ack = static_cast<std::uint32_t>(get(bytes, 5, 4));
    switch (frame.type) {
    case FrameType::Ack:
    case FrameType::Heartbeat:
        return frame;
    case FrameType::Data:
        if (bytes.size() < DATA_HEADER_BYTES) {
            return std::nullopt;
        }
        frame.message = static_cast<std::uint32_t>(get(bytes, 9, 4));
        frame.offset = get(bytes, 13, 8);
        // Only the lowest bit marks the last piece; the other bits of this byte are ignored.
        frame.last = (bytes[21] & 1) != 0;
        frame.payload = bytes.substr(DATA_HEADER_BYTES);
        return frame;
    case FrameType::Resume:
        if (bytes.size() < RESUME_BYTES) {
            return std::nullopt;
        }
        frame.session = bytes.substr(9, SESSION_BYTES);
        frame.peer_session = bytes.substr(17, SESSION_BYTES);
        // The message number starts at 25 because two 8-byte identifiers follow the 9-byte header:
        // 9 + 8 + 8.
        frame.message = static_cast<std::uint32_t>(get(bytes, 25, 4));
        frame.offset = get(bytes, 29, 8);
        return frame;
    }
    return std::nullopt;
}

} // namespace relay::client
