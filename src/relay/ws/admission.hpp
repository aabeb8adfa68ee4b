#pragma once

#include "relay/http/message.hpp"
#include "relay/registry/pending_triggers.hpp"
#include "relay/registry/room_table.hpp"
#include "relay/settings.hpp"
#include "relay/ws/pump_start.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace relay::ws {

// The handshake checks that run before anything of the registry is touched,
// in order; the first failing one gives the refusal.
std::optional<http::Response> check_handshake(const http::Request& request);

// Admits one WebSocket request: the handshake checks, the room and slot
// rules, a serial, the connection's queue and the claim. Answers a refusal, or
// a 101 whose take-over starts the socket pump (and whose failure releases
// the slot). `triggers` is set on the rpc endpoint only.
boost::asio::awaitable<http::Response>
admit_connection(std::shared_ptr<registry::RoomTable> table, registry::EndpointKind kind,
                 std::string room, std::string slot, const http::Request& request,
                 std::shared_ptr<registry::PendingTriggerTable> triggers, Settings settings);

} // namespace relay::ws
