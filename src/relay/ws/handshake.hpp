#pragma once

#include "relay/runtime/asio_aliases.hpp"
#include "relay/settings.hpp"
#include "relay/ws/pump_start.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace relay::ws {

// Completes the WebSocket opening handshake on a socket whose request was
// admitted, then runs the pump; if the handshake fails, releases the slot.
// `key` is the client's Sec-WebSocket-Key; `pending` holds bytes the client
// sent after its request.
asio::awaitable<void> accept_and_pump(tcp::socket socket, std::string key, std::string pending,
                                      SocketPumpStart start, Settings settings);

} // namespace relay::ws
