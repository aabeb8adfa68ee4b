#pragma once

// The short names the client library's asynchronous code uses for the
// networking libraries, and the completion token of its awaited operations:
// errors come back as values (`auto [ec, n] = co_await op(..., AS_TUPLE);`),
// never as exceptions. Cheap to include: Beast's namespaces are only declared
// here, so a file still includes the headers it uses. (The relay has its own
// copy in runtime/: the installed library cannot depend on the relay's tree.)

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace boost::beast::http {}
namespace boost::beast::websocket {}

namespace relay::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

inline constexpr auto AS_TUPLE = asio::as_tuple(asio::use_awaitable);

} // namespace relay::client
