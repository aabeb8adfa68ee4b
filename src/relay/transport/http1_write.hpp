#pragma once

#include "relay/http/message.hpp"
#include "relay/runtime/asio_aliases.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace relay::transport {

// Writes the answer on an HTTP/1.x connection; false when the connection
// failed. `out` is the session's buffer for answer heads, reused from answer
// to answer.
asio::awaitable<bool> write_response(tcp::socket& socket, http::Response response,
                                     http::HttpVersion version, bool keep_alive, std::string& out);

// Ends a connection whose request was answered before its input was read
// whole: shuts down its sending side, then reads and drops what the client
// still sends, for at most DRAIN_TIME_LIMIT and HTTP1_DRAIN_LIMIT bytes.
// Closing a socket with unread input makes the kernel send a reset, which can
// destroy the answer just written before the client reads it.
asio::awaitable<void> close_unread(tcp::socket& socket);

} // namespace relay::transport
