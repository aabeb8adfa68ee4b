#pragma once

#include "relay/runtime/asio_aliases.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace relay::ws {

struct PumpState;

// Relays one WebSocket connection until it ends: the client's messages to
// its peer (or to a pending trigger), the peer's messages from the
// connection's queue to the client, within the connection's lifetime, idle,
// rate and write limits. At the end it releases the slot, tells the room,
// and closes the queue and the socket. `state` is the only reference on the
// caller's side (see park()).
asio::awaitable<void> run_socket_pump(std::shared_ptr<PumpState> state);

} // namespace relay::ws
