#include "relay/registry/relay_state.hpp"

namespace relay::registry {

RelayState RelayState::create() {
    RelayState state;
    state.channel_rooms = std::make_shared<RoomTable>();
    state.rpc_rooms = std::make_shared<RoomTable>();
    state.pending_triggers = std::make_shared<PendingTriggerTable>();
    return state;
}

} // namespace relay::registry
