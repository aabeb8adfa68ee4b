#include "probe/options.hpp"

#include <charconv>
#include <stdexcept>

namespace relay::probe {

namespace {

// A positive number of seconds, fractions allowed for --timeout.
double parse_seconds(const std::string& option, const std::string& text, bool whole) {
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    bool integral = value == static_cast<double>(static_cast<long long>(value));
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || !(value > 0) ||
        value > 86400 || (whole && !integral)) {
        throw std::invalid_argument("invalid value '" + text + "' for " + option + ": " +
                                    (whole ? "a whole number of seconds" : "seconds") +
                                    " between 0 and 86400 expected");
    }
    return value;
}

} // namespace

std::string usage_line(const std::string& program) {
    return "Usage: " + program + " BASE-URL [OPTIONS]";
}

std::string help_text(const std::string& program) {
    return "Checks a vostrel-relay deployment from the outside, as its clients do.\n\n" +
           usage_line(program) +
           "\n\n"
           "BASE-URL is where clients reach the relay, e.g. https://relay.example.org\n"
           "or http://127.0.0.1:8787 (a path prefix is kept).\n\n"
           "Options:\n"
           "  --cacert FILE         trust the certificates signed by FILE (PEM)\n"
           "  --insecure            do not check the server's certificate\n"
           "  --connect HOST:PORT   reach the URL's host at this address instead\n"
           "  --ticket-key FILE     mint access tickets with this key (the front's), and\n"
           "                        check that the front refuses handshakes without one\n"
           "  --idle SECONDS        also keep a pair on each endpoint idle this long\n"
           "  --long                the same as --idle 310 (past every idle limit)\n"
           "  --timeout SECONDS     limit of each network step (default 10)\n"
           "  --health              only GET /health over HTTP/1.1: no output and exit 0\n"
           "                        when it answers 200 ok, one line and exit 1 if not\n"
           "  --json                the report as one JSON object\n"
           "  --prometheus          the report in Prometheus text format\n"
           "  -h, --help            print this help\n"
           "  -V, --version         print the version\n\n"
           "Exit status: 0 when every check passed, 1 when one failed, 2 for a usage error.\n";
}

Parsed parse_options(const std::vector<std::string>& args) {
    Parsed parsed;
    auto& o = parsed.options;
    std::optional<std::string> url;
    bool idle_given = false;
    bool format_given = false;
    try {
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& arg = args[i];
            auto value = [&]() -> const std::string& {
                if (i + 1 >= args.size()) {
                    throw std::invalid_argument("a value is required for " + arg);
                }
                return args[++i];
            };
            auto set_format = [&](Format format) {
                if (format_given) {
                    throw std::invalid_argument("--json and --prometheus exclude each other");
                }
                format_given = true;
                o.format = format;
            };
            auto set_idle = [&](unsigned seconds) {
                if (idle_given) {
                    throw std::invalid_argument("--idle and --long given together or twice");
                }
                idle_given = true;
                o.idle_seconds = seconds;
            };
            if (arg == "-h" || arg == "--help") {
                parsed.action = Parsed::Action::Help;
                return parsed;
            }
            if (arg == "-V" || arg == "--version") {
                parsed.action = Parsed::Action::Version;
                return parsed;
            }
            if (arg == "--cacert") {
                o.ca_file = value();
            } else if (arg == "--ticket-key") {
                o.ticket_key_file = value();
            } else if (arg == "--insecure") {
                o.insecure = true;
            } else if (arg == "--connect") {
                o.connect_to = client::parse_host_port(value());
            } else if (arg == "--idle") {
                set_idle(static_cast<unsigned>(parse_seconds(arg, value(), true)));
            } else if (arg == "--long") {
                set_idle(LONG_IDLE_SECONDS);
            } else if (arg == "--timeout") {
                o.step_seconds = parse_seconds(arg, value(), false);
            } else if (arg == "--health") {
                o.health_only = true;
            } else if (arg == "--json") {
                set_format(Format::Json);
            } else if (arg == "--prometheus") {
                set_format(Format::Prometheus);
            } else if (arg.size() > 1 && arg.front() == '-') {
                throw std::invalid_argument("unknown option " + arg);
            } else if (url) {
                throw std::invalid_argument("unexpected argument " + arg + " (one BASE-URL)");
            } else {
                url = arg;
            }
        }
        if (!url) {
            throw std::invalid_argument("BASE-URL is missing");
        }
        o.url = client::parse_base_url(*url);
        o.url_text = *url;
        if (!o.url.tls && (o.insecure || !o.ca_file.empty())) {
            throw std::invalid_argument("--cacert and --insecure need an https:// URL");
        }
        if (o.health_only && (idle_given || format_given)) {
            throw std::invalid_argument("--health takes no --idle, --long, --json or --prometheus");
        }
        if (o.insecure && !o.ca_file.empty()) {
            throw std::invalid_argument("--cacert and --insecure exclude each other");
        }
    } catch (const std::invalid_argument& error) {
        parsed.action = Parsed::Action::UsageError;
        parsed.error = error.what();
    }
    return parsed;
}

} // namespace relay::probe
