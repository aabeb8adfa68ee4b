#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace relay::testing {

struct WsEvent {
    enum class Kind { Text, Binary, Pong, Closed } kind;
    std::string data;
};

// A WebSocket client for loopback tests, on the client library's. It keeps
// one read outstanding and queues what arrives, so a test can wait for the
// next event with a bound (a wait that ends empty leaves the connection open).
class WsClient {
public:
    // Throws when the handshake does not end in 101.
    WsClient(std::uint16_t port, const std::string& path);
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;
    ~WsClient();

    void send_binary(const std::string& data);
    void send_text(const std::string& data);
    void ping(const std::string& data);
    void pong(const std::string& data);
    void close();

    // The next event, or none if nothing arrives within `timeout`.
    std::optional<WsEvent> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Waits until the server ends the connection; false if it stays open.
    bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Stops reading from the socket (a client that stalls).
    void stop_reading();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace relay::testing
