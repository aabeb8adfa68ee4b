// vostrel-relay-ticket: mints access tickets for a front, makes their keys and
// writes the fronts' key files.
// Exit status 0 on success, 1 when a key file cannot be read or written, 2 for
// a usage error.

#include <chrono>
#include <exception>
#include <iostream>

#include "ticket/front_keys.hpp"
#include "ticket/key_file.hpp"
#include "ticket/options.hpp"

#ifndef TICKET_VERSION
#error "TICKET_VERSION must be the project's version"
#endif

namespace {

using namespace relay;

std::string program_name(const char* argv0) {
    std::string name = argv0 != nullptr ? argv0 : "vostrel-relay-ticket";
    auto slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

int usage_error(const std::string& program, const std::string& message) {
    std::cerr << program << ": error: " << message << "\n\n"
              << ticket::usage_lines(program) << "\n\nFor more information, try '--help'.\n";
    return 2;
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

int main(int argc, char** argv) {
    const auto program = program_name(argv[0]);
    auto parsed = ticket::parse_options(std::vector<std::string>(argv + 1, argv + argc));
    auto& options = parsed.options;
    try {
        switch (parsed.action) {
        case ticket::Parsed::Action::Help:
            std::cout << ticket::help_text(program);
            return 0;
        case ticket::Parsed::Action::Version:
            std::cout << "vostrel-relay-ticket " << TICKET_VERSION << "\n";
            return 0;
        case ticket::Parsed::Action::UsageError:
            return usage_error(program, parsed.error);
        case ticket::Parsed::Action::NewKey:
            ticket::write_new_key_file(options.key_file);
            return 0;
        case ticket::Parsed::Action::FrontKeys:
            ticket::write_front_keys(options);
            return 0;
        case ticket::Parsed::Action::Mint:
            break;
        }
        if (options.lifetime_seconds) {
            options.scope.expiry = unix_now() + *options.lifetime_seconds;
            if (auto error = ticket::scope_error(options.scope)) {
                return usage_error(program, "--lifetime: " + *error);
            }
        }
        const auto key = ticket::read_key_file(options.key_file);
        std::cout << ticket::mint(key, options.scope) << "\n" << std::flush;
        return std::cout ? 0 : 1;
    } catch (const std::exception& error) {
        std::cerr << program << ": " << error.what() << "\n";
        return 1;
    }
}
