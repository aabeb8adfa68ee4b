#pragma once

// Every built-in constant of the relay, in one place. Code that has a tunable
// limit takes it as a value (see PumpLimits, TriggerLimits) with these as defaults,
// so tests can run the real server with short limits.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace relay {

// Program identity.
inline constexpr std::string_view PROGRAM_NAME = "vostrel-relay";
inline constexpr std::string_view VERSION = "0.1.6";
inline constexpr std::string_view ABOUT =
    "Memory-only encrypted packet relay. Terminate TLS at a reverse proxy.";
inline constexpr std::string_view DEFAULT_LISTEN = "127.0.0.1:8787";
inline constexpr std::string_view READY_LINE =
    "vostrel relay ready; no asset persistence or payload logging\n";

// Listening socket.
inline constexpr int LISTEN_BACKLOG = 128;
inline constexpr std::chrono::seconds ACCEPT_ERROR_PAUSE{1};

// HTTP serving.
inline constexpr std::size_t BODY_LIMIT = 2'097'152;
inline constexpr std::size_t HTTP1_HEADER_LIMIT = 16'384;
// How long a refused request's unread body is drained before the close.
inline constexpr std::chrono::seconds DRAIN_TIME_LIMIT{2};

// HTTP/1.1 serving.
// What one read of a request asks for at most (as Beast's own reads do).
inline constexpr std::size_t HTTP1_READ_SIZE = 65536;
// The heads the hand-written reader takes (transport::read_common_head) are
// at most this long, terminator included: well under HTTP1_HEADER_LIMIT, so
// every head it leaves to Beast's parser still meets the parser's own limit
// exactly as before.
inline constexpr std::size_t COMMON_HEAD_LIMIT = 8192;
// A body is taken in pieces of this size and handed on; it is never kept
// whole, so one piece is what reading a body costs a request in memory.
inline constexpr std::size_t HTTP1_BODY_CHUNK = 16384;
// An answer's body up to this size goes out in one buffer with its head, in
// one send: a small body costs less copied than gathered. /health and the
// relay's refusals are far below it.
inline constexpr std::size_t HTTP1_SMALL_BODY = 2048;
// A refused body is drained (see DRAIN_TIME_LIMIT) in reads of this size, up
// to this many bytes: a whole body at the limit and as much again.
inline constexpr std::size_t HTTP1_DRAIN_CHUNK = 16384;
inline constexpr std::size_t HTTP1_DRAIN_LIMIT = 2 * BODY_LIMIT;
// While a handler waits, the socket is watched for the caller leaving in
// reads of this size; what arrives meanwhile is kept up to HTTP1_HEADER_LIMIT.
inline constexpr std::size_t HTTP1_WATCH_CHUNK = 4096;

// HTTP/2 serving.
inline constexpr std::uint32_t H2_MAX_CONCURRENT_STREAMS = 200;
inline constexpr std::int32_t H2_INITIAL_WINDOW = 1'048'576;
inline constexpr std::uint32_t H2_MAX_FRAME_SIZE = 16'384;
inline constexpr std::uint32_t H2_MAX_HEADER_LIST_SIZE = 16'384;
inline constexpr std::size_t H2_MAX_SEND_BUFFER_PER_STREAM = 409'600;
// What one HTTP/2 connection may have the relay hold for it (answers its
// client has not taken, text kept from unfinished bodies) before its new
// streams are refused and its body data is no longer acknowledged; a stream
// whose body text would take it over is refused itself instead. Each
// stream's unsent answer counts up to its share of this (the limit over
// H2_MAX_CONCURRENT_STREAMS); the answers in all may pass it by one largest
// WebSocket message, so one large trigger answer taken slowly stalls nothing.
inline constexpr std::size_t H2_CONNECTION_HOLD_LIMIT = 4 << 20;
// Frames that cost work without moving a request on (RST_STREAM, PING,
// SETTINGS, PRIORITY), per connection: a bucket of this many, refilled at
// this rate per second. A client that empties it is sent GOAWAY
// ENHANCE_YOUR_CALM. The library's own limits sit above these.
inline constexpr std::uint32_t H2_CONTROL_FRAME_BURST = 500;
inline constexpr std::uint32_t H2_CONTROL_FRAME_RATE = 100;
// CONTINUATION frames after one HEADERS frame.
inline constexpr std::size_t H2_MAX_CONTINUATIONS = 8;

// Memory that ended connections used is handed back to the system once this
// many have ended and no more than half of the most open at once are left
// (see runtime::MemoryReturn).
inline constexpr std::size_t MEMORY_RETURN_AFTER_CLOSED = 256;

// Room registry.
inline constexpr std::size_t ROOM_ID_LENGTH = 43;
inline constexpr std::size_t CHANNEL_ROOM_CAPACITY = 4;
inline constexpr std::size_t RPC_ROOM_CAPACITY = 8;
inline constexpr std::size_t OUTBOUND_QUEUE_CAPACITY = 8;

// WebSocket connections.
inline constexpr std::size_t WS_MESSAGE_LIMIT = 33'554'432;
inline constexpr std::chrono::seconds WRITE_LIMIT{10};
inline constexpr std::chrono::seconds RATE_WINDOW{1};
inline constexpr std::chrono::seconds CHANNEL_LIFETIME_LIMIT{600};
inline constexpr std::chrono::seconds CHANNEL_IDLE_LIMIT{60};
inline constexpr std::uint32_t CHANNEL_BURST_LIMIT = 16;
inline constexpr std::chrono::seconds RPC_LIFETIME_LIMIT{3600};
inline constexpr std::chrono::seconds RPC_IDLE_LIMIT{300};
inline constexpr std::uint32_t RPC_BURST_LIMIT = 64;
// The most one read of a large message takes from the socket: a piece that
// size is still in the processor's cache when the stream unmasks it in place.
inline constexpr std::size_t WS_READ_CHUNK = 256 * 1024;
// The recycled storage of large payloads (ws::PayloadPool): a buffer smaller
// than this costs little to make afresh, so it is not kept; at most this many
// are kept, and no more bytes in all than two of the largest messages and a
// little more (so idle storage never holds more than about 64 MiB).
inline constexpr std::size_t PAYLOAD_POOL_MIN_CAPACITY = 256 * 1024;
inline constexpr std::size_t PAYLOAD_POOL_SLOTS = 4;
inline constexpr std::size_t PAYLOAD_POOL_BYTE_LIMIT = 2 * (WS_MESSAGE_LIMIT + 65536);

// Automation triggers.
inline constexpr std::chrono::seconds ANSWER_TIMEOUT{15};
inline constexpr std::size_t JSON_MAX_DEPTH = 127;

} // namespace relay
