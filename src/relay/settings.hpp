#pragma once

#include "relay/limits.hpp"
#include "relay/registry/room_id.hpp"

#include <chrono>
#include <cstdint>
#include <functional>

namespace relay {

// The time and rate limits of a WebSocket connection, per endpoint kind.
struct PumpLimits {
    std::chrono::steady_clock::duration lifetime_limit;
    std::chrono::steady_clock::duration idle_limit;
    std::uint32_t burst_limit;
    bool end_on_undeliverable;
};

// Every limit that code takes as a value. The defaults are the relay's
// built-in constants; tests pass shorter ones.
struct Settings {
    PumpLimits channel{CHANNEL_LIFETIME_LIMIT, CHANNEL_IDLE_LIMIT, CHANNEL_BURST_LIMIT, true};
    PumpLimits rpc{RPC_LIFETIME_LIMIT, RPC_IDLE_LIMIT, RPC_BURST_LIMIT, false};
    std::chrono::steady_clock::duration write_limit = WRITE_LIMIT;
    std::chrono::steady_clock::duration rate_window = RATE_WINDOW;
    std::chrono::steady_clock::duration answer_timeout = ANSWER_TIMEOUT;
    // For tests that order events across connections: when set, each pump,
    // once its 101 is written, waits before it starts until it calls the
    // function it was handed (from any thread). Unset in the relay.
    std::function<void(std::function<void()> start)> pump_gate;

    const PumpLimits& limits_of(registry::EndpointKind kind) const {
        return kind == registry::EndpointKind::Channel ? channel : rpc;
    }
};

} // namespace relay
