#pragma once

#include "relay/registry/pending_triggers.hpp"
#include "relay/registry/room_table.hpp"
#include "relay/settings.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace relay::ws {

// What admission hands to the pump of a connection whose switch succeeded.
struct SocketPumpStart {
    registry::EndpointKind kind;
    std::shared_ptr<registry::RoomTable> table;
    std::string room;
    std::size_t slot_index;
    std::uint64_t serial;
    registry::OutboundReceiver queue;
    std::shared_ptr<registry::PendingTriggerTable> triggers; // rpc endpoint only
};

// Completes the WebSocket opening handshake on a socket whose request was
// admitted, then runs the pump; if the handshake fails, releases the slot.
// `key` is the client's Sec-WebSocket-Key; `pending` holds bytes the client
// sent after its request.
boost::asio::awaitable<void> accept_and_pump(boost::asio::ip::tcp::socket socket, std::string key,
                                             std::string pending, SocketPumpStart start,
                                             Settings settings);

} // namespace relay::ws
