#pragma once

// The relay's built-in constants in one place: its identity, every limit on
// what a client may make it hold or do, and every size its code is tuned by.
// Code whose limits tests shorten takes them as values (Settings and
// PumpLimits, settings.hpp) with these as the defaults.
//
// Kept elsewhere, with the code they belong to: the protocols' own values
// (the HTTP/2 preface, "100 Continue", the WebSocket GUID and opcodes), the
// command line's flag names, and the constants of an algorithm (the JSON
// exponent filter's nine digits). Free of Boost: the client library and the
// ticket minter share the room and queue sizes from here.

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

// Listening socket and the placement of connections.
inline constexpr int LISTEN_BACKLOG = 128;
inline constexpr std::chrono::seconds ACCEPT_ERROR_PAUSE{1};
// How many connections the accepting worker may serve above the least-loaded
// one before new connections go elsewhere (runtime::place_connection): a few
// short connections at once (handshakes, triggers, health checks) stay where
// they were accepted, and a busy instance's hundreds of connections spread
// evenly, four being noise there.
inline constexpr std::size_t PLACEMENT_SLACK = 4;
// The reactor's per-socket states are made this many at a time, side by side
// (see transport::accept_loop): a batch takes some tens of KiB, little beside
// what the connections it serves use.
inline constexpr std::size_t SOCKET_STATE_BATCH = 256;
// What a new connection is read in until its protocol is known (its first
// read lands on the stack, before the connection has a buffer): room for a
// common request head, or the HTTP/2 preface and the first frames.
inline constexpr std::size_t FIRST_READ_SIZE = 4096;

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
// What one read of an HTTP/2 connection takes at most, as HTTP1_READ_SIZE.
inline constexpr std::size_t H2_READ_CHUNK = 65536;
// Input is handed to the library in slices of this size (one frame of
// H2_MAX_FRAME_SIZE), and the worker is yielded between them: a connection
// that sends a large batch at once holds its worker for one slice at a time,
// and nothing after the slice in which a connection was ended is parsed.
inline constexpr std::size_t H2_INPUT_SLICE = 16384;
// The frames the library has ready go out in writes of up to this many bytes:
// one system call for several frames, while a large answer still leaves in
// pieces of about one window of the protocol's default size (65,535 bytes).
inline constexpr std::size_t H2_WRITE_BATCH = 65536;
// A connection that ends after holding more than this at once, or after
// opening this many streams, hands the allocator's free memory back to the
// system (malloc_trim): it freed much in small pieces that the allocator
// would otherwise keep. A trim costs a pass over the allocator's arenas, so
// smaller connections (under a quarter of H2_CONNECTION_HOLD_LIMIT, about a
// third of H2_MAX_CONCURRENT_STREAMS) leave theirs for reuse.
inline constexpr std::size_t H2_TRIM_AFTER_HOLDING = 1 << 20;
inline constexpr std::size_t H2_TRIM_AFTER_STREAMS = 64;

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
inline constexpr std::size_t WS_READ_CHUNK = std::size_t{256} * 1024;
// The recycled storage of large payloads (ws::PayloadPool): a buffer smaller
// than this costs little to make afresh, so it is not kept; at most this many
// are kept, and no more bytes in all than two of the largest messages and a
// little more (so idle storage never holds more than about 64 MiB).
inline constexpr std::size_t PAYLOAD_POOL_MIN_CAPACITY = std::size_t{256} * 1024;
inline constexpr std::size_t PAYLOAD_POOL_SLOTS = 4;
inline constexpr std::size_t PAYLOAD_POOL_BYTE_LIMIT = 2 * (WS_MESSAGE_LIMIT + 65536);

// Automation triggers.
inline constexpr std::chrono::seconds ANSWER_TIMEOUT{15};
inline constexpr std::size_t JSON_MAX_DEPTH = 127;
// The most the streaming rewriter takes (json::rewrite_json). Member offsets
// are 32-bit; the written text is at most about 4.5 times the input (a
// number such as 1e15 grows to 1000000000000000.0), so this bound keeps
// every offset in range. An answer is at most WS_MESSAGE_LIMIT anyway.
inline constexpr std::size_t JSON_REWRITE_MAX_INPUT = std::size_t{256} << 20;

} // namespace relay
