// The HTTP/2 client preface followed by arbitrary bytes, into the real nghttp2
// session and stream handling (request assembly, body limit, dispatch,
// responses, resets, the connection's end), through the real routes, with a
// resident rpc client answering triggers (or leaving them waiting).

#include "relay/transport/connection.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

#include "loopback_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static relay::fuzz::LoopbackHarness harness(relay::fuzz::resident_settings(), true);
    std::string input(relay::transport::H2_PREFACE);
    input.append(reinterpret_cast<const char*>(data), size);
    harness.exchange(input);
    return 0;
}
