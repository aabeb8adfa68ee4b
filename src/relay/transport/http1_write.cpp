#include "relay/transport/http1_write.hpp"

#include "relay/limits.hpp"
#include "relay/transport/http1_response.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <cerrno>
#include <memory>
#include <sys/socket.h>

namespace relay::transport {

namespace {

// Reads and drops the socket's input until it ends, fails, passes
// HTTP1_DRAIN_LIMIT bytes or DRAIN_TIME_LIMIT passes.
asio::awaitable<void> drain(tcp::socket& socket) {
    // The deadline cancels the read from a timer handler rather than racing it
    // in a parallel group, whose cancellation is not safe on this Asio version.
    auto active = std::make_shared<bool>(true);
    asio::steady_timer deadline(socket.get_executor(), DRAIN_TIME_LIMIT);
    deadline.async_wait([active, &socket](boost::system::error_code ec) {
        if (!ec && *active) {
            boost::system::error_code ignored;
            socket.cancel(ignored);
        }
    });
    std::array<char, HTTP1_DRAIN_CHUNK> sink{};
    for (std::size_t drained = 0; drained < HTTP1_DRAIN_LIMIT;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), AS_TUPLE);
        if (ec) {
            break;
        }
        drained += n;
    }
    *active = false;
    deadline.cancel();
}

} // namespace

asio::awaitable<bool> write_response(tcp::socket& socket, http::Response response,
                                     http::HttpVersion version, bool keep_alive, std::string& out) {
    if (format_response_head(response, version, keep_alive, out)) {
        if (response.body.size() <= HTTP1_SMALL_BODY) {
            // One buffer, one send: a small body costs less copied than gathered.
            out.append(response.body);
            // Most answers fit the socket's send buffer: sent at once, with no
            // operation to queue and complete (a send that must not wait,
            // so the socket's own mode is left alone); what does not fit is
            // written as usual.
            std::size_t sent = 0;
            const auto result =
                ::send(socket.native_handle(), out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (result < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                co_return false;
            }
            if (result > 0) {
                sent = static_cast<std::size_t>(result);
            }
            if (sent == out.size()) {
                co_return true;
            }
            auto [failed, n] =
                co_await asio::async_write(socket, asio::buffer(out) + sent, AS_TUPLE);
            co_return !failed;
        }
        // One gather write: the head, then the body where it is (not copied).
        const std::array<asio::const_buffer, 2> parts{asio::buffer(out),
                                                      asio::buffer(response.body)};
        auto [ec, n] = co_await asio::async_write(socket, parts, AS_TUPLE);
        co_return !ec;
    }
    auto message = to_beast_response(std::move(response), version, keep_alive);
    auto [ec, n] = co_await bhttp::async_write(socket, message, AS_TUPLE);
    co_return !ec;
}

asio::awaitable<void> close_unread(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_await drain(socket);
}

} // namespace relay::transport
