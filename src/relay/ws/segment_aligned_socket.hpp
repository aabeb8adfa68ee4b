#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <cstddef>
#include <utility>

namespace relay::ws {

// The TCP socket under a relayed WebSocket stream, with one difference in how
// a message goes out. The stream hands the socket a large message at most
// 64 KiB at a time, and a piece that is not a whole number of segments ends
// in a short segment in the middle of the message. The relay's sockets keep
// Nagle's algorithm, which holds a short segment back while an earlier short
// one is unacknowledged: the message's own last segment would then wait for
// the receiver's acknowledgement, a round trip between the hosts' stacks (and
// up to a delayed acknowledgement's time). When asked, every write of a
// message but its last is cut to whole segments, so the message's only short
// segment is its end. The bytes on the wire are the same; only where the
// writes end differs, and a message that fits in one write is not split.
class SegmentAlignedSocket {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;
    using next_layer_type = boost::asio::ip::tcp::socket;

    explicit SegmentAlignedSocket(boost::asio::ip::tcp::socket socket)
        : socket_(std::move(socket)) {}

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    next_layer_type& next_layer() noexcept { return socket_; }
    const next_layer_type& next_layer() const noexcept { return socket_; }

    // The next writes carry a message of `size` bytes, frame header included;
    // `segment` is the connection's maximum segment size (0: write as given).
    void align_message(std::size_t segment, std::size_t size) noexcept {
        segment_ = segment;
        left_ = size;
    }

    template <class MutableBufferSequence, class ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        return socket_.async_read_some(buffers, std::forward<ReadToken>(token));
    }

    template <class ConstBufferSequence, class WriteToken>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
        auto size = boost::asio::buffer_size(buffers);
        if (segment_ != 0) {
            if (size < left_ && size > segment_) {
                size -= size % segment_;
            }
            // Counted as asked: a write the kernel cuts short makes the
            // count run out early, and the rest goes out as given.
            left_ -= std::min(left_, size);
            if (left_ == 0) {
                segment_ = 0;
            }
        }
        return socket_.async_write_some(boost::beast::buffers_prefix(size, buffers),
                                        std::forward<WriteToken>(token));
    }

private:
    boost::asio::ip::tcp::socket socket_;
    std::size_t segment_ = 0; // 0 while no message is being aligned
    std::size_t left_ = 0;    // the message's bytes not yet asked for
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
