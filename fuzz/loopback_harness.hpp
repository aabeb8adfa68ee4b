#pragma once

// The real connection handling (protocol sniffing, HTTP/1.1, HTTP/2, routes,
// admission, the socket pump) on a real loopback TCP socket pair, driven by a
// single-threaded io_context inside the fuzzing process. One harness lives for
// the whole run; every input gets fresh connections, and must leave nothing
// behind: no room or pending trigger, and (checked whenever no resident client
// is connected) no work left in the io_context.
//
// With a resident, an rpc client holds slot "a" of RESIDENT_ROOM across
// inputs and answers every trigger envelope (except for hook ids starting
// with "x", which it leaves unanswered), so inputs reach the trigger's wait,
// its answer and its abandonment.

#include "relay/endpoints/routes.hpp"
#include "relay/registry/relay_state.hpp"
#include "relay/settings.hpp"
#include "relay/transport/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace relay::fuzz {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

inline constexpr auto AS_TUPLE = asio::as_tuple(asio::use_awaitable);

// Reports a broken property and stops the run, so libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "\nproperty broken: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

#define RELAY_FUZZ_CHECK(condition)                                                                \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            ::relay::fuzz::fail(#condition);                                                       \
        }                                                                                          \
    } while (false)

// How long to wait for something that must happen (an answer, a release,
// an end) before calling it a hang: far above what loopback needs, so that a
// busy machine does not pass for a fault.
inline constexpr std::chrono::milliseconds PATIENCE = 10s;

// Short limits: no input can keep a connection alive for long, and a write
// the client does not read gives up quickly.
inline Settings harness_settings() {
    Settings settings;
    settings.channel.lifetime_limit = 5s;
    settings.channel.idle_limit = 3s;
    settings.rpc.lifetime_limit = 5s;
    settings.rpc.idle_limit = 3s;
    settings.write_limit = 50ms;
    settings.answer_timeout = 300ms;
    return settings;
}

// The client end of a connection: writes its input while it reads (and
// discards, or keeps) whatever the relay answers, until the relay closes.
struct ClientEnd {
    tcp::socket socket;
    std::string received;
    bool keep_received = false;
    bool reading_done = false;
    bool writing_done = false;

    explicit ClientEnd(tcp::socket s) : socket(std::move(s)) {}

    void close() {
        boost::system::error_code ignored;
        socket.close(ignored);
    }
};

inline asio::awaitable<void> read_to_end(std::shared_ptr<ClientEnd> client) {
    std::array<char, 65536> chunk{};
    for (;;) {
        auto [ec, n] = co_await client->socket.async_read_some(asio::buffer(chunk), AS_TUPLE);
        if (ec) {
            break;
        }
        if (client->keep_received && client->received.size() < (1U << 20)) {
            client->received.append(chunk.data(), n);
        }
    }
    client->reading_done = true;
    client->close();
}

// Writes `bytes` (which must outlive the run) and then half-closes.
inline asio::awaitable<void> write_then_shut(std::shared_ptr<ClientEnd> client,
                                             std::string_view bytes) {
    if (!bytes.empty()) {
        co_await asio::async_write(client->socket, asio::buffer(bytes.data(), bytes.size()),
                                   AS_TUPLE);
    }
    boost::system::error_code ignored;
    client->socket.shutdown(tcp::socket::shutdown_send, ignored);
    client->writing_done = true;
}

inline const std::string RESIDENT_ROOM(43, 'R');

// The resident rpc client in slot "a" of RESIDENT_ROOM.
struct Resident {
    explicit Resident(tcp::socket socket) : ws(std::move(socket)) {}
    boost::beast::websocket::stream<tcp::socket> ws;
    bool open = false;
    bool ended = false;
    std::size_t answered = 0;
};

inline asio::awaitable<void> resident_loop(std::shared_ptr<Resident> resident) {
    static const std::string_view answers[] = {
        R"({"ok":true,"result":[1,2.5,"x"]})",
        R"({"ok":false,"error":{"code":"LOCKED"}})",
        R"({"ok":false,"error":{"code":"UNAUTHORIZED","message":"m"}})",
        "not json",
    };
    for (;;) {
        boost::beast::flat_buffer buffer;
        auto [ec, n] = co_await resident->ws.async_read(buffer, AS_TUPLE);
        if (ec) {
            break;
        }
        std::string_view message(static_cast<const char*>(buffer.cdata().data()), buffer.size());
        if (!resident->ws.got_binary() || message.find(R"("id":"x)") != std::string_view::npos) {
            continue;
        }
        resident->ws.binary(true);
        auto answer = answers[resident->answered++ % std::size(answers)];
        auto [write_ec, written] =
            co_await resident->ws.async_write(asio::buffer(answer.data(), answer.size()), AS_TUPLE);
        if (write_ec) {
            break;
        }
    }
    resident->ended = true;
}

class LoopbackHarness {
public:
    explicit LoopbackHarness(const Settings& settings = harness_settings(), bool resident = false)
        : acceptor_(context_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
          state_(registry::RelayState::create()),
          router_(endpoints::build_router(state_, settings)), with_resident_(resident) {}

    asio::io_context& context() { return context_; }
    registry::RelayState& state() { return state_; }

    // A new connection: the relay serves the accepted end, the caller gets the
    // other. `served` (when given) is set once the relay's session returns.
    std::shared_ptr<ClientEnd> connect(std::shared_ptr<bool> served = nullptr) {
        // Blocking calls, retried when libFuzzer's timer signal interrupts them.
        tcp::socket client(context_);
        boost::system::error_code ec;
        for (int attempt = 0; attempt < 100; ++attempt) {
            client.close(ec);
            client.connect(acceptor_.local_endpoint(), ec);
            if (ec != asio::error::interrupted) {
                break;
            }
        }
        if (ec) {
            fail("cannot connect to the harness's listener");
        }
        client.set_option(tcp::no_delay(true));
        // An interrupted connect may still have completed in the background,
        // leaving a connection whose client end is closed ahead of this one in
        // the listener's queue: accept until the peer is this client.
        const auto wanted = client.local_endpoint();
        tcp::socket server(context_);
        bool matched = false;
        for (int attempt = 0; attempt < 100 && !matched; ++attempt) {
            acceptor_.accept(server, ec);
            if (ec == asio::error::interrupted) {
                continue;
            }
            if (ec) {
                break;
            }
            boost::system::error_code ignored;
            matched = server.remote_endpoint(ignored) == wanted;
            if (!matched) {
                server.close(ignored);
            }
        }
        if (!matched) {
            fail("cannot accept on the harness's listener");
        }
        asio::co_spawn(context_, transport::serve_connection(std::move(server), router_),
                       [served](std::exception_ptr) {
                           if (served) {
                               *served = true;
                           }
                       });
        return std::make_shared<ClientEnd>(std::move(client));
    }

    // Runs until no work is left (true) or the budget is spent (false).
    bool run_until_idle(std::chrono::milliseconds budget) {
        context_.restart();
        context_.run_for(budget);
        return context_.stopped();
    }

    // Runs handlers until `done()` holds (true), the budget is spent or no
    // work is left (then whether `done()` holds).
    template <class Done> bool run_until(Done done, std::chrono::milliseconds budget) {
        auto deadline = std::chrono::steady_clock::now() + budget;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            context_.restart();
            if (context_.run_one_until(deadline) == 0 && context_.stopped()) {
                return done();
            }
        }
        return true;
    }

    // Runs whatever is ready until nothing is: on loopback, bytes a write
    // put out are readable at once, so what is in flight gets delivered.
    void settle() {
        for (int quiet = 0, round = 0; quiet < 3 && round < 100000; ++round) {
            context_.restart();
            quiet = context_.poll() == 0 ? quiet + 1 : 0;
        }
    }

    // Once every connection but the resident's has ended, nothing of the
    // registry may remain but the resident's slot.
    bool registry_settled() {
        {
            std::lock_guard lock(state_.channel_rooms->mutex);
            if (!state_.channel_rooms->rooms.empty()) {
                return false;
            }
        }
        {
            std::lock_guard lock(state_.rpc_rooms->mutex);
            auto& rooms = state_.rpc_rooms->rooms;
            const bool resident_only = rooms.size() == 1 && rooms.begin()->first == RESIDENT_ROOM &&
                                       rooms.begin()->second.slots[0] &&
                                       !rooms.begin()->second.slots[1] && resident_ &&
                                       !resident_->ended;
            if (!rooms.empty() && !resident_only) {
                return false;
            }
        }
        std::lock_guard lock(state_.pending_triggers->mutex);
        return state_.pending_triggers->entries.empty();
    }

    // One connection fed `bytes` by a client that then half-closes and reads
    // to the end. The relay must finish the connection soon after its client
    // leaves, and leave the registry as it was.
    void exchange(std::string_view bytes) {
        if (with_resident_) {
            keep_resident();
        }
        auto served = std::make_shared<bool>(false);
        auto client = connect(served);
        asio::co_spawn(context_, read_to_end(client), asio::detached);
        asio::co_spawn(context_, write_then_shut(client, bytes), asio::detached);
        if (!with_resident_) {
            finish({client});
            return;
        }
        auto done = [&] {
            return *served && client->reading_done && client->writing_done && registry_settled();
        };
        if (!run_until(done, 3000ms)) {
            client->close();
            if (!run_until(done, PATIENCE)) {
                fail("the relay kept working on a connection whose client had gone");
            }
        }
        // Now and then without the resident: then no work at all may be left.
        if (++inputs_ % 512 == 0) {
            drop_resident();
            finish({client});
        }
    }

    // Lets the connections end; if the relay still has work after the clients
    // have half-closed, the clients close fully; work that outlives that is a
    // connection the relay never ends.
    void finish(std::initializer_list<std::shared_ptr<ClientEnd>> clients) {
        if (!run_until_idle(3000ms)) {
            for (const auto& client : clients) {
                client->close();
            }
            if (!run_until_idle(PATIENCE)) {
                fail("the relay kept working on a connection whose client had gone");
            }
        }
        RELAY_FUZZ_CHECK(registry_settled());
    }

private:
    void keep_resident() {
        if (resident_ && !resident_->ended) {
            return;
        }
        drop_resident();
        auto end = connect();
        resident_ = std::make_shared<Resident>(std::move(end->socket));
        auto resident = resident_;
        asio::co_spawn(
            context_,
            [resident]() -> asio::awaitable<void> {
                auto [ec] = co_await resident->ws.async_handshake(
                    "relay", "/v1/rpc/" + RESIDENT_ROOM + "/a", AS_TUPLE);
                resident->open = !ec;
                resident->ended = !!ec;
            },
            asio::detached);
        RELAY_FUZZ_CHECK(run_until([&] { return resident->open || resident->ended; }, PATIENCE));
        RELAY_FUZZ_CHECK(resident->open);
        asio::co_spawn(context_, resident_loop(resident), asio::detached);
    }

    void drop_resident() {
        if (!resident_) {
            return;
        }
        boost::system::error_code ignored;
        resident_->ws.next_layer().close(ignored);
        auto resident = resident_;
        RELAY_FUZZ_CHECK(run_until(
            [&] {
                std::lock_guard lock(state_.rpc_rooms->mutex);
                return resident->ended && state_.rpc_rooms->rooms.count(RESIDENT_ROOM) == 0;
            },
            PATIENCE));
        resident_.reset();
    }

    asio::io_context context_{1};
    tcp::acceptor acceptor_;
    registry::RelayState state_;
    router::Router router_;
    bool with_resident_;
    std::shared_ptr<Resident> resident_;
    std::size_t inputs_ = 0;
};

// Long rpc limits, so that the resident client outlives any input.
inline Settings resident_settings() {
    Settings settings = harness_settings();
    settings.rpc.lifetime_limit = 24h;
    settings.rpc.idle_limit = 24h;
    return settings;
}

} // namespace relay::fuzz
