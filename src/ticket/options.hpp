#pragma once

// vostrel-relay-ticket's command line. Pure: parse_options never exits or prints.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ticket/ticket.hpp"

namespace relay::ticket {

// The ticket lifetime when mint is given neither --lifetime nor --expiry: a
// ticket is checked only at the handshake, so it need live only until the
// client joins (and a short one, if leaked, is soon worthless).
inline constexpr std::int64_t DEFAULT_LIFETIME_SECONDS = 5 * 60;

// The fronts whose key file front-keys writes.
enum class Front { Haproxy, Nginx };

struct Options {
    std::string key_file;
    // front-keys: the front, the previous key and the file to write.
    Front front = Front::Haproxy;
    std::string previous_key_file;
    std::string output_file;
    // mint: the scope; its expiry is now + lifetime unless expiry is given.
    Scope scope{"", "", "", 0};
    std::optional<std::int64_t> lifetime_seconds;
    std::optional<std::int64_t> expiry;
};

struct Parsed {
    enum class Action { Mint, NewKey, FrontKeys, Help, Version, UsageError } action = Action::Mint;
    Options options;
    std::string error; // for UsageError
};

Parsed parse_options(const std::vector<std::string>& args);
std::string help_text(const std::string& program);
std::string usage_lines(const std::string& program);

} // namespace relay::ticket
