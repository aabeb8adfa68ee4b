#include "support/test_server.hpp"

#include "relay/cli/socket_address.hpp"
#include "relay/endpoints/routes.hpp"
#include "relay/transport/listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace relay::testing {

TestServer::TestServer(const Settings& settings)
    : router_(std::make_unique<router::Router>(endpoints::build_router(state_, settings))) {
    auto address = cli::parse_socket_address("127.0.0.1:0");
    auto acceptor = transport::open_listener(context_, *address);
    port_ = acceptor.local_endpoint().port();
    boost::asio::co_spawn(context_, transport::accept_loop(std::move(acceptor), *router_),
                          boost::asio::detached);
    for (int i = 0; i < 2; ++i) {
        workers_.emplace_back([this] { context_.run(); });
    }
}

TestServer::~TestServer() {
    context_.stop();
    for (auto& worker : workers_) {
        worker.join();
    }
}

} // namespace relay::testing
