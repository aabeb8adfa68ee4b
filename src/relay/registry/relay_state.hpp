#pragma once

#include "relay/registry/pending_triggers.hpp"
#include "relay/registry/room_table.hpp"

#include <memory>

namespace relay::registry {

// The state every handler shares; copies are cheap and refer to the same tables.
struct RelayState {
    std::shared_ptr<RoomTable> channel_rooms;
    std::shared_ptr<RoomTable> rpc_rooms;
    std::shared_ptr<PendingTriggerTable> pending_triggers;

    static RelayState create();

    RoomTable& rooms_of(EndpointKind kind) const {
        return kind == EndpointKind::Channel ? *channel_rooms : *rpc_rooms;
    }
};

} // namespace relay::registry
