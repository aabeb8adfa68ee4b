#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstddef>
#include <functional>
#include <iterator>
#include <utility>

namespace relay::ws {

// The TCP socket under a relayed WebSocket stream, with one difference in how
// a large message goes out. The stream writes a message (frame header, then
// payload) through the composed write of the networking library, which hands
// the socket at most 64 KiB at a time: a 32 MiB message took 512 system
// calls to send, each followed by a round of the scheduler. When told the
// payload of the message being written, this socket extends every write that
// ends inside that payload to the payload's end, so the kernel takes the
// rest of the message in one call, as much of it as fits.
//
// A write may then report more bytes than it was handed. The composed write
// consumes what is reported from the whole message and asks only for what
// is left, so the bytes on the wire are the message's, in order. The stream
// holds its write lock from the message's first write to its last, so no
// control frame comes between; one it sends after the message, before the
// pump clears the payload, lies outside the payload and goes out as handed.
class WholeMessageSocket {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;
    using next_layer_type = boost::asio::ip::tcp::socket;

    explicit WholeMessageSocket(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    next_layer_type& next_layer() noexcept { return socket_; }
    const next_layer_type& next_layer() const noexcept { return socket_; }

    // The payload of the message being written; an empty buffer ends it.
    void send_whole(boost::asio::const_buffer payload) noexcept { payload_ = payload; }

    template <class MutableBufferSequence, class ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        return socket_.async_read_some(buffers, std::forward<ReadToken>(token));
    }

    template <class ConstBufferSequence, class WriteToken>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
        const char* end = nullptr;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::const_buffer piece(*it);
            if (piece.size() != 0) {
                end = static_cast<const char*>(piece.data()) + piece.size();
            }
        }
        const auto* first = static_cast<const char*>(payload_.data());
        const auto* last = first + payload_.size();
        // Only a write whose last byte lies inside the payload (not at its
        // end) is extended: what follows it in the message is the rest of the
        // payload, a single contiguous buffer.
        std::size_t rest = 0;
        if (end != nullptr && std::less_equal<>()(first, end) && std::less<>()(end, last)) {
            rest = static_cast<std::size_t>(last - end);
        }
        return socket_.async_write_some(
            boost::beast::buffers_cat(buffers, boost::asio::const_buffer(end, rest)),
            std::forward<WriteToken>(token));
    }

private:
    boost::asio::ip::tcp::socket socket_;
    boost::asio::const_buffer payload_;
};

// The WebSocket stream's closing of the connection, done on the socket.
inline void teardown(boost::beast::role_type role, WholeMessageSocket& stream,
                     boost::system::error_code& ec) {
    boost::beast::websocket::teardown(role, stream.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, WholeMessageSocket& stream,
                    TeardownHandler&& handler) {
    boost::beast::websocket::async_teardown(role, stream.next_layer(),
                                            std::forward<TeardownHandler>(handler));
}

} // namespace relay::ws
