#pragma once

// A WebSocket client of the relay's pairing endpoints over a Stream (TCP or
// TLS). Whole messages only; every step has a time limit, and a step that
// runs out of time ends the connection (as any failure does). Steps of one
// client run one after another (the time limit watches the current step),
// from coroutines of one io_context.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/stream.hpp"

namespace relay::client {

// The relay's largest message; clients read up to twice that, so a message
// above the limit is seen for what it is instead of failing the reader.
inline constexpr std::size_t MESSAGE_LIMIT = 33'554'432;

// A step without a time limit (a benchmark's steps, bounded as a whole).
inline constexpr Clock::duration NO_LIMIT = Clock::duration::max();

struct WsMessage {
    enum class Kind { Text, Binary, Ended, TimedOut } kind = Kind::Ended;
    std::string data;        // the payload; for Ended, what ended the connection
    unsigned close_code = 0; // for Ended: the close frame's code, 0 without one
};

class WsClient {
public:
    struct Opened {
        std::unique_ptr<WsClient> client; // set on 101
        unsigned status = 0;              // the handshake's answer; 0 when none came
        std::string body;                 // a refusal's body
        ConnectFailure failure = ConnectFailure::None;
        bool timed_out = false;
        std::string error; // what failed, when there is no client
    };

    // Connects and sends the opening handshake for `path` (the base URL's
    // prefix is added here).
    static asio::awaitable<Opened> open(const Connector& connector, std::string path,
                                        Clock::duration limit);

    explicit WsClient(std::unique_ptr<Stream> stream);
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;
    ~WsClient();

    // Empty on success, otherwise what failed ("timed out" after `limit`).
    asio::awaitable<std::string> send_binary(std::string_view data, Clock::duration limit);
    asio::awaitable<std::string> send_text(std::string_view data, Clock::duration limit);
    // One binary message of `head` then `body`, without joining them first
    // (a frame header before a large chunk that stays where it is).
    asio::awaitable<std::string> send_binary(std::string_view head, std::string_view body,
                                             Clock::duration limit);
    // Control frames; a ping's pong is seen through on_control.
    asio::awaitable<std::string> ping(std::string_view payload, Clock::duration limit);
    asio::awaitable<std::string> pong(std::string_view payload, Clock::duration limit);

    enum class Control { Ping, Pong, Close };
    // Called for every control frame that arrives while a read is pending
    // (pings are still answered underneath). Must not start a write.
    void on_control(std::function<void(Control, std::string_view)> callback);
    // The next whole Text or Binary message (pings are answered underneath).
    asio::awaitable<WsMessage> next(Clock::duration limit);
    // The same without copying the payload: `data` of the result points into
    // the client's read buffer (whose memory is reused) until the next read.
    asio::awaitable<WsMessage> next_view(Clock::duration limit, std::string_view& data);
    // Ends the connection at once (no close handshake); pending steps fail.
    void close();
    bool is_open() const;
    // Whether a read or write failed because the connection was reset (or
    // written after the other end had gone): the network or a front, as
    // opposed to an orderly end of the stream.
    bool was_reset() const;

    // Bytes per write call handed to the stream (a benchmark setting).
    void set_write_buffer(std::size_t bytes);

private:
    asio::awaitable<std::string> send(std::string_view head, std::string_view body, bool binary,
                                      Clock::duration limit);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace relay::client
