#include "support/ws_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <stdexcept>

namespace relay::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct WsClient::Impl {
    asio::io_context context;
    websocket::stream<asio::ip::tcp::socket> ws{context};
    beast::flat_buffer buffer;
    std::deque<WsEvent> events;
    bool reading = false;
    bool closed = false;
    bool stopped = false;

    void arm() {
        if (reading || closed || stopped) {
            return;
        }
        reading = true;
        buffer.clear();
        ws.async_read(buffer, [this](boost::system::error_code ec, std::size_t) {
            reading = false;
            if (ec) {
                closed = true;
                events.push_back({WsEvent::Kind::Closed, ec.message()});
                return;
            }
            auto data = beast::buffers_to_string(buffer.cdata());
            events.push_back({ws.got_text() ? WsEvent::Kind::Text : WsEvent::Kind::Binary, data});
            arm();
        });
    }
};

WsClient::WsClient(std::uint16_t port, const std::string& path) : impl_(std::make_unique<Impl>()) {
    auto& ws = impl_->ws;
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.read_message_max(64 * 1024 * 1024);
    ws.auto_fragment(false);
    ws.handshake("127.0.0.1", path);
    ws.control_callback([impl = impl_.get()](websocket::frame_type kind, beast::string_view data) {
        if (kind == websocket::frame_type::pong) {
            impl->events.push_back({WsEvent::Kind::Pong, std::string(data)});
        }
    });
    impl_->arm();
}

WsClient::~WsClient() {
    boost::system::error_code ignored;
    impl_->ws.next_layer().close(ignored);
    impl_->context.restart();
    impl_->context.run_for(std::chrono::milliseconds(200));
}

void WsClient::send_binary(const std::string& data) {
    impl_->ws.binary(true);
    boost::system::error_code ec;
    impl_->ws.write(asio::buffer(data), ec);
}

void WsClient::send_text(const std::string& data) {
    impl_->ws.text(true);
    boost::system::error_code ec;
    impl_->ws.write(asio::buffer(data), ec);
}

void WsClient::ping(const std::string& data) {
    boost::system::error_code ec;
    impl_->ws.ping(websocket::ping_data(data.c_str()), ec);
}

void WsClient::pong(const std::string& data) {
    boost::system::error_code ec;
    impl_->ws.pong(websocket::ping_data(data.c_str()), ec);
}

void WsClient::close() {
    boost::system::error_code ec;
    impl_->ws.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    impl_->ws.next_layer().close(ec);
}

std::optional<WsEvent> WsClient::next(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (impl_->events.empty() && std::chrono::steady_clock::now() < deadline) {
        impl_->context.restart();
        impl_->context.run_one_until(deadline);
    }
    if (impl_->events.empty()) {
        return std::nullopt;
    }
    auto event = std::move(impl_->events.front());
    impl_->events.pop_front();
    return event;
}

bool WsClient::wait_closed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!impl_->closed && std::chrono::steady_clock::now() < deadline) {
        impl_->context.restart();
        impl_->context.run_one_until(deadline);
    }
    return impl_->closed;
}

void WsClient::stop_reading() {
    impl_->stopped = true;
}

} // namespace relay::testing
