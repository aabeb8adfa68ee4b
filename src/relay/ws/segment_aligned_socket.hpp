#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstddef>
#include <utility>

namespace relay::ws {

// The TCP socket under a relayed WebSocket stream, with one difference in how
// a message goes out. The relay's sockets keep Nagle's algorithm, which holds
// back a segment shorter than the maximum while earlier data is unacknowledged.
// A message of several segments written in one go ends in such a short
// segment, which then waits for the receiver's acknowledgement of the full
// ones before it, a round trip between the hosts' stacks. When asked,
// the first write of a message instead sends only its odd remainder (header
// included): that short segment leaves at once on an idle connection, and what
// follows is a whole number of full segments, which Nagle never holds back.
// The bytes on the wire are the same; only the first write is shorter.
class SegmentAlignedSocket {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;
    using next_layer_type = boost::asio::ip::tcp::socket;

    explicit SegmentAlignedSocket(boost::asio::ip::tcp::socket socket)
        : socket_(std::move(socket)) {}

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    next_layer_type& next_layer() noexcept { return socket_; }
    const next_layer_type& next_layer() const noexcept { return socket_; }

    // The next write is a message's start; `segment` is the connection's
    // maximum segment size (0: write as given).
    void align_next_write(std::size_t segment) noexcept { segment_ = segment; }

    template <class MutableBufferSequence, class ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        return socket_.async_read_some(buffers, std::forward<ReadToken>(token));
    }

    template <class ConstBufferSequence, class WriteToken>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
        auto size = boost::asio::buffer_size(buffers);
        if (segment_ != 0 && size > segment_ && size % segment_ != 0) {
            size %= segment_;
        }
        segment_ = 0;
        return socket_.async_write_some(boost::beast::buffers_prefix(size, buffers),
                                        std::forward<WriteToken>(token));
    }

private:
    boost::asio::ip::tcp::socket socket_;
    std::size_t segment_ = 0;
};

// The WebSocket stream's closing of the connection, done on the socket.
inline void teardown(boost::beast::role_type role, SegmentAlignedSocket& stream,
                     boost::system::error_code& ec) {
    boost::beast::websocket::teardown(role, stream.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, SegmentAlignedSocket& stream,
                    TeardownHandler&& handler) {
    boost::beast::websocket::async_teardown(role, stream.next_layer(),
                                            std::forward<TeardownHandler>(handler));
}

} // namespace relay::ws
