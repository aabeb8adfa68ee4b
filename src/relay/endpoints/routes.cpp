#include "relay/endpoints/routes.hpp"

#include "relay/endpoints/health.hpp"

namespace relay::endpoints {

using router::RouteMethod;

namespace {
boost::asio::awaitable<http::Response> health_handler(const http::Request&,
                                                      std::vector<std::string>) {
    co_return health();
}

boost::asio::awaitable<http::Response> unavailable(const http::Request&,
                                                   std::vector<std::string>) {
    co_return http::empty_response(503);
}

boost::asio::awaitable<http::Response> trigger_handler(const http::Request& request,
                                                       std::vector<std::string>) {
    if (auto refusal = http::body_refusal(request)) {
        co_return std::move(*refusal);
    }
    co_return http::empty_response(503);
}
} // namespace

router::Router build_router(const registry::RelayState& state) {
    (void)state;
    router::Router table;
    table.add("/health", RouteMethod::Get, health_handler);
    table.add("/v1/channel/{room}/{slot}", RouteMethod::Get, unavailable);
    table.add("/v1/rpc/{room}/{slot}", RouteMethod::Get, unavailable);
    table.add("/v1/persona/{room}/{vault}/{persona}/automation/trigger", RouteMethod::Post,
              trigger_handler);
    return table;
}

} // namespace relay::endpoints
