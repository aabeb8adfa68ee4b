#pragma once

// Reading a request through Beast's parser: the heads the hand-written
// reader (http1_head.hpp) leaves to it, their checks, and the body.

#include "relay/http/message.hpp"
#include "relay/runtime/asio_aliases.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace relay::transport {

// Requests are parsed with a body type that hands over each piece of the
// body into a buffer of the session's: nothing of a body is stored by Beast.
using Parser = bhttp::request_parser<bhttp::buffer_body>;

// Whether `ec` is the parser's own (a malformed or refused request) rather
// than the connection's.
bool is_http_error(const boost::system::error_code& ec);

// The neutral request of a parsed head (header names lower case).
http::Request to_request(const Parser::value_type& message);

// Whether the connection persists after the answer. The Connection lines are
// one list, so a close in any of them ends it (Beast's keep_alive() reads only
// the first line); HTTP/1.0 persists only when asked to.
bool keeps_alive(const Parser::value_type& message);

// Whether the request's body can be delimited: a Transfer-Encoding must end
// in chunked and may only come with HTTP/1.1.
bool framing_is_sound(const Parser& parser);

// Whether a chunked body also carries a coding this server cannot undo
// (`gzip, chunked`): its content would reach the route still encoded.
bool has_unknown_coding(const Parser& parser);

struct BodyOutcome {
    bool connection_usable = true; // false: nothing more can be read or answered
    bool body_unread = false;      // the connection cannot carry another request
};

// Reads the body (of a request whose parser is not done) under BODY_LIMIT,
// handing each piece to the request's body reader (or dropping it). A declared
// length over the limit is refused without reading it, so the caller gets its
// answer at once.
asio::awaitable<BodyOutcome> read_request_body(tcp::socket& socket, beast::flat_buffer& buffer,
                                               Parser& parser, http::Request& request);

} // namespace relay::transport
