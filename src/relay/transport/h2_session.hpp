#pragma once

#include "relay/router/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace relay::transport {

// Serves cleartext HTTP/2 (prior knowledge) on `socket`; `buffer` holds the
// bytes already read, starting with the client preface.
boost::asio::awaitable<void> run_h2(boost::asio::ip::tcp::socket socket,
                                    boost::beast::flat_buffer buffer, const router::Router& router);

} // namespace relay::transport
