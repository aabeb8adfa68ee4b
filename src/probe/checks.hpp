#pragma once

// The checks, each a coroutine on the probe's single-threaded io_context.
// Every network step is bounded by Probe::step; a check never throws for what
// the deployment does, it reports it.

#include "relay/runtime/asio_aliases.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <vostrel_relay_client/protocol.hpp>

#include "client/stream.hpp"
#include "client/ws_client.hpp"
#include "probe/report.hpp"

namespace relay::probe {

using client::Clock;

struct Probe {
    client::Connector connector;
    Clock::duration step;
    std::string token; // the bearer token of this run's triggers
    // The front's access-ticket key: every WebSocket then carries a ticket of
    // its own, and the access check runs.
    std::optional<std::vector<std::uint8_t>> ticket_key;
};

struct Pair {
    std::unique_ptr<client::WsClient> a;
    std::unique_ptr<client::WsClient> b;
};

struct Paired {
    CheckResult result;
    std::optional<Pair> pair;
};

enum class Protocol { Http1, Http2 };

asio::awaitable<CheckResult> check_health(const Probe& probe, Protocol protocol);
asio::awaitable<Paired> check_pair(const Probe& probe, client::Endpoint endpoint);
asio::awaitable<CheckResult> check_relay(const Probe& probe, Pair& pair);
asio::awaitable<CheckResult> check_message_limit(const Probe& probe, Pair& pair);
asio::awaitable<CheckResult> check_rtt(const Probe& probe, Pair& pair);
asio::awaitable<CheckResult> check_trigger(const Probe& probe, Protocol protocol);
asio::awaitable<CheckResult> check_body_limit(const Probe& probe);
asio::awaitable<CheckResult> check_sharding(const Probe& probe);
asio::awaitable<CheckResult> check_access(const Probe& probe);
asio::awaitable<std::vector<CheckResult>> check_idle(const Probe& probe, unsigned seconds);

// Every check in order; `idle_seconds` 0 leaves the idle checks out.
asio::awaitable<Report> run_checks(const Probe& probe, unsigned idle_seconds);

// A result for a check that could not run because `needed` failed.
CheckResult skipped(std::string name, const std::string& needed);

} // namespace relay::probe
