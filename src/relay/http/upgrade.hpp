#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace relay::http {

// A connection take-over arranged by a handler. The HTTP/1.1 session calls
// take_over() with the socket instead of writing an answer; if it never does
// (the connection failed first), the implementation's destructor must undo
// whatever the handler arranged.
class Upgrade {
public:
    virtual ~Upgrade() = default;
    // `pending` holds bytes the client already sent after the request.
    virtual void take_over(boost::asio::ip::tcp::socket socket, std::string pending) = 0;
};

} // namespace relay::http
