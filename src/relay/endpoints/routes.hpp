#pragma once

#include "relay/registry/relay_state.hpp"
#include "relay/router/router.hpp"

namespace relay::endpoints {

// The relay's route table, every handler bound to `state`.
router::Router build_router(const registry::RelayState& state);

} // namespace relay::endpoints
