// The common request-head reader against Beast's parser: for any input the
// reader takes, Beast's parser must read the same request (method, target,
// version, headers, keep-alive) from the same number of bytes, with no body.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "support/beast_head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (auto disagreement = relay::test::head_disagreement(input)) {
        std::fprintf(stderr, "\nthe reader and Beast disagree: %s\n", disagreement->c_str());
        std::abort();
    }
    return 0;
}
