#pragma once

#include "relay/registry/relay_state.hpp"
#include "relay/router/router.hpp"
#include "relay/settings.hpp"

namespace relay::endpoints {

// The relay's route table, every handler bound to `state`; `settings` carries
// the time and rate limits (the built-in constants unless a test shortens them).
router::Router build_router(const registry::RelayState& state, const Settings& settings = {});

} // namespace relay::endpoints
