#include "relay/cli/args.hpp"

#include "relay/limits.hpp"
#include "relay/text/utf8.hpp"

namespace relay::cli {
namespace {

// Hand-written rather than a parser library because every message below is exact.

constexpr std::string_view LISTEN_FLAG = "--listen";
constexpr std::string_view LISTEN_ARG = "--listen <LISTEN>";
constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

std::string display(std::string_view bytes) {
    std::string shown;
    while (!bytes.empty()) {
        const text::Utf8Unit unit = text::next_utf8_unit(bytes);
        shown += unit.valid ? bytes.substr(0, unit.length) : REPLACEMENT_CHARACTER;
        bytes.remove_prefix(unit.length);
    }
    return shown;
}

// The usage line names the program by the file name it was invoked as.
std::string program_name(const std::vector<std::string_view>& argv) {
    if (argv.empty()) {
        return std::string(PROGRAM_NAME);
    }
    std::string_view path = argv[0];
    while (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    const std::string_view file = path.substr(path.rfind('/') + 1);
    if (file.empty() || file == "." || file == "..") {
        return std::string(PROGRAM_NAME);
    }
    return display(file);
}

ParseOutcome print(std::string text) {
    ParseOutcome outcome;
    outcome.out = std::move(text);
    return outcome;
}

ParseOutcome help(const std::string& name) {
    return print(std::string(ABOUT) + "\n\nUsage: " + name +
                 " [OPTIONS]\n"
                 "\n"
                 "Options:\n"
                 "      --listen <LISTEN>  [default: " +
                 std::string(DEFAULT_LISTEN) +
                 "]\n"
                 "  -h, --help             Print help\n"
                 "  -V, --version          Print version\n");
}

ParseOutcome version() {
    return print(std::string(PROGRAM_NAME) + " " + std::string(VERSION) + "\n");
}

enum class Usage { Hide, Show };

ParseOutcome usage_error(const std::string& name, const std::string& message, Usage usage) {
    ParseOutcome outcome;
    outcome.exit_code = 2;
    outcome.err = "error: " + message + "\n";
    if (usage == Usage::Show) {
        outcome.err += "\nUsage: " + name + " [OPTIONS]\n";
    }
    outcome.err += "\nFor more information, try '--help'.\n";
    return outcome;
}

ParseOutcome unexpected(const std::string& name, std::string_view argument) {
    return usage_error(name, "unexpected argument '" + display(argument) + "' found", Usage::Show);
}

// Anything but an option: a value, or (where no value is wanted) a positional argument.
bool is_value(std::string_view argument) {
    return argument.empty() || argument.front() != '-' || argument == "-";
}

} // namespace

ParseOutcome parse_args(const std::vector<std::string_view>& argv) {
    const std::string name = program_name(argv);
    const std::string listen_arg(LISTEN_ARG);
    std::optional<SocketAddress> listen;
    bool options_ended = false;

    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string_view argument = argv[i];
        if (options_ended || is_value(argument)) {
            return unexpected(name, argument);
        }
        if (argument == "--") {
            options_ended = true;
            continue;
        }
        if (argument == "--help") {
            return help(name);
        }
        if (argument == "--version") {
            return version();
        }
        if (argument.starts_with(LISTEN_FLAG) &&
            (argument.size() == LISTEN_FLAG.size() || argument[LISTEN_FLAG.size()] == '=')) {
            if (listen) {
                return usage_error(
                    name, "the argument '" + listen_arg + "' cannot be used multiple times",
                    Usage::Show);
            }
            std::string_view value;
            if (argument.size() > LISTEN_FLAG.size()) {
                value = argument.substr(LISTEN_FLAG.size() + 1);
            } else if (i + 1 < argv.size() && is_value(argv[i + 1])) {
                value = argv[++i];
            } else {
                return usage_error(
                    name, "a value is required for '" + listen_arg + "' but none was supplied",
                    Usage::Hide);
            }
            if (!text::is_valid_utf8(value)) {
                return usage_error(name, "invalid UTF-8 was detected in one or more arguments",
                                   Usage::Show);
            }
            listen = parse_socket_address(value);
            if (!listen) {
                return usage_error(name,
                                   "invalid value '" + std::string(value) + "' for '" + listen_arg +
                                       "': invalid socket address syntax",
                                   Usage::Hide);
            }
            continue;
        }
        if (argument.starts_with("--")) {
            return unexpected(name, argument);
        }
        // Short flags may be clustered, but each one ends parsing, so only the first of a
        // cluster ever acts.
        const std::string_view flags = argument.substr(1);
        const std::string_view flag = flags.substr(0, text::next_utf8_unit(flags).length);
        if (flag == "h") {
            return help(name);
        }
        if (flag == "V") {
            return version();
        }
        return unexpected(name, std::string("-").append(flag));
    }

    if (!listen) {
        listen = parse_socket_address(DEFAULT_LISTEN);
    }
    ParseOutcome outcome;
    outcome.args = Args{*listen};
    return outcome;
}

} // namespace relay::cli
