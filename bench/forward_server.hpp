#pragma once

// The floor under any relay of the same traffic: an in-process two-hop
// forwarder on loopback that does the least a relay can do. Beast answers each
// client's WebSocket handshake; once a room path's two clients are there, both
// are told "peer-ready" and two threads, one per direction, forward messages
// with blocking system calls: one frame received, unmasked and sent per
// message, no event loop, no queue, no limits. Whatever this costs over the
// one-hop direct server is what the second hop itself costs on this machine.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace bench {

class ForwardServer {
public:
    ForwardServer();
    ForwardServer(const ForwardServer&) = delete;
    ForwardServer& operator=(const ForwardServer&) = delete;
    ~ForwardServer();

    std::uint16_t port() const { return port_; }
    // CPU seconds used so far by the forwarding threads that are running.
    double cpu_seconds() const;
    void stop();

private:
    void accept_loop();
    void admit(int fd);
    void forward(int from, int to);

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::map<std::string, int> waiting_; // room path -> the first client
    std::vector<int> open_;              // every client socket still open
    std::vector<std::thread> forwarders_;
    std::vector<pid_t> tids_;
    bool stopped_ = false;
};

} // namespace bench
