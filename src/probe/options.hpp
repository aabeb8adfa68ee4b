#pragma once

// The probe's command line. Pure: parse_options never exits or prints.

#include <optional>
#include <string>
#include <vector>

#include "client/url.hpp"

namespace relay::probe {

enum class Format { Text, Json, Prometheus };

struct Options {
    client::BaseUrl url;
    std::string url_text; // as given, for the report
    std::optional<client::HostPort> connect_to;
    std::string ca_file;
    std::string ticket_key_file; // empty: no tickets
    bool insecure = false;
    Format format = Format::Text;
    double step_seconds = 10.0; // limit of each network step
    unsigned idle_seconds = 0;  // 0: no idle check
    bool health_only = false;   // GET /health alone, silent when it answers (health checks)
};

inline constexpr unsigned LONG_IDLE_SECONDS = 310; // past the rpc endpoint's 300 s

struct Parsed {
    enum class Action { Run, Help, Version, UsageError } action = Action::Run;
    Options options;
    std::string error; // for UsageError
};

Parsed parse_options(const std::vector<std::string>& args);
std::string help_text(const std::string& program);
std::string usage_line(const std::string& program);

} // namespace relay::probe
