#include "loopback/fault_proxy.hpp"

#include "relay/runtime/asio_aliases.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <deque>
#include <future>
#include <set>
#include <thread>

namespace relay::testing {

namespace {

struct Pair {
    explicit Pair(asio::any_io_executor executor) : client(executor), upstream(executor) {}
    tcp::socket client;
    tcp::socket upstream;
    bool dead = false;
};

void close(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.close(ignored);
}
} // namespace

struct FaultProxy::Impl {
    asio::io_context io{1};
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::uint16_t target = 0;
    std::deque<unsigned> refusals;
    std::set<std::shared_ptr<Pair>> pairs;
    std::atomic<unsigned> handshakes{0};
    std::thread thread;

    // Runs `action` on the proxy's thread and waits for it.
    template <typename Action> void on_thread(Action action) {
        std::promise<void> done;
        asio::post(io, [&] {
            action();
            done.set_value();
        });
        done.get_future().wait();
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(AS_TUPLE);
            if (ec) {
                co_return;
            }
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket client) {
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            auto [ec, n] = co_await client.async_read_some(asio::buffer(buffer), AS_TUPLE);
            if (ec) {
                co_return;
            }
            head.append(buffer, n);
        }
        ++handshakes;
        if (!refusals.empty()) {
            auto status = refusals.front();
            refusals.pop_front();
            std::string text = "relay unavailable";
            auto answer = "HTTP/1.1 " + std::to_string(status) +
                          " Unavailable\r\nContent-Type: text/plain\r\nContent-Length: " +
                          std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
            co_await asio::async_write(client, asio::buffer(answer), AS_TUPLE);
            close(client);
            co_return;
        }
        auto pair = std::make_shared<Pair>(io.get_executor());
        pair->client = std::move(client);
        auto [ec] = co_await pair->upstream.async_connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), target), AS_TUPLE);
        if (ec) {
            close(pair->client);
            co_return;
        }
        pairs.insert(pair);
        co_await asio::async_write(pair->upstream, asio::buffer(head), AS_TUPLE);
        asio::co_spawn(io, forward(pair, pair->client, pair->upstream), asio::detached);
        asio::co_spawn(io, forward(pair, pair->upstream, pair->client), asio::detached);
    }

    // Passes bytes on until `from` ends, then closes `to`; a black-holed
    // pair takes what comes and passes on neither bytes nor the end.
    asio::awaitable<void> forward(std::shared_ptr<Pair> pair, tcp::socket& from, tcp::socket& to) {
        char buffer[65536];
        for (;;) {
            auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), AS_TUPLE);
            if (ec) {
                break;
            }
            if (!pair->dead) {
                co_await asio::async_write(to, asio::buffer(buffer, n), AS_TUPLE);
            }
        }
        if (!pair->dead) {
            close(to);
            pairs.erase(pair);
        }
    }
};

FaultProxy::FaultProxy(std::uint16_t target_port) : impl_(std::make_shared<Impl>()) {
    impl_->target = target_port;
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FaultProxy::~FaultProxy() {
    impl_->on_thread([impl = impl_.get()] {
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
        for (const auto& pair : impl->pairs) {
            close(pair->client);
            close(pair->upstream);
        }
        impl->pairs.clear();
    });
    impl_->io.stop();
    impl_->thread.join();
}

std::string FaultProxy::base() const {
    return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

unsigned FaultProxy::handshakes() const {
    return impl_->handshakes;
}

void FaultProxy::refuse(unsigned status, unsigned count) {
    impl_->on_thread([impl = impl_.get(), status, count] {
        impl->refusals.insert(impl->refusals.end(), count, status);
    });
}

void FaultProxy::route(std::uint16_t port) {
    impl_->on_thread([impl = impl_.get(), port] { impl->target = port; });
}

void FaultProxy::reset() {
    impl_->on_thread([impl = impl_.get()] {
        for (auto it = impl->pairs.begin(); it != impl->pairs.end();) {
            auto& pair = **it;
            if (pair.dead) {
                ++it;
                continue;
            }
            pair.dead = true;
            boost::system::error_code ignored;
            pair.client.set_option(tcp::socket::linger(true, 0), ignored); // close sends RST
            close(pair.client);
            close(pair.upstream);
            it = impl->pairs.erase(it);
        }
    });
}

void FaultProxy::blackhole() {
    impl_->on_thread([impl = impl_.get()] {
        for (const auto& pair : impl->pairs) {
            pair->dead = true;
        }
    });
}

void FaultProxy::end_blackholed() {
    impl_->on_thread([impl = impl_.get()] {
        for (auto it = impl->pairs.begin(); it != impl->pairs.end();) {
            if ((*it)->dead) {
                close((*it)->upstream);
                it = impl->pairs.erase(it);
            } else {
                ++it;
            }
        }
    });
}

} // namespace relay::testing
