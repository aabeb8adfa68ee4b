#pragma once

#include "relay/cli/socket_address.hpp"

#include <boost/asio/io_context.hpp>

#include <string>
#include <system_error>
#include <vector>

namespace relay {

// Binds `listen`, writes the ready line, builds the state and the routes and
// serves until the process ends: the accept loop on the first of `workers`
// (the runtime's contexts, one thread each), connections spread over all.
// Returns only when binding fails, with the system's error.
std::error_code serve(const std::vector<boost::asio::io_context*>& workers,
                      const cli::SocketAddress& listen);

// "Error: <system message> (os error N)", the report of a failed serve.
std::string describe_serve_error(const std::error_code& error);

} // namespace relay
