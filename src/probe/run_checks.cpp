// The order of the checks, and which depend on which.

#include "probe/check_support.hpp"
#include "probe/checks.hpp"

namespace relay::probe {

asio::awaitable<Report> run_checks(const Probe& probe, unsigned idle_seconds) {
    Stopwatch watch;
    Report report;
    auto& checks = report.checks;
    checks.push_back(co_await check_health(probe, Protocol::Http1));
    checks.push_back(co_await check_health(probe, Protocol::Http2));

    auto channel = co_await check_pair(probe, client::Endpoint::Channel);
    checks.push_back(channel.result);
    if (channel.pair) {
        checks.push_back(co_await check_relay(probe, *channel.pair));
        checks.push_back(co_await check_message_limit(probe, *channel.pair));
        channel.pair.reset();
    } else {
        checks.push_back(skipped("relay", "pair-channel"));
        checks.push_back(skipped("message-limit", "pair-channel"));
    }

    auto rpc = co_await check_pair(probe, client::Endpoint::Rpc);
    checks.push_back(rpc.result);
    if (rpc.pair) {
        checks.push_back(co_await check_rtt(probe, *rpc.pair));
        rpc.pair.reset();
    } else {
        checks.push_back(skipped("rtt", "pair-rpc"));
    }

    checks.push_back(co_await check_trigger(probe, Protocol::Http1));
    checks.push_back(co_await check_trigger(probe, Protocol::Http2));
    checks.push_back(co_await check_body_limit(probe));
    checks.push_back(co_await check_sharding(probe));
    if (probe.ticket_key) {
        checks.push_back(co_await check_access(probe));
    }
    if (idle_seconds > 0) {
        for (auto& result : co_await check_idle(probe, idle_seconds)) {
            checks.push_back(std::move(result));
        }
    }
    report.seconds = watch.seconds();
    co_return report;
}

} // namespace relay::probe
