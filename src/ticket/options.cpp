#include "ticket/options.hpp"

#include <charconv>
#include <optional>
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

// front-keys haproxy|nginx --key FILE --previous-key FILE --output FILE
void parse_front_keys(const std::vector<std::string>& args, Options& o) {
    if (args.size() < 2 || (args[1] != "haproxy" && args[1] != "nginx")) {
        throw std::invalid_argument("front-keys takes the front first: haproxy or nginx");
    }
    o.front = args[1] == "haproxy" ? Front::Haproxy : Front::Nginx;
    std::optional<std::string> key, previous, output;
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::optional<std::string>* into = arg == "--key"            ? &key
                                           : arg == "--previous-key" ? &previous
                                           : arg == "--output"       ? &output
                                                                     : nullptr;
        if (into == nullptr) {
            throw std::invalid_argument(arg.size() > 1 && arg.front() == '-'
                                            ? "unknown option " + arg
                                            : "unexpected argument " + arg);
        }
        if (i + 1 >= args.size()) {
            throw std::invalid_argument("a value is required for " + arg);
        }
        if (*into) {
            throw std::invalid_argument(arg + " given twice");
        }
        *into = args[++i];
    }
    for (auto [given, name] :
         {std::pair{&key, "--key"}, {&previous, "--previous-key"}, {&output, "--output"}}) {
        if (!*given || (*given)->empty()) {
            throw std::invalid_argument(std::string(name) + " is missing");
        }
    }
    o.key_file = *key;
    o.previous_key_file = *previous;
    o.output_file = *output;
}

} // namespace

std::string usage_lines(const std::string& program) {
    return "Usage: " + program +
           " mint --key FILE --endpoint channel|rpc --room ROOM --slot a|b|ab\n"
           "                    [--lifetime DURATION | --expiry UNIX-SECONDS]\n"
           "       " +
           program + " new-key FILE\n" + "       " + program +
           " front-keys haproxy|nginx --key FILE --previous-key FILE --output FILE";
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
           "                        (default 5m: a ticket need only live until the join)\n"
           "  --expiry SECONDS      valid through this Unix time instead\n\n"
           "new-key writes a new random key to FILE (mode 0600), which must not exist.\n\n"
           "front-keys writes the front's key file (HAProxy's or nginx's) from the current\n"
           "and the previous key, and fails, leaving the output as it was, unless both are\n"
           "keys. The output is replaced at once, mode 0600.\n\n"
           "  --key FILE            the current key: tickets are minted with it\n"
           "  --previous-key FILE   the key before it, still accepted (the same file when\n"
           "                        there is only one)\n"
           "  --output FILE         the front's key file to write\n\n"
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
            throw std::invalid_argument("a command is required: mint, new-key or front-keys");
        }
        if (args[0] == "new-key") {
            if (args.size() != 2 || args[1].empty() || args[1].front() == '-') {
                throw std::invalid_argument("new-key takes one argument: the key file to write");
            }
            parsed.action = Parsed::Action::NewKey;
            o.key_file = args[1];
            return parsed;
        }
        if (args[0] == "front-keys") {
            parse_front_keys(args, o);
            parsed.action = Parsed::Action::FrontKeys;
            return parsed;
        }
        if (args[0] != "mint") {
            throw std::invalid_argument("unknown command " + args[0] +
                                        ": mint, new-key or front-keys");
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
            o.lifetime_seconds = DEFAULT_LIFETIME_SECONDS;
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
