#pragma once

// The short names the relay's asynchronous code uses for the networking
// libraries, and the completion token of its awaited operations: errors come
// back as values (`auto [ec, n] = co_await op(..., AS_TUPLE);`), never as
// exceptions. Cheap to include: Beast's namespaces and the TCP protocol class
// are only declared here, so a file still includes the headers it uses.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace boost::asio::ip {
class tcp;
} // namespace boost::asio::ip

namespace boost::beast::http {}
namespace boost::beast::websocket {}

namespace relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
// Not `http`: relay::http is the relay's own transport-neutral request and response.
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

inline constexpr auto AS_TUPLE = asio::as_tuple(asio::use_awaitable);

} // namespace relay
