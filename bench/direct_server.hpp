#pragma once

// The physical reference: an in-process WebSocket server on loopback that
// plays peer B itself, so the same client traffic takes one hop instead of
// the relay's two. Built like the relay's runtime (N threads, each running an
// io_context of its own, connections spread over them in turn, Beast streams
// configured alike), with nothing in between: no routing, no rooms, no queues.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "common.hpp"

namespace bench {

class DirectServer {
public:
    enum class Mode {
        Sink, // says "peer-ready", then reads and reports every binary message
        Echo, // says "peer-ready", then writes every binary message back
        Hold, // completes the handshake and reads until the client leaves
    };
    // Called on a server thread for each binary message in Sink mode with its
    // first 8 bytes (a little-endian sequence number), its size and the time the
    // read completed.
    using Receipt = std::function<void(std::uint64_t seq, std::size_t size, Clock::time_point)>;

    DirectServer(Mode mode, unsigned threads, Receipt on_receipt = {});
    DirectServer(const DirectServer&) = delete;
    DirectServer& operator=(const DirectServer&) = delete;
    ~DirectServer();

    std::uint16_t port() const { return port_; }
    // CPU seconds used so far by the server's threads.
    double cpu_seconds() const;
    void stop();

private:
    asio::awaitable<void> accept_loop();
    asio::awaitable<void> session(asio::ip::tcp::socket socket);

    Mode mode_;
    Receipt on_receipt_;
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::size_t next_context_ = 0; // the accept loop's own
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::vector<std::thread> threads_;
    mutable std::mutex tids_mutex_;
    std::vector<pid_t> tids_;
    bool stopped_ = false;
};

} // namespace bench
