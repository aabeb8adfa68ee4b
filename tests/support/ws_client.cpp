#include "support/ws_client.hpp"

#include "relay/runtime/asio_aliases.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <stdexcept>

#include "client/ws_client.hpp"

namespace relay::testing {

using client::NO_LIMIT;
using client::WsMessage;

// The library's client on a context of its own, driven only while the test
// waits: one read is kept pending by `read_loop`, whose messages (and the
// pongs seen meanwhile) queue up as events.
struct WsClient::Impl {
    asio::io_context context;
    std::unique_ptr<client::WsClient> ws;
    std::deque<WsEvent> events;
    bool closed = false;
    bool stopped = false;

    template <class Done>
    void run_until(Done done, std::chrono::steady_clock::time_point deadline) {
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            context.restart();
            context.run_one_until(deadline);
        }
    }

    // Runs one step of the client to its end (sends are short on loopback).
    void run_step(asio::awaitable<std::string> step) {
        bool done = false;
        asio::co_spawn(context, std::move(step),
                       [&done](std::exception_ptr, std::string) { done = true; });
        run_until([&done] { return done; },
                  std::chrono::steady_clock::now() + std::chrono::seconds(10));
    }
};

namespace {

asio::awaitable<void> read_loop(WsClient::Impl* impl) {
    while (!impl->stopped) {
        auto message = co_await impl->ws->next(NO_LIMIT);
        if (message.kind == WsMessage::Kind::Ended || message.kind == WsMessage::Kind::TimedOut) {
            impl->closed = true;
            impl->events.push_back({WsEvent::Kind::Closed, message.data});
            co_return;
        }
        auto kind =
            message.kind == WsMessage::Kind::Text ? WsEvent::Kind::Text : WsEvent::Kind::Binary;
        impl->events.push_back({kind, std::move(message.data)});
    }
}

asio::awaitable<client::WsClient::Opened> open(std::uint16_t port, std::string path) {
    client::BaseUrl url;
    url.host = "127.0.0.1";
    url.port = port;
    // A named connector: GCC 12 mishandles temporaries inside co_await expressions.
    client::Connector connector(url, std::nullopt, {});
    auto opened = co_await client::WsClient::open(connector, path, std::chrono::seconds(10));
    co_return opened;
}

} // namespace

WsClient::WsClient(std::uint16_t port, const std::string& path) : impl_(std::make_unique<Impl>()) {
    std::optional<client::WsClient::Opened> opened;
    asio::co_spawn(impl_->context, open(port, path),
                   [&opened](std::exception_ptr, client::WsClient::Opened result) {
                       opened = std::move(result);
                   });
    impl_->context.run();
    if (!opened || !opened->client) {
        throw std::runtime_error("WebSocket handshake for " + path + " answered " +
                                 std::to_string(opened ? opened->status : 0));
    }
    impl_->ws = std::move(opened->client);
    impl_->ws->on_control(
        [impl = impl_.get()](client::WsClient::Control kind, std::string_view data) {
            if (kind == client::WsClient::Control::Pong) {
                impl->events.push_back({WsEvent::Kind::Pong, std::string(data)});
            }
        });
    asio::co_spawn(impl_->context, read_loop(impl_.get()), asio::detached);
}

WsClient::~WsClient() {
    impl_->ws->close();
    impl_->context.restart();
    impl_->context.run_for(std::chrono::milliseconds(200));
}

void WsClient::send_binary(const std::string& data) {
    impl_->run_step(impl_->ws->send_binary(data, NO_LIMIT));
}

void WsClient::send_text(const std::string& data) {
    impl_->run_step(impl_->ws->send_text(data, NO_LIMIT));
}

void WsClient::ping(const std::string& data) {
    impl_->run_step(impl_->ws->ping(data, NO_LIMIT));
}

void WsClient::pong(const std::string& data) {
    impl_->run_step(impl_->ws->pong(data, NO_LIMIT));
}

void WsClient::close() {
    impl_->ws->close();
}

std::optional<WsEvent> WsClient::next(std::chrono::milliseconds timeout) {
    impl_->run_until([this] { return !impl_->events.empty(); },
                     std::chrono::steady_clock::now() + timeout);
    if (impl_->events.empty()) {
        return std::nullopt;
    }
    auto event = std::move(impl_->events.front());
    impl_->events.pop_front();
    return event;
}

bool WsClient::wait_closed(std::chrono::milliseconds timeout) {
    impl_->run_until([this] { return impl_->closed; }, std::chrono::steady_clock::now() + timeout);
    return impl_->closed;
}

void WsClient::stop_reading() {
    impl_->stopped = true;
}

} // namespace relay::testing
