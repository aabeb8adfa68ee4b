#pragma once

#include "relay/ws/pump_start.hpp"

#include <boost/beast/core/flat_buffer.hpp>

namespace relay::ws {

enum class Routed {
    Taken,         // delivered, or dropped by rule
    Undeliverable, // no peer, or its queue full or closed
};

// Hands on a binary message from the client that `start` describes. On the
// rpc endpoint, while a trigger is pending for the room, a message from slot
// "a" is the trigger's answer and one from slot "b" is dropped; otherwise it
// goes to the peer's queue. An undeliverable message is dropped too; whether
// the connection then ends is the caller's rule (PumpLimits).
Routed route_message(const SocketPumpStart& start, boost::beast::flat_buffer payload);

} // namespace relay::ws
