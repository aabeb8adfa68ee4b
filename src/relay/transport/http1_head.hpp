#pragma once

#include "relay/http/message.hpp"
#include "relay/limits.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace relay::transport {

struct CommonHead {
    http::Request request; // method, version, target, headers (names lower case), upgradable
    // From every Connection line: a close in any of them ends the connection
    // (Beast's message::keep_alive() reads the first line only).
    bool keep_alive = true;
    std::size_t length = 0; // bytes of the head, the blank line included
};

// Reads the common form of a request head without a body at the start of
// `input`, giving the same request Beast's parser gives for it: a request
// line of a token, a target of visible ASCII and HTTP/1.0 or HTTP/1.1, each
// separated by one space and ended by CRLF; header lines of a token, a colon
// and a value of visible ASCII, spaces and tabs, trimmed of spaces and tabs
// at both ends, each ended by CRLF; then CRLF. A head with a Content-Length,
// Transfer-Encoding or Proxy-Connection header, an unusual Connection list,
// any other byte, a folded line, a bare LF, or longer than COMMON_HEAD_LIMIT
// is left alone, as is a head not yet complete: the answer is then none, and
// Beast's parser reads the request (and refuses a malformed one).
//
// Written by hand because constructing and running Beast's parser, its
// header container and its composed read costs more than answering a
// health check; the differential test and fuzz target hold it to Beast's.
std::optional<CommonHead> read_common_head(std::string_view input);

} // namespace relay::transport
