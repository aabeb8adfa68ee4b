// vostrel-relay-probe: checks a deployment of the relay from the outside.
// Exit status 0 when every check passed, 1 when one failed, 2 for a usage
// error (or a --cacert or --ticket-key file that cannot be read).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <csignal>
#include <exception>
#include <iostream>
#include <optional>

#include "probe/checks.hpp"
#include "probe/options.hpp"
#include "ticket/key_file.hpp"

#ifndef PROBE_VERSION
#error "PROBE_VERSION must be the project's version"
#endif

namespace {

using namespace relay;

std::string program_name(const char* argv0) {
    std::string name = argv0 != nullptr ? argv0 : "vostrel-relay-probe";
    auto slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

int usage_error(const std::string& program, const std::string& message) {
    std::cerr << program << ": error: " << message << "\n\n"
              << probe::usage_line(program) << "\n\nFor more information, try '--help'.\n";
    return 2;
}

// --health: a container's or an orchestrator's health check, which keeps
// whatever is written; silence when healthy, one line saying why when not.
int check_health_only(boost::asio::io_context& context, const probe::Probe& setup,
                      const std::string& program) {
    probe::CheckResult result;
    boost::asio::co_spawn(context, probe::check_health(setup, probe::Protocol::Http1),
                          [&](std::exception_ptr error, probe::CheckResult checked) {
                              if (!error) {
                                  result = std::move(checked);
                              }
                          });
    context.run();
    if (result.outcome == probe::Outcome::Pass) {
        return 0;
    }
    std::cerr << program << ": /health: " << (result.detail.empty() ? "no answer" : result.detail)
              << (result.cause.empty() ? "" : " (" + result.cause + ")") << "\n";
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    // A front that goes away mid-write must fail the write, not end the probe.
    std::signal(SIGPIPE, SIG_IGN);
    const auto program = program_name(argv[0]);
    auto parsed = probe::parse_options(std::vector<std::string>(argv + 1, argv + argc));
    switch (parsed.action) {
    case probe::Parsed::Action::Help:
        std::cout << probe::help_text(program);
        return 0;
    case probe::Parsed::Action::Version:
        std::cout << "vostrel-relay-probe " << PROBE_VERSION << "\n";
        return 0;
    case probe::Parsed::Action::UsageError:
        return usage_error(program, parsed.error);
    case probe::Parsed::Action::Run:
        break;
    }
    const auto& options = parsed.options;

    std::optional<probe::Probe> setup;
    try {
        setup.emplace(
            probe::Probe{client::Connector(options.url, options.connect_to,
                                           client::TlsSettings{options.ca_file, options.insecure}),
                         std::chrono::duration_cast<client::Clock::duration>(
                             std::chrono::duration<double>(options.step_seconds)),
                         client::random_room_id(), std::nullopt});
    } catch (const std::exception& error) {
        return usage_error(program, "--cacert " + options.ca_file + ": " + error.what());
    }
    if (!options.ticket_key_file.empty()) {
        try {
            setup->ticket_key = ticket::read_key_file(options.ticket_key_file);
        } catch (const std::exception& error) {
            return usage_error(program, std::string("--ticket-key: ") + error.what());
        }
    }

    boost::asio::io_context context(1);
    if (options.health_only) {
        return check_health_only(context, *setup, program);
    }
    std::optional<probe::Report> report;
    std::exception_ptr failure;
    boost::asio::co_spawn(context, probe::run_checks(*setup, options.idle_seconds),
                          [&](std::exception_ptr error, probe::Report result) {
                              failure = error;
                              report = std::move(result);
                          });
    context.run();
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            std::cerr << program << ": " << error.what() << "\n";
        }
        return 1;
    }
    report->url = options.url_text;
    switch (options.format) {
    case probe::Format::Text:
        std::cout << probe::render_text(*report);
        break;
    case probe::Format::Json:
        std::cout << probe::render_json(*report);
        break;
    case probe::Format::Prometheus:
        std::cout << probe::render_prometheus(*report);
        break;
    }
    return report->passed() ? 0 : 1;
}
