#pragma once

#include "relay/cli/socket_address.hpp"

#include <boost/asio/io_context.hpp>

#include <system_error>

namespace relay {

// Binds `listen`, writes the ready line, builds the state and the routes and
// serves on `context` (run by the runtime's workers) until the process ends.
// Returns only when binding fails, with the system's error.
std::error_code serve(boost::asio::io_context& context, const cli::SocketAddress& listen);

// "Error: <system message> (os error N)", the report of a failed serve.
std::string describe_serve_error(const std::error_code& error);

} // namespace relay
