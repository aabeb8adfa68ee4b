#pragma once

#include "relay/router/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace relay::transport {

// Serves HTTP/1.x requests on `socket` (keep-alive, pipelining, upgrades);
// `buffer` holds bytes already read from it.
boost::asio::awaitable<void> run_http1(boost::asio::ip::tcp::socket socket,
                                       boost::beast::flat_buffer buffer,
                                       const router::Router& router);

} // namespace relay::transport
