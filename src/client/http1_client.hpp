#pragma once

// One HTTP/1.1 request on a fresh connection (TCP or TLS), with a time limit
// for the whole exchange. The answer is read while the body is still being
// sent, so an early refusal (413 before the body is read) is seen too.

#include <boost/asio/awaitable.hpp>

#include "client/http_types.hpp"
#include "client/stream.hpp"

namespace relay::client {

asio::awaitable<HttpResponse> http1_request(const Connector& connector, HttpRequest request,
                                            Clock::duration limit);

} // namespace relay::client
