#pragma once

#include "relay/cli/socket_address.hpp"
#include "relay/limits.hpp"
#include "relay/router/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <vector>

namespace relay::transport {

// The listening socket: the address's family, non-blocking, close-on-exec,
// SO_REUSEADDR, bound, backlog LISTEN_BACKLOG, and no other option.
// Throws std::system_error carrying the failed call's errno.
boost::asio::ip::tcp::acceptor open_listener(boost::asio::io_context& context,
                                             const cli::SocketAddress& address);

// Accepts forever; each connection runs as a task on one of `workers`, which
// must each be run by a single thread, placed by runtime::place_connection
// with `slack` (the accepting worker is the acceptor's own). Connection-level
// accept errors are skipped at once; any other (descriptors or memory
// exhausted) pauses accepting for ACCEPT_ERROR_PAUSE.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor acceptor,
                                         const router::Router& router,
                                         std::vector<boost::asio::io_context*> workers,
                                         std::size_t slack = PLACEMENT_SLACK);

} // namespace relay::transport
