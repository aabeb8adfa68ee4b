#pragma once

#include "relay/http/message.hpp"
#include "relay/router/router.hpp"
#include "relay/runtime/asio_aliases.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <optional>

namespace relay::transport {

struct Watched {
    std::optional<http::Response> response; // none when the caller has gone
    bool input_ended = false;               // the caller half-closed: answer, then end
};

// Runs the request's handler, which may wait, watching the socket meanwhile
// so that a caller who closes or resets the connection is seen at once (the
// request is then abandoned: see http::Abandonment). Bytes that arrive
// meanwhile (a pipelined next request) are kept, up to HTTP1_HEADER_LIMIT,
// and appended to `buffer` afterwards. An end of input that is only reported
// once the handler has answered (the read saw it before it could be
// cancelled) abandons nothing: a caller that half-closes after its request
// still gets an answer that was decided without waiting, and then the
// connection ends (the socket, once it has reported its end, is not read
// again: the reactor would wait for a readiness that never comes).
asio::awaitable<Watched> dispatch_watched(const router::Router& router, http::Request& request,
                                          tcp::socket& socket, beast::flat_buffer& buffer);

} // namespace relay::transport
