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
#include <optional>
#include <set>
#include <thread>
#include <utility>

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

// The WebSocket frames of one direction, taken whole from the bytes as they
// come and joined into messages.
class FrameReader {
public:
    void append(const char* data, std::size_t size) { bytes_.append(data, size); }

    // The next whole message, or nullopt until more bytes come.
    std::optional<FaultProxy::Message> next() {
        for (;;) {
            if (bytes_.size() < 2) {
                return std::nullopt;
            }
            auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(bytes_[at]); };
            bool fin = (byte(0) & 0x80) != 0;
            std::uint8_t opcode = byte(0) & 0x0F;
            bool masked = (byte(1) & 0x80) != 0;
            std::uint64_t length = byte(1) & 0x7F;
            std::size_t at = 2;
            if (length == 126 || length == 127) {
                std::size_t count = length == 126 ? 2 : 8;
                if (bytes_.size() < at + count) {
                    return std::nullopt;
                }
                length = 0;
                for (std::size_t i = 0; i < count; ++i) {
                    length = (length << 8) | byte(at + i);
                }
                at += count;
            }
            std::size_t mask_at = at;
            at += masked ? 4 : 0;
            if (bytes_.size() < at + length) {
                return std::nullopt;
            }
            std::string payload = bytes_.substr(at, length);
            if (masked) {
                for (std::size_t i = 0; i < payload.size(); ++i) {
                    payload[i] = static_cast<char>(payload[i] ^ bytes_[mask_at + i % 4]);
                }
            }
            bytes_.erase(0, at + length);
            if (opcode >= 8) {
                return FaultProxy::Message{opcode, std::move(payload)};
            }
            if (opcode != 0) {
                opcode_ = opcode;
                parts_.clear();
            }
            parts_ += payload;
            if (fin) {
                return FaultProxy::Message{opcode_, std::exchange(parts_, std::string{})};
            }
        }
    }

private:
    std::string bytes_;
    std::string parts_;
    std::uint8_t opcode_ = 2;
};

// A message as the relay would write it: one unmasked frame.
std::string frame_of(const FaultProxy::Message& message) {
    std::string out(1, static_cast<char>(0x80 | message.opcode));
    auto size = message.payload.size();
    if (size < 126) {
        out += static_cast<char>(size);
    } else if (size <= 0xFFFF) {
        out += static_cast<char>(126);
        out += static_cast<char>(size >> 8);
        out += static_cast<char>(size & 0xFF);
    } else {
        out += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            out += static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xFF);
        }
    }
    return out + message.payload;
}

} // namespace

struct FaultProxy::Impl {
    asio::io_context io{1};
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::uint16_t target = 0;
    std::deque<unsigned> refusals;
    std::set<std::shared_ptr<Pair>> pairs;
    std::atomic<unsigned> handshakes{0};
    FaultProxy::Rewrite rewriter;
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
        if (rewriter) {
            asio::co_spawn(io, rewritten(pair, false, rewriter), asio::detached);
            asio::co_spawn(io, rewritten(pair, true, rewriter), asio::detached);
            co_return;
        }
        asio::co_spawn(io, forward(pair, pair->client, pair->upstream), asio::detached);
        asio::co_spawn(io, forward(pair, pair->upstream, pair->client), asio::detached);
    }

    // forward() with every message shown to `rewrite`: the relay's answer to
    // the handshake passes as it is, then the client gets what `rewrite`
    // returns for each message of the relay's.
    asio::awaitable<void> rewritten(std::shared_ptr<Pair> pair, bool to_client,
                                    FaultProxy::Rewrite rewrite) {
        auto& from = to_client ? pair->upstream : pair->client;
        auto& to = to_client ? pair->client : pair->upstream;
        char buffer[65536];
        std::string head;
        bool upgraded = !to_client;
        FrameReader reader;
        for (;;) {
            auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), AS_TUPLE);
            if (ec) {
                break;
            }
            const char* data = buffer;
            std::size_t size = n;
            if (!upgraded) {
                head.append(buffer, n);
                auto end = head.find("\r\n\r\n");
                if (end == std::string::npos) {
                    continue;
                }
                upgraded = true;
                co_await asio::async_write(to, asio::buffer(head.data(), end + 4), AS_TUPLE);
                reader.append(head.data() + end + 4, head.size() - end - 4);
                size = 0;
            }
            if (!to_client) {
                co_await asio::async_write(to, asio::buffer(data, size), AS_TUPLE);
            }
            reader.append(data, size);
            while (auto message = reader.next()) {
                auto out = rewrite(to_client, std::move(*message));
                if (!to_client) {
                    continue;
                }
                std::string bytes;
                for (const auto& each : out) {
                    bytes += frame_of(each);
                }
                co_await asio::async_write(to, asio::buffer(bytes), AS_TUPLE);
            }
        }
        close(to);
        pairs.erase(pair);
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

void FaultProxy::rewrite(Rewrite rewrite) {
    impl_->on_thread([impl = impl_.get(), &rewrite] { impl->rewriter = std::move(rewrite); });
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
