#pragma once

// How Peer and respond() retry a handshake: jittered exponential backoff,
// only for the answers that say "not now" rather than "no", and only until a
// deadline (docs/protocol.md, "Reconnecting, and half-open connections").

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <string>

#include <vostrel_relay_client/ending.hpp>

#include "client/ws_client.hpp"

namespace relay::client {

// A front's gateway answers (its relay restarting, overloaded or slow) and the
// relay's own 503 (it holds its rooms): the same later may work.
bool busy_status(unsigned status);
// Rejoining also waits out 409 (our own earlier connection may hold the slot
// until the relay's idle limit frees it) and handshakes without an answer.
bool rejoin_status(unsigned status);
// Retries nothing: the first join without reconnect.
bool no_status(unsigned status);

// `span` times a random factor in [low, high).
Clock::duration jittered(Clock::duration span, double low, double high);

// Opens `path` until it succeeds; a failure whose status `retried` accepts is
// tried again after a jittered backoff (0.25 s doubling to 8 s, each times
// 0.5-1.5) while `deadline` has not passed and `stop()` is false. `pause` is
// the timer waited on: cancelling it cuts a wait short. (References: callers
// co_await it at once with named arguments; GCC 12 frees a temporary passed
// into a coroutine twice.)
asio::awaitable<WsClient::Opened> open_retrying(const Connector& connector, const std::string& path,
                                                bool (*retried)(unsigned),
                                                Clock::time_point deadline,
                                                asio::steady_timer& pause,
                                                const std::function<bool()>& stop);

// The Ending of a handshake that did not open: Refused with its status and
// text when an answer came, Network otherwise.
Ending refusal_ending(const WsClient::Opened& opened);

} // namespace relay::client
