#include "probe/report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <vostrel_relay_client/protocol.hpp>

namespace relay::probe {

namespace {

const char* outcome_word(Outcome outcome) {
    switch (outcome) {
    case Outcome::Pass:
        return "PASS";
    case Outcome::Fail:
        return "FAIL";
    case Outcome::Skip:
        return "SKIP";
    }
    return "FAIL";
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

bool Report::passed() const {
    return std::all_of(checks.begin(), checks.end(),
                       [](const CheckResult& check) { return check.outcome == Outcome::Pass; });
}

std::string format_number(double value) {
    if (!std::isfinite(value)) {
        return "0";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", value);
    std::string out = text;
    while (!out.empty() && out.back() == '0') {
        out.pop_back();
    }
    if (!out.empty() && out.back() == '.') {
        out.pop_back();
    }
    return out == "-0" ? "0" : out;
}

std::string json_escape(const std::string& text) {
    return client::json_string(text);
}

std::string label_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string render_text(const Report& report) {
    std::size_t width = 0;
    for (const auto& check : report.checks) {
        width = std::max(width, check.name.size());
    }
    std::string out;
    std::size_t passed = 0;
    for (const auto& check : report.checks) {
        passed += check.outcome == Outcome::Pass ? 1 : 0;
        out += outcome_word(check.outcome);
        out += "  " + check.name + std::string(width - check.name.size(), ' ') + "  ";
        out += check.detail;
        if (!check.cause.empty()) {
            out += " -- " + check.cause;
        }
        out += "\n";
    }
    out += std::to_string(passed) + " of " + std::to_string(report.checks.size()) +
           " checks passed in " + format_number(std::round(report.seconds * 10) / 10) + " s (" +
           report.url + ")\n";
    return out;
}

std::string render_json(const Report& report) {
    std::string out = "{\"url\":" + json_escape(report.url) +
                      ",\"ok\":" + (report.passed() ? "true" : "false") +
                      ",\"seconds\":" + format_number(report.seconds) + ",\"checks\":[";
    for (std::size_t i = 0; i < report.checks.size(); ++i) {
        const auto& check = report.checks[i];
        out += i == 0 ? "{" : ",{";
        out += "\"name\":" + json_escape(check.name);
        out += ",\"status\":" + json_escape(lower(outcome_word(check.outcome)));
        out += ",\"seconds\":" + format_number(check.seconds);
        out += ",\"figures\":{";
        for (std::size_t f = 0; f < check.figures.size(); ++f) {
            if (f != 0) {
                out += ',';
            }
            out += json_escape(check.figures[f].name);
            out += ':';
            out += format_number(check.figures[f].value);
        }
        out += "},\"detail\":" + json_escape(check.detail);
        out += ",\"cause\":" + json_escape(check.cause) + "}";
    }
    out += "]}\n";
    return out;
}

std::string render_prometheus(const Report& report) {
    const std::string url = "url=\"" + label_escape(report.url) + "\"";
    std::string out;
    auto series = [&](const std::string& name, const std::string& help) {
        out += "# HELP " + name + " " + help + "\n# TYPE " + name + " gauge\n";
    };
    series("vostrel_relay_probe_success",
           "1 when the check passed, 0 when it failed or could not run.");
    for (const auto& check : report.checks) {
        out += "vostrel_relay_probe_success{" + url + ",check=\"" + check.name + "\"} " +
               (check.outcome == Outcome::Pass ? "1" : "0") + "\n";
    }
    series("vostrel_relay_probe_duration_seconds", "How long the check took.");
    for (const auto& check : report.checks) {
        out += "vostrel_relay_probe_duration_seconds{" + url + ",check=\"" + check.name + "\"} " +
               format_number(check.seconds) + "\n";
    }
    series("vostrel_relay_probe_figure", "A figure a check measured; the figure label names it "
                                         "with its unit.");
    for (const auto& check : report.checks) {
        for (const auto& figure : check.figures) {
            out += "vostrel_relay_probe_figure{" + url + ",check=\"" + check.name + "\",figure=\"" +
                   figure.name + "\"} " + format_number(figure.value) + "\n";
        }
    }
    series("vostrel_relay_probe_all_passed", "1 when every check passed.");
    out += "vostrel_relay_probe_all_passed{" + url + "} " + (report.passed() ? "1" : "0") + "\n";
    return out;
}

} // namespace relay::probe
