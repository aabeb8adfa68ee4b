#include "relay/endpoints/routes.hpp"

#include "relay/endpoints/health.hpp"
#include "relay/trigger/trigger_endpoint.hpp"
#include "relay/ws/admission.hpp"

namespace relay::endpoints {

using router::RouteMethod;

router::Router build_router(const registry::RelayState& state, const Settings& settings) {
    router::Router table;
    table.add("/health", RouteMethod::Get,
              router::ImmediateHandler(
                  [](const http::Request&, std::vector<std::string>) { return health(); }));
    table.add("/v1/channel/{room}/{slot}", RouteMethod::Get,
              [state, settings](const http::Request& request, std::vector<std::string> params) {
                  return ws::admit_connection(state.channel_rooms, registry::EndpointKind::Channel,
                                              std::move(params[0]), std::move(params[1]), request,
                                              nullptr, settings);
              });
    table.add("/v1/rpc/{room}/{slot}", RouteMethod::Get,
              [state, settings](const http::Request& request, std::vector<std::string> params) {
                  return ws::admit_connection(state.rpc_rooms, registry::EndpointKind::Rpc,
                                              std::move(params[0]), std::move(params[1]), request,
                                              state.pending_triggers, settings);
              });
    table.add(
        "/v1/persona/{room}/{vault}/{persona}/automation/trigger", RouteMethod::Post,
        [state, settings](const http::Request& request, std::vector<std::string> params) {
            return trigger::handle_trigger(state, std::move(params[0]), std::move(params[1]),
                                           std::move(params[2]), request, settings);
        },
        /*may_wait=*/true, trigger::make_body_reader);
    return table;
}

} // namespace relay::endpoints
