#pragma once

// The soak program's own clients, written against the wire protocols and
// nothing of the relay: a loopback TCP socket with deadlines, a WebSocket
// client that sends masked frames and reads the relay's unmasked ones (and
// can also send half a frame, stop reading, or vanish with a reset), and a
// plain HTTP/1.1 caller. Every blocking step has a deadline.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace relay::soak {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline Clock::time_point after(Clock::duration d) {
    return Clock::now() + d;
}

// How a client leaves: an orderly close (FIN) or a reset (RST, SO_LINGER 0).
enum class Leave { Close, Reset };

// A TCP connection to 127.0.0.1. The descriptor stays non-blocking; each
// operation waits with poll() until its deadline.
class Socket {
public:
    // Connects; `receive_buffer` (bytes) is set before connecting when given.
    // Empty on failure or when the deadline passes.
    static std::optional<Socket> connect(std::uint16_t port, Clock::time_point deadline,
                                         int receive_buffer = 0);
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(); }

    // Writes all of `bytes`; false on error or when the deadline passes.
    bool send_all(std::string_view bytes, Clock::time_point deadline);
    // Some bytes (> 0), 0 at end of stream, -1 on error, -2 at the deadline.
    long receive_some(char* out, std::size_t size, Clock::time_point deadline);
    // Discards whatever has arrived, without waiting.
    void discard_pending();

    // Leaves as asked: Close discards unread input first (so the kernel sends
    // FIN, not RST); Reset sets SO_LINGER 0 (the kernel sends RST).
    void leave(Leave how);
    void close();
    int fd() const { return fd_; }

private:
    explicit Socket(int fd) : fd_(fd) {}
    int fd_ = -1;
};

struct WsEvent {
    enum class Kind { Text, Binary, Ping, Pong, Close, Ended, Timeout } kind;
    std::string data;
};

// A client frame (masked with a random key).
std::string client_frame(std::uint8_t opcode, std::string_view payload, bool fin = true);

inline constexpr std::uint8_t OP_CONTINUATION = 0x0;
inline constexpr std::uint8_t OP_TEXT = 0x1;
inline constexpr std::uint8_t OP_BINARY = 0x2;
inline constexpr std::uint8_t OP_CLOSE = 0x8;
inline constexpr std::uint8_t OP_PING = 0x9;
inline constexpr std::uint8_t OP_PONG = 0xA;

// The upgrade request for `path`, with a fresh key.
std::string upgrade_request(const std::string& path);

// A WebSocket client connection. One thread may send while another reads.
class WsClient {
public:
    // The status of the answer to the upgrade (0 when none came) and, on 101,
    // the connection.
    struct Opened {
        unsigned status = 0;
        std::unique_ptr<WsClient> client;
    };
    static Opened open(std::uint16_t port, const std::string& path, Clock::time_point deadline,
                       int receive_buffer = 0);

    explicit WsClient(Socket socket, std::string already_read = {})
        : socket_(std::move(socket)), buffer_(std::move(already_read)) {}

    bool send_binary(std::string_view payload, Clock::time_point deadline) {
        return socket_.send_all(client_frame(OP_BINARY, payload), deadline);
    }
    bool send_text(std::string_view payload, Clock::time_point deadline) {
        return socket_.send_all(client_frame(OP_TEXT, payload), deadline);
    }
    bool ping(std::string_view payload, Clock::time_point deadline) {
        return socket_.send_all(client_frame(OP_PING, payload), deadline);
    }
    bool send_raw(std::string_view bytes, Clock::time_point deadline) {
        return socket_.send_all(bytes, deadline);
    }

    // The next whole message or control frame; Ended when the relay ended
    // the connection (end of stream, reset or a malformed frame).
    WsEvent next(Clock::time_point deadline);
    // Next data message, skipping pongs; Ended/Timeout as for next().
    WsEvent next_message(Clock::time_point deadline);

    void leave(Leave how) { socket_.leave(how); }
    Socket& socket() { return socket_; }

private:
    bool fill(Clock::time_point deadline, WsEvent::Kind& failure);

    Socket socket_;
    std::string buffer_;
    std::string fragments_;
    std::uint8_t fragment_opcode_ = 0;
    bool ended_ = false;
};

// One HTTP/1.1 answer as read off the wire.
struct HttpAnswer {
    unsigned status = 0;
    std::string head;
    std::string body;
};

// Reads one Content-Length framed answer; empty on end of stream or deadline.
std::optional<HttpAnswer> read_http_answer(Socket& socket, Clock::time_point deadline);

// One request on a fresh connection.
std::optional<HttpAnswer> http_roundtrip(std::uint16_t port, std::string_view request,
                                         Clock::time_point deadline);

std::string trigger_request(const std::string& room, const std::string& hook,
                            const std::string& vault = "vault",
                            const std::string& persona = "persona");

// A 43-byte room id, unique within the process: `tag` then a counter.
std::string fresh_room(std::string_view tag);

std::string channel_path(const std::string& room, char slot);
std::string rpc_path(const std::string& room, char slot);

// A pseudo-random number, thread-safe (each thread has its own generator).
std::uint64_t random_u64();
inline std::size_t random_below(std::size_t bound) {
    return bound == 0 ? 0 : static_cast<std::size_t>(random_u64() % bound);
}

} // namespace relay::soak
