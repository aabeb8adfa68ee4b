// Arbitrary bytes as the whole input of one connection, through the real
// serving path: protocol sniffing, the HTTP/1.1 session (keep-alive,
// pipelining, bodies, Expect, refusals), the router and every endpoint,
// WebSocket admission and, after a 101, the socket pump, and triggers that a
// resident rpc client answers (or leaves waiting). The relay must end the
// connection once its client has gone and leave no room or trigger behind.

#include <cstddef>
#include <cstdint>

#include "loopback_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static relay::fuzz::LoopbackHarness harness(relay::fuzz::resident_settings(), true);
    harness.exchange(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
