#include "ticket/options.hpp"

#include <charconv>
#include <stdexcept>

namespace relay::ticket {

namespace {

constexpr std::int64_t LONGEST_LIFETIME = 100LL * 366 * 86400; // a personal relay's devices: years

// A lifetime: whole seconds, or with a unit (30s, 15m, 12h, 365d).
std::int64_t parse_lifetime(const std::string& text) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
    std::int64_t scale = unit.empty() || unit == "s" ? 1
                         : unit == "m"               ? 60
                         : unit == "h"               ? 3600
                         : unit == "d"               ? 86400
                                                     : 0;
    if (text.empty() || ec != std::errc{} || end == text.data() || scale == 0 || value <= 0 ||
        value > LONGEST_LIFETIME / scale) {
        throw std::invalid_argument("invalid lifetime '" + text +
                                    "': a whole number of seconds, or with s, m, h or d, up to "
                                    "100 years");
    }
    return value * scale;
}

std::int64_t parse_expiry(const std::string& text) {
    std::int64_t value = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < 0 ||
        value > LAST_EXPIRY) {
        throw std::invalid_argument("invalid expiry '" + text +
                                    "': Unix seconds between 0 and 999999999999");
    }
    return value;
}

} // namespace

std::string usage_lines(const std::string& program) {
    return "Usage: " + program +
           " mint --key FILE --endpoint channel|rpc --room ROOM --slot a|b|ab\n"
           "                    (--lifetime DURATION | --expiry UNIX-SECONDS)\n"
           "       " +
           program + " new-key FILE";
}

std::string help_text(const std::string& program) {
    return "Mints access tickets for a vostrel-relay front, and makes their keys.\n\n" +
           usage_lines(program) +
           "\n\n"
           "mint prints a ticket that lets one WebSocket client take the given slot\n"
           "(or either slot, with ab) of one room on one endpoint until it expires.\n"
           "Clients pass it as the query parameter ticket of the WebSocket URL.\n\n"
           "  --key FILE            the key (the file new-key writes)\n"
           "  --endpoint NAME       channel or rpc\n"
           "  --room ROOM           the room id (43 characters of A-Z a-z 0-9 - _)\n"
           "  --slot SLOT           a, b or ab (either)\n"
           "  --lifetime DURATION   valid this long from now: seconds, or 15m, 12h, 365d\n"
           "  --expiry SECONDS      valid through this Unix time instead\n\n"
           "new-key writes a new random key to FILE (mode 0600), which must not exist.\n\n"
           "  -h, --help            print this help\n"
           "  -V, --version         print the version\n\n"
           "Exit status: 0 on success, 1 when a key file cannot be read or written,\n"
           "2 for a usage error.\n";
}

Parsed parse_options(const std::vector<std::string>& args) {
    Parsed parsed;
    auto& o = parsed.options;
    try {
        for (const auto& arg : args) {
            if (arg == "-h" || arg == "--help") {
                parsed.action = Parsed::Action::Help;
                return parsed;
            }
            if (arg == "-V" || arg == "--version") {
                parsed.action = Parsed::Action::Version;
                return parsed;
            }
        }
        if (args.empty()) {
            throw std::invalid_argument("a command is required: mint or new-key");
        }
        if (args[0] == "new-key") {
            if (args.size() != 2 || args[1].empty() || args[1].front() == '-') {
                throw std::invalid_argument("new-key takes one argument: the key file to write");
            }
            parsed.action = Parsed::Action::NewKey;
            o.key_file = args[1];
            return parsed;
        }
        if (args[0] != "mint") {
            throw std::invalid_argument("unknown command " + args[0] + ": mint or new-key");
        }
        std::optional<std::string> key, endpoint, room, slot;
        for (std::size_t i = 1; i < args.size(); ++i) {
            const std::string& arg = args[i];
            auto value = [&](std::optional<std::string>& into) {
                if (i + 1 >= args.size()) {
                    throw std::invalid_argument("a value is required for " + arg);
                }
                if (into) {
                    throw std::invalid_argument(arg + " given twice");
                }
                into = args[++i];
            };
            std::optional<std::string> lifetime, expiry;
            if (arg == "--key") {
                value(key);
            } else if (arg == "--endpoint") {
                value(endpoint);
            } else if (arg == "--room") {
                value(room);
            } else if (arg == "--slot") {
                value(slot);
            } else if (arg == "--lifetime" || arg == "--expiry") {
                if (o.lifetime_seconds || o.expiry) {
                    throw std::invalid_argument("one of --lifetime and --expiry, once");
                }
                auto& text = arg == "--lifetime" ? lifetime : expiry;
                value(text);
                if (lifetime) {
                    o.lifetime_seconds = parse_lifetime(*lifetime);
                } else {
                    o.expiry = parse_expiry(*expiry);
                }
            } else if (arg.size() > 1 && arg.front() == '-') {
                throw std::invalid_argument("unknown option " + arg);
            } else {
                throw std::invalid_argument("unexpected argument " + arg);
            }
        }
        for (auto [given, name] : {std::pair{&key, "--key"},
                                   {&endpoint, "--endpoint"},
                                   {&room, "--room"},
                                   {&slot, "--slot"}}) {
            if (!*given) {
                throw std::invalid_argument(std::string(name) + " is missing");
            }
        }
        if (!o.lifetime_seconds && !o.expiry) {
            throw std::invalid_argument("--lifetime or --expiry is missing");
        }
        o.key_file = *key;
        o.scope = Scope{*endpoint, *room, *slot, o.expiry.value_or(0)};
        if (auto error = scope_error(o.scope)) {
            throw std::invalid_argument(*error);
        }
    } catch (const std::invalid_argument& error) {
        parsed.action = Parsed::Action::UsageError;
        parsed.error = error.what();
    }
    return parsed;
}

} // namespace relay::ticket
