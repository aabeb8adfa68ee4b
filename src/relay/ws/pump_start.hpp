#pragma once

#include "relay/registry/outbound_queue.hpp"
#include "relay/registry/pending_triggers.hpp"
#include "relay/registry/room_id.hpp"
#include "relay/registry/room_table.hpp"

#include <cstddef>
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

} // namespace relay::ws
