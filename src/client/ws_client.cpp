/*
 * Runs a WebSocket client on top of a Stream, turning Beast's error codes into texts and message
 * kinds. open() gets a connected Stream from the Connector, performs the upgrade and gives out a
 * client only if that succeeds. Each later step arms the Stream's deadline, awaits one Beast
 * operation and disarms it again. Failed reads and writes are recorded in `ended` and `reset`,
 * which is_open() and was_reset() report afterwards.
 */
#include "client/ws_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <array>

namespace relay::client {

namespace {
constexpr std::size_t WRITE_BUFFER = 1 << 20;

bool is_reset(const boost::system::error_code& ec) {
    // A write after the other end has gone reports a broken pipe. A deadline closing the socket
    // gives a different code, so a timeout does not count as a reset.
    return ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::error::connection_aborted;
}
} // namespace

struct WsClient::Impl {
    // Moves the Stream out of its pointer into Beast's layer; its Watch and timer go along, so
    // deadlines keep working.
    explicit Impl(std::unique_ptr<Stream> stream) : ws(std::move(*stream)) {
        ws.read_message_max(2 * MESSAGE_LIMIT);
        // Sends each message as a single frame.
        ws.auto_fragment(false);
        // Each write call masks this much of a message: the default 4 KiB
        // makes a 32 MiB message 8192 system calls.
        ws.write_buffer_bytes(WRITE_BUFFER);
    }

    Stream& stream() { return ws.next_layer(); }
    // Steps without a limit leave the timer alone: no timer system call per
    // message in a benchmark.
    void arm(Clock::duration limit) {
        // A Stream has a single deadline, so arming for a second step replaces that of the first.
        // NO_LIMIT is also the largest duration and is not meant to reach the timer.
        if (limit != NO_LIMIT) {
            stream().expire_after(limit);
        }
    }
    void disarm(Clock::duration limit) {
        // Must get the same limit as arm(), or a deadline could stay armed after its step.
        if (limit != NO_LIMIT) {
            stream().expire_never();
        }
    }

    websocket::stream<Stream> ws;
    // Reused for every read; next_view() hands out views into it.
    beast::flat_buffer buffer;
    // Set by a failed read or write and by close(), and not cleared again.
    bool ended = false;
    bool reset = false;
};

asio::awaitable<WsClient::Opened> WsClient::open(const Connector& connector, std::string path,
                                                 Clock::duration limit) {
    Opened opened;
    // The upgrade used here is an HTTP/1.1 request, so h2 must not be agreed on.
    std::vector<std::string> alpn{"http/1.1"};
    auto connected = co_await connector.connect(alpn, limit);
    if (!connected.stream) {
        opened.failure = connected.failure;
        opened.timed_out = connected.failure == ConnectFailure::Timeout;
        opened.error = connected.error;
        co_return opened;
    }
    auto client = std::make_unique<WsClient>(std::move(connected.stream));
    auto& ws = client->impl_->ws;
    // The handshake gets the full limit afresh, on top of what connecting has used.
    client->impl_->arm(limit);
    websocket::response_type response;
    auto [ec] = co_await ws.async_handshake(response, connector.url().authority(),
                                            connector.url().path(path), AS_TUPLE);
    client->impl_->disarm(limit);
    opened.status = response.result_int();
    opened.body = response.body();
    if (ec || opened.status != 101) {
        // `failure` stays None here: the connection stood, and only the upgrade went wrong. The
        // client goes out of scope on return, which closes the socket.
        opened.timed_out = client->impl_->stream().timed_out();
        opened.error = opened.timed_out ? "no handshake answer in time" : ec.message();
        co_return opened;
    }
    opened.client = std::move(client);
    co_return opened;
}

WsClient::WsClient(std::unique_ptr<Stream> stream)
    : impl_(std::make_unique<Impl>(std::move(stream))) {}

WsClient::~WsClient() {
    close();
}

asio::awaitable<std::string> WsClient::send_binary(std::string_view data, Clock::duration limit) {
    // The views are passed on without a copy, so the caller must keep the bytes alive until the
    // awaitable has finished.
    return send(data, {}, true, limit);
}

asio::awaitable<std::string> WsClient::send_binary(std::string_view head, std::string_view body,
                                                   Clock::duration limit) {
    return send(head, body, true, limit);
}

asio::awaitable<std::string> WsClient::send_text(std::string_view data, Clock::duration limit) {
    return send(data, {}, false, limit);
}

asio::awaitable<std::string> WsClient::send(std::string_view head, std::string_view body,
                                            bool binary, Clock::duration limit) {
    auto& ws = impl_->ws;
    // Beast keeps this setting for later messages, so it is set anew each time.
    ws.binary(binary);
    impl_->arm(limit);
    // Beast sends the two buffers as one message; an empty body adds nothing.
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head.data(), head.size()),
                                              asio::buffer(body.data(), body.size())};
    auto [ec, n] = co_await ws.async_write(buffers, AS_TUPLE);
    bool timed_out = impl_->stream().timed_out();
    impl_->disarm(limit);
    if (ec) {
        // Part of the message may already be sent, so the connection cannot be used for another.
        impl_->ended = true;
        impl_->reset = impl_->reset || is_reset(ec);
        // The raw error would only speak of an aborted operation, because the deadline closed the
        // socket.
        co_return timed_out ? std::string("timed out") : ec.message();
    }
    co_return std::string{};
}

asio::awaitable<std::string> WsClient::ping(std::string_view payload, Clock::duration limit) {
    impl_->arm(limit);
    // A control frame carries at most 125 bytes, and ping_data throws on more, so a longer payload
    // is cut.
    auto [ec] = co_await impl_->ws.async_ping(
        websocket::ping_data(payload.data(), std::min<std::size_t>(payload.size(), 125)), AS_TUPLE);
    impl_->disarm(limit);
    co_return ec ? ec.message() : std::string{};
}

asio::awaitable<std::string> WsClient::pong(std::string_view payload, Clock::duration limit) {
    impl_->arm(limit);
    auto [ec] = co_await impl_->ws.async_pong(
        websocket::ping_data(payload.data(), std::min<std::size_t>(payload.size(), 125)), AS_TUPLE);
    impl_->disarm(limit);
    co_return ec ? ec.message() : std::string{};
}

void WsClient::on_control(std::function<void(Control, std::string_view)> callback) {
    impl_->ws.control_callback(
        [callback = std::move(callback)](websocket::frame_type kind, beast::string_view data) {
            // Beast has three control kinds, so whatever is neither ping nor pong is a close.
            auto control = kind == websocket::frame_type::ping   ? Control::Ping
                           : kind == websocket::frame_type::pong ? Control::Pong
                                                                 : Control::Close;
            // Passes a view, not a copy: a callback that wants the payload later has to copy it.
            // The function must not be empty, as it is called unchecked.
            callback(control, std::string_view(data.data(), data.size()));
        });
}

asio::awaitable<WsMessage> WsClient::next(Clock::duration limit) {
    std::string_view data;
    auto message = co_await next_view(limit, data);
    // For Ended, `data` already holds the error text, which the empty view must not overwrite.
    if (message.kind == WsMessage::Kind::Text || message.kind == WsMessage::Kind::Binary) {
        message.data.assign(data);
    }
    co_return message;
}

asio::awaitable<WsMessage> WsClient::next_view(Clock::duration limit, std::string_view& data) {
    auto& ws = impl_->ws;
    WsMessage message;
    // Invalidates the view from the previous read but keeps the memory, so later messages of
    // similar size need no new allocation.
    impl_->buffer.clear();
    impl_->arm(limit);
    auto [ec, n] = co_await ws.async_read(impl_->buffer, AS_TUPLE);
    bool timed_out = impl_->stream().timed_out();
    impl_->disarm(limit);
    if (ec) {
        impl_->ended = true;
        impl_->reset = impl_->reset || is_reset(ec);
        data = {};
        if (timed_out) {
            message.kind = WsMessage::Kind::TimedOut;
            co_return message;
        }
        message.kind = WsMessage::Kind::Ended;
        message.data = ec.message();
        // Only a completed close handshake brings a code; a connection that just breaks leaves it
        // at 0.
        if (ec == websocket::error::closed) {
            message.close_code = ws.reason().code;
        }
        co_return message;
    }
    message.kind = ws.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
    // A flat_buffer keeps its bytes in one piece, so a single view covers the message even if it
    // came in several frames.
    auto bytes = impl_->buffer.cdata();
    data = std::string_view(static_cast<const char*>(bytes.data()), bytes.size());
    co_return message;
}

void WsClient::close() {
    // Safe to repeat, which the destructor relies on: closing a closed socket is ignored.
    impl_->ended = true;
    impl_->stream().close();
}

bool WsClient::was_reset() const {
    return impl_->reset;
}

bool WsClient::is_open() const {
    // Beast's flag follows the WebSocket session and does not notice a socket closed beneath it,
    // hence the second flag.
    return !impl_->ended && impl_->ws.is_open();
}

void WsClient::set_write_buffer(std::size_t bytes) {
    impl_->ws.write_buffer_bytes(bytes);
}

} // namespace relay::client
