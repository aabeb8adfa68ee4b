#pragma once

#include "relay/http/message.hpp"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>

namespace relay::transport {

// The answer as a Beast message: the response's headers in order, then
// Content-Length (the HEAD length when set) and Connection as `keep_alive`
// and the version require. Writes every answer the fast path below does not.
boost::beast::http::response<boost::beast::http::string_body>
to_beast_response(http::Response response, http::HttpVersion version, bool keep_alive);

// The same answer's head (status line, headers and the blank line; the body
// follows it unchanged), written straight into `out`, exactly as Beast's
// serializer writes to_beast_response()'s message, for the common answers:
// not 1xx, 204 or 304, and with no Content-Length, Transfer-Encoding or
// Connection header of the handler's own. Returns false, leaving `out` as it
// was, for any other answer. Written by hand because the serializer's
// machinery costs more than the answer to a health check itself.
bool format_response_head(const http::Response& response, http::HttpVersion version,
                          bool keep_alive, std::string& out);

} // namespace relay::transport
