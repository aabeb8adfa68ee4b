#pragma once

// What the checks found, and the three ways the probe writes it: one line per
// check for people, one JSON object, or Prometheus text exposition format for
// the node exporter's textfile collector. Pure.

#include <string>
#include <vector>

namespace relay::probe {

enum class Outcome { Pass, Fail, Skip };

struct Figure {
    std::string name; // lower_snake with its unit: "p50_ms", "mb_per_s"
    double value = 0;
};

struct CheckResult {
    std::string name;
    Outcome outcome = Outcome::Fail;
    double seconds = 0;
    std::vector<Figure> figures;
    std::string detail; // what was seen
    std::string cause;  // for a failure: what is most likely wrong, and the fix
};

struct Report {
    std::string url;
    std::vector<CheckResult> checks;
    double seconds = 0;
    bool passed() const;
};

std::string render_text(const Report& report);
std::string render_json(const Report& report);
std::string render_prometheus(const Report& report);

// Exposed for tests: the escapes of the two machine formats.
std::string json_escape(const std::string& text);
std::string label_escape(const std::string& text);
// A figure as the reports print it: up to 3 decimals, no trailing zeros.
std::string format_number(double value);

} // namespace relay::probe
