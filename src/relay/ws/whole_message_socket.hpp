#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <array>
#include <cstddef>
#include <functional>
#include <iterator>
#include <string>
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

    // While on, writes are reported complete without being sent: the stream's
    // own handshake answer is replaced by the relay's, written before.
    void discard_writes(bool on) noexcept { discard_ = on; }

    // The stream answers a protocol error from its client with a Close frame;
    // the relay ends such a connection without one. A Close frame goes out
    // only as the echo of the client's own Close, allowed by this call.
    void allow_close() noexcept { close_allowed_ = true; }

    // Told when a control frame that the stream writes by itself (a Pong, the
    // echo of a Close) starts and finishes going out, so that the write can be
    // held to a time limit like every other.
    // Until a watcher is set, every write goes out as handed (the two rules
    // above need the stream's framing: only its own control frames lie
    // outside a relayed message's payload).
    void on_control_write(std::function<void(bool started)> watcher) {
        control_watcher_ = std::move(watcher);
    }

    // Bytes the client sent before the stream took the connection over (its
    // first frames, written together with the handshake): reads yield them
    // before anything from the socket. The stream's own read buffer is too
    // small to be handed them at once.
    void preload(std::string bytes) {
        preloaded_ = std::move(bytes);
        preloaded_offset_ = 0;
    }

    template <class MutableBufferSequence, class ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        if (preloaded_offset_ < preloaded_.size()) {
            return read_preloaded(buffers, std::forward<ReadToken>(token));
        }
        return socket_.async_read_some(buffers, std::forward<ReadToken>(token));
    }

    template <class ConstBufferSequence, class WriteToken>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
        // Everything but a relayed message's own writes is a control frame
        // the stream writes by itself (checked by address: the stream may
        // write a Pong after a message's last write, before the payload is
        // cleared).
        const bool control = control_watcher_ && !touches_payload(buffers);
        if (discard_ || (control && control_remaining_ == 0 && starts_close_frame(buffers) &&
                         !close_allowed_)) {
            return complete_unsent(boost::asio::buffer_size(buffers),
                                   std::forward<WriteToken>(token));
        }
        if (control) {
            return write_control(buffers, std::forward<WriteToken>(token));
        }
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
    static constexpr unsigned char CLOSE_OPCODE = 0x8;

    template <class ConstBufferSequence>
    bool touches_payload(const ConstBufferSequence& buffers) const {
        const auto* first = static_cast<const char*>(payload_.data());
        const auto* last = first + payload_.size();
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::const_buffer piece(*it);
            const auto* data = static_cast<const char*>(piece.data());
            if (piece.size() != 0 && std::less_equal<>()(first, data) &&
                std::less<>()(data, last)) {
                return true;
            }
        }
        return false;
    }

    template <class ConstBufferSequence>
    static bool starts_close_frame(const ConstBufferSequence& buffers) {
        unsigned char first = 0;
        if (boost::asio::buffer_copy(boost::asio::buffer(&first, 1), buffers) == 0) {
            return false;
        }
        return (first & 0x0F) == CLOSE_OPCODE;
    }

    template <class MutableBufferSequence, class ReadToken>
    auto read_preloaded(const MutableBufferSequence& buffers, ReadToken&& token) {
        auto n = boost::asio::buffer_copy(
            buffers, boost::asio::buffer(preloaded_.data() + preloaded_offset_,
                                         preloaded_.size() - preloaded_offset_));
        preloaded_offset_ += n;
        if (preloaded_offset_ == preloaded_.size()) {
            std::string().swap(preloaded_);
            preloaded_offset_ = 0;
        }
        return complete_unsent(n, std::forward<ReadToken>(token));
    }

    // Completes an operation as if `size` bytes had been moved.
    template <class WriteToken> auto complete_unsent(std::size_t size, WriteToken&& token) {
        return boost::asio::async_initiate<WriteToken,
                                           void(boost::system::error_code, std::size_t)>(
            [this, size](auto handler) {
                auto executor =
                    boost::asio::get_associated_executor(handler, socket_.get_executor());
                boost::asio::post(executor, [handler = std::move(handler), size]() mutable {
                    std::move(handler)(boost::system::error_code{}, size);
                });
            },
            token);
    }

    // A control frame (at most 127 bytes, so it goes out in one or two
    // writes): the watcher is told when it starts and when it is done.
    template <class ConstBufferSequence, class WriteToken>
    auto write_control(const ConstBufferSequence& buffers, WriteToken&& token) {
        if (control_remaining_ == 0) {
            std::array<unsigned char, 2> head{};
            boost::asio::buffer_copy(boost::asio::buffer(head), buffers);
            control_remaining_ = 2 + (head[1] & 0x7F);
            control_watcher_(true);
        }
        return boost::asio::async_initiate<WriteToken,
                                           void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBufferSequence& data) {
                auto executor =
                    boost::asio::get_associated_executor(handler, socket_.get_executor());
                socket_.async_write_some(
                    data, boost::asio::bind_executor(
                              executor, [this, handler = std::move(handler)](
                                            boost::system::error_code ec, std::size_t n) mutable {
                                  control_remaining_ =
                                      ec || n >= control_remaining_ ? 0 : control_remaining_ - n;
                                  if (control_remaining_ == 0) {
                                      control_watcher_(false);
                                  }
                                  std::move(handler)(ec, n);
                              }));
            },
            token, buffers);
    }

    boost::asio::ip::tcp::socket socket_;
    std::string preloaded_;
    std::size_t preloaded_offset_ = 0;
    boost::asio::const_buffer payload_;
    bool discard_ = false;
    bool close_allowed_ = false;
    std::size_t control_remaining_ = 0;
    std::function<void(bool)> control_watcher_;
};

// The WebSocket stream's closing of the connection does nothing here: the
// stream's own teardown would wait for the client to close its side first,
// without a time limit, and closing the socket here would let the client see
// the end before its slot is free (the stream tears down before its read
// reports the error that ends the pump). The stream's read or handshake then
// fails, and its owner releases the slot and closes the socket, in that order.
inline void teardown(boost::beast::role_type, WholeMessageSocket&, boost::system::error_code& ec) {
    ec = {};
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type, WholeMessageSocket& stream,
                    TeardownHandler&& handler) {
    auto executor = boost::asio::get_associated_executor(handler, stream.get_executor());
    boost::asio::post(executor, [handler = std::forward<TeardownHandler>(handler)]() mutable {
        std::move(handler)(boost::system::error_code{});
    });
}

} // namespace relay::ws
