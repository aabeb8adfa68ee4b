#pragma once

#include "relay/registry/relay_state.hpp"
#include "relay/router/router.hpp"
#include "relay/settings.hpp"
#include "relay/ws/placement.hpp"

namespace relay::endpoints {

// The relay's route table, every handler bound to `state`; `settings` carries
// the time and rate limits (the built-in constants unless a test shortens them);
// `placement` names the workers a room's WebSocket connections move to.
router::Router build_router(const registry::RelayState& state, const Settings& settings = {},
                            const ws::RoomPlacement& placement = {});

} // namespace relay::endpoints
