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
    auto acceptor = transport::open_listener(runtime_.context(), *address);
    port_ = acceptor.local_endpoint().port();
    // Slack 0: connections alternate between the two workers, so that the
    // tests' few connections run on both threads and meet across them.
    boost::asio::co_spawn(
        runtime_.context(),
        transport::accept_loop(std::move(acceptor), *router_, runtime_.contexts(), 0),
        boost::asio::detached);
}

// The workers stop before the router and the state they use are destroyed;
// their contexts (and the work still pending there) go last.
TestServer::~TestServer() {
    runtime_.stop();
    runtime_.join();
}

} // namespace relay::testing
