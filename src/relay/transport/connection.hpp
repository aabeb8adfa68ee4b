#pragma once

#include "relay/router/router.hpp"
#include "relay/runtime/connection_count.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string_view>

namespace relay::transport {

inline constexpr std::string_view H2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum class Protocol { Undecided, Http1, Http2 };

// Decides from the first bytes of a connection: the full HTTP/2 client preface
// means HTTP/2, any mismatch means HTTP/1.x, a matching prefix needs more bytes.
Protocol detect_protocol(std::string_view first_bytes);

// Serves one accepted connection until it ends, on the socket's executor,
// which must be run by one thread. `counted` counts the connection on its
// worker until then (a WebSocket's pump counts it on its own from there).
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              const router::Router& router,
                                              runtime::ConnectionCount::Counted counted = {});

} // namespace relay::transport
