#pragma once

#include "relay/cli/socket_address.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay::cli {

struct Args {
    SocketAddress listen;
};

struct ParseOutcome {
    std::optional<Args> args; // set: go on and serve
    int exit_code = 0;        // when args is empty: exit with this status after writing the texts
    std::string out;          // text for standard output
    std::string err;          // text for standard error
};

// argv[0] is the invoked program path; the arguments are raw bytes (possibly not UTF-8).
// Arguments act in order as they are reached: the first help, version or error wins.
ParseOutcome parse_args(const std::vector<std::string_view>& argv);

} // namespace relay::cli
