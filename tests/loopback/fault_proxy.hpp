#pragma once

// A TCP proxy on loopback in front of a relay, failing the way a fleet's
// network and fronts do, for the client library's recovery tests: it answers
// handshakes with a front's gateway status, resets connections, black-holes
// the open ones (nothing forwarded either way and nothing closed, as when a
// NAT forgets a mapping: new connections still pass), and sends new
// connections to another relay. Runs on a thread of its own; its methods may
// be called from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace relay::testing {

class FaultProxy {
public:
    explicit FaultProxy(std::uint16_t target_port);
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;
    ~FaultProxy();

    // "http://127.0.0.1:<port>"
    std::string base() const;
    // Handshakes seen, refused ones included.
    unsigned handshakes() const;
    // The next `count` handshakes are answered `status` with a short text.
    void refuse(unsigned status, unsigned count);
    // New connections go to `port`.
    void route(std::uint16_t port);
    // Every open connection reset: an RST to the client, the relay's side closed.
    void reset();
    // Open connections forward nothing from now on, and their ends are not passed on.
    void blackhole();
    // The relay's side of black-holed connections closed (as the relay ends a dead one).
    void end_blackholed();

    // One whole WebSocket message (or control frame), payload unmasked.
    struct Message {
        std::uint8_t opcode = 2; // 1 text, 2 binary, 8-10 control
        std::string payload;
    };
    // Connections opened from now on pass every message through `rewrite`
    // (called on the proxy's thread, in order): one a client sends
    // (`to_client` false; it is forwarded unchanged whatever is returned),
    // and one the relay writes to a client, which gets what is returned
    // instead (unfragmented, unmasked; empty: nothing).
    using Rewrite = std::function<std::vector<Message>(bool to_client, Message message)>;
    void rewrite(Rewrite rewrite);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace relay::testing
