#pragma once

// vostrel-relay-ticket's command line. Pure: parse_options never exits or prints.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ticket/ticket.hpp"

namespace relay::ticket {

struct Options {
    std::string key_file;
    // mint: the scope; its expiry is now + lifetime unless expiry is given.
    Scope scope{"", "", "", 0};
    std::optional<std::int64_t> lifetime_seconds;
    std::optional<std::int64_t> expiry;
};

struct Parsed {
    enum class Action { Mint, NewKey, Help, Version, UsageError } action = Action::Mint;
    Options options;
    std::string error; // for UsageError
};

Parsed parse_options(const std::vector<std::string>& args);
std::string help_text(const std::string& program);
std::string usage_lines(const std::string& program);

} // namespace relay::ticket
