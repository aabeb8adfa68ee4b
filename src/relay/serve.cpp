#include "relay/serve.hpp"

#include "relay/endpoints/routes.hpp"
#include "relay/limits.hpp"
#include "relay/transport/listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdio>
#include <memory>

namespace relay {

std::error_code serve(const std::vector<boost::asio::io_context*>& workers,
                      const cli::SocketAddress& listen) {
    auto& context = *workers.front();
    boost::asio::ip::tcp::acceptor acceptor(context);
    try {
        acceptor = transport::open_listener(context, listen);
    } catch (const std::system_error& error) {
        return error.code();
    }

    std::fwrite(READY_LINE.data(), 1, READY_LINE.size(), stderr);
    std::fflush(stderr);

    auto state = registry::RelayState::create();
    // Lives for the rest of the process: every connection borrows it.
    static const router::Router router = endpoints::build_router(state);

    boost::asio::co_spawn(context, transport::accept_loop(std::move(acceptor), router, workers),
                          boost::asio::detached);
    return {};
}

std::string describe_serve_error(const std::error_code& error) {
    return "Error: " + error.message() + " (os error " + std::to_string(error.value()) + ")\n";
}

} // namespace relay
