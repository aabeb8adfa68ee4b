// How the C++ client library recovers from the faults of a fleet's life:
// Peer with reconnect and respond(), against the real service in-process with
// short limits, behind a proxy that fails as networks and fronts do (gateway
// answers, resets, black holes, a peer moved to another instance); and what
// Peer promises an application: bounded memory, cancellation, typed events,
// and no resend to a client that took the peer's slot.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vostrel_relay_client/framing.hpp>
#include <vostrel_relay_client/peer.hpp>
#include <vostrel_relay_client/responder.hpp>

#include "loopback/fault_proxy.hpp"
#include "support/peer_thread.hpp"
#include "support/raw_http.hpp"
#include "support/test_server.hpp"
#include "support/ws_client.hpp"

namespace relay::testing {
namespace {

namespace asio = boost::asio;
namespace lib = relay::client;
using namespace std::chrono_literals;

constexpr auto IDLE = 1s; // the relay's idle limit here

Settings short_limits() {
    Settings settings;
    settings.channel.idle_limit = IDLE;
    settings.rpc.idle_limit = IDLE;
    settings.channel.lifetime_limit = 120s;
    settings.rpc.lifetime_limit = 120s;
    return settings;
}

std::string room(const std::string& tag) {
    auto id = tag + std::string(43, '_');
    return id.substr(0, 43);
}

std::string base(const TestServer& server) {
    return "http://127.0.0.1:" + std::to_string(server.port());
}

// Short bounds of the library's, the relay's idle limit above.
lib::PeerOptions fast(bool reconnect = true, lib::Endpoint endpoint = lib::Endpoint::Rpc) {
    lib::PeerOptions options;
    options.endpoint = endpoint;
    options.reconnect = reconnect;
    options.heartbeat = 100ms;
    options.peer_timeout = 500ms;
    options.keepalive = 200ms;
    options.pair_within = 500ms;
    options.quiet_rejoin = 1500ms; // above the idle limit
    options.rejoin_within = 20s;
    return options;
}

unsigned post_trigger(const TestServer& server, const std::string& id) {
    std::string body = R"({"hook":"h"})";
    auto response =
        roundtrip(server.port(), "POST /v1/persona/" + id +
                                     "/v/p/automation/trigger HTTP/1.1\r\nHost: x\r\n"
                                     "Authorization: Bearer secret\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body);
    return response ? response->status : 0;
}

// A responder on a thread of its own that records what it reports.
class Responder {
public:
    Responder(const std::string& url, const std::string& id, lib::ResponderOptions options) {
        auto handle = [](lib::TriggerRequest) -> asio::awaitable<std::string> {
            co_return R"({"ok":true})";
        };
        auto check = [](std::string_view token, const lib::TriggerRequest&) {
            return lib::token_matches("secret", token);
        };
        auto report = [this](std::string_view what, const lib::TriggerRequest&) {
            std::lock_guard lock(mutex_);
            events_.emplace_back(what);
        };
        ended_ = client_.spawn(lib::respond(url, id, check, handle, options, report));
    }
    unsigned count(const std::string& what) {
        std::lock_guard lock(mutex_);
        return static_cast<unsigned>(std::count(events_.begin(), events_.end(), what));
    }
    bool wait_for(const std::string& what, unsigned times, std::chrono::seconds bound) {
        auto deadline = std::chrono::steady_clock::now() + bound;
        while (count(what) < times) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    std::future<lib::Ending>& ended() { return ended_; }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
    PeerThread client_;
    std::future<lib::Ending> ended_;
};

class ClientRecovery : public ::testing::Test {
protected:
    TestServer server_{short_limits()};
    PeerThread client_;
};

// A front's 502 and 504 (its relay restarting, slow) and a full relay's 503
// are waited out, on the first join and on a rejoin, by a Peer with
// reconnect and by respond().
TEST_F(ClientRecovery, GatewayAnswersAreWaitedOut) {
    struct Row {
        unsigned status;
        bool rejoin;
    };
    for (auto row : {Row{502, false}, Row{503, false}, Row{504, false}, Row{502, true},
                     Row{503, true}, Row{504, true}}) {
        SCOPED_TRACE(std::to_string(row.status) + (row.rejoin ? " on a rejoin" : " at first"));
        FaultProxy proxy(server_.port());
        auto id = room("gw" + std::to_string(row.status) + (row.rejoin ? "r" : "f"));
        auto b = std::async(std::launch::async,
                            [&] { return client_.join(base(server_), id, "b", fast()); });
        if (!row.rejoin) {
            proxy.refuse(row.status, 2);
        }
        lib::Ending ending;
        auto* a = client_.join(proxy.base(), id, "a", fast(), &ending);
        ASSERT_TRUE(a) << lib::ending_name(ending.kind) << ' ' << ending.status;
        auto* peer_b = b.get();
        ASSERT_TRUE(peer_b);
        if (row.rejoin) {
            proxy.refuse(row.status, 2);
            proxy.reset();
        }
        auto sent = client_.spawn(a->send("message"));
        EXPECT_EQ(client_.receive(peer_b), "message");
        EXPECT_EQ(proxy.handshakes(), row.rejoin ? 4U : 3U);
        client_.drop_peers();
    }
    for (unsigned status : {502U, 504U}) {
        SCOPED_TRACE("respond(), " + std::to_string(status));
        FaultProxy proxy(server_.port());
        auto id = room("gwresp" + std::to_string(status));
        proxy.refuse(status, 2);
        lib::ResponderOptions options;
        options.keepalive = 300ms; // the relay's idle limit is 1 s here
        Responder responder(proxy.base(), id, options);
        ASSERT_TRUE(responder.wait_for("joined", 1, 10s));
        proxy.refuse(status, 2);
        proxy.reset();
        ASSERT_TRUE(responder.wait_for("joined", 2, 10s));
        EXPECT_EQ(post_trigger(server_, id), 200U);
    }
}

// Two relay instances; the peer rejoined on the other one. A client alone
// after a rejoin rejoins again until it lands where its peer is.
TEST_F(ClientRecovery, AloneAfterARejoinRejoinsAgain) {
    TestServer other(short_limits());
    FaultProxy to_a(server_.port());
    FaultProxy to_b(server_.port());
    auto id = room("moved");
    auto b_joined =
        std::async(std::launch::async, [&] { return client_.join(to_b.base(), id, "b", fast()); });
    auto* a = client_.join(to_a.base(), id, "a", fast());
    auto* b = b_joined.get();
    ASSERT_TRUE(a && b);
    to_b.route(other.port());
    to_b.reset();
    std::this_thread::sleep_for(300ms); // b rejoins on the other instance, alone
    to_a.reset();                       // a rejoins on the first one, alone
    std::this_thread::sleep_for(300ms);
    to_a.route(other.port());
    auto sent = client_.spawn(a->send("found"));
    EXPECT_EQ(client_.receive(b), "found");
}

// Pumps of slot "b" held at their start on request: a message that slot "a"
// sends meanwhile is queued for the claimed slot before its "peer-ready".
class AroundPeerReady : public ::testing::Test {
protected:
    static Settings gated(AroundPeerReady* self) {
        auto settings = short_limits();
        settings.pump_gate = [self](std::function<void()> start) {
            std::unique_lock lock(self->mutex_);
            if (self->hold_) {
                self->held_.push_back(std::move(start));
                return;
            }
            lock.unlock();
            start();
        };
        return settings;
    }
    void release() {
        std::vector<std::function<void()>> held;
        {
            std::lock_guard lock(mutex_);
            hold_ = false;
            held.swap(held_);
        }
        for (auto& start : held) {
            start();
        }
    }
    bool holding() {
        std::lock_guard lock(mutex_);
        return !held_.empty();
    }

    std::mutex mutex_;
    bool hold_ = false;
    std::vector<std::function<void()>> held_;
    TestServer server_{gated(this)};
    PeerThread client_;
};

// Slot "a" is played by hand with the library's frames, as a peer that was
// paired with the slot's previous occupant: one frame reaches the new slot
// "b" client before "peer-ready", others after it but before a's resume.
TEST_F(AroundPeerReady, FramesOfThePreviousPairingAreDropped) {
    const std::string session = "A-SESSIO";
    const std::string none(8, '\0');
    auto data = [](std::uint32_t seq, std::uint32_t message, const std::string& payload) {
        return lib::encode_data(seq, 3, message, 0, true, payload);
    };
    struct Row {
        const char* name;
        std::vector<std::string> before, after;
    };
    Row rows[] = {
        {"a frame for the previous occupant before peer-ready", {data(7, 2, "two")}, {}},
        {"frames sent before the peer saw peer-ready",
         {},
         {lib::encode_control(lib::FrameType::Heartbeat, 9, 3), data(10, 2, "two")}},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto id = room("early" + std::to_string(n++));
        WsClient a(server_.port(), "/v1/rpc/" + id + "/a");
        a.ping("started"); // its Pong: a's pump runs, and only b's is held below
        auto started = a.next();
        ASSERT_TRUE(started && started->kind == WsEvent::Kind::Pong);
        {
            std::lock_guard lock(mutex_);
            hold_ = true;
        }
        auto joined = client_.spawn(lib::Peer::join(base(server_), id, "b", fast(false)));
        for (int i = 0; i < 500 && !holding(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(holding());
        for (const auto& frame : row.before) {
            a.send_binary(frame);
        }
        a.ping("queued"); // its Pong: what came before is in b's queue
        auto pong = a.next();
        ASSERT_TRUE(pong && pong->kind == WsEvent::Kind::Pong);
        release();
        auto ready = a.next();
        ASSERT_TRUE(ready && ready->data == "peer-ready");
        for (const auto& frame : row.after) {
            a.send_binary(frame);
        }
        a.send_binary(lib::encode_resume(1, 0, session, none, 0, 0));
        a.send_binary(data(2, 2, "two"));
        a.send_binary(data(3, 3, "three"));
        ASSERT_EQ(joined.wait_for(10s), std::future_status::ready);
        auto result = joined.get();
        ASSERT_TRUE(result.peer) << lib::ending_name(result.ending.kind);
        EXPECT_EQ(client_.receive(result.peer.get()), "two");
        EXPECT_EQ(client_.receive(result.peer.get()), "three");
        client_.call([&] { result.peer.reset(); });
    }
}

// One side's path black-holed: nothing passes on its connection and nothing
// is closed. The other side goes quiet instead of rejoining into the dead
// connection, so the relay frees it by the idle limit, and the cut side gets
// back in and takes the transfer up.
TEST_F(ClientRecovery, HalfOpenPeerIsBackAfterTheIdleLimit) {
    FaultProxy proxy(server_.port());
    auto id = room("halfopen");
    auto options = fast(true, lib::Endpoint::Channel);
    auto staying = std::async(std::launch::async,
                              [&] { return client_.join(base(server_), id, "b", options); });
    auto* cut = client_.join(proxy.base(), id, "a", options);
    auto* stays = staying.get();
    ASSERT_TRUE(cut && stays);
    auto before = client_.spawn(stays->send("before"));
    ASSERT_EQ(client_.receive(cut), "before");
    proxy.blackhole();
    auto after = client_.spawn(stays->send("after"));
    EXPECT_EQ(client_.receive(cut, 30s), "after");
}

// A reset while a message is being sent is the network's: without reconnect
// the ending says so (not that the peer is gone); with it the message arrives.
TEST_F(ClientRecovery, ResetDuringASendIsANetworkEnding) {
    for (bool reconnect : {false, true}) {
        SCOPED_TRACE(reconnect ? "reconnect" : "no reconnect");
        FaultProxy proxy(server_.port());
        auto id = room(reconnect ? "resetr" : "reset");
        auto options = fast(reconnect, lib::Endpoint::Channel);
        options.chunk_bytes = 1 << 20;
        auto b_joined = std::async(std::launch::async,
                                   [&] { return client_.join(base(server_), id, "b", options); });
        auto* a = client_.join(proxy.base(), id, "a", options);
        auto* b = b_joined.get();
        ASSERT_TRUE(a && b);
        auto sent = client_.spawn(a->send(std::string(24 << 20, 'x')));
        auto received = client_.spawn(b->receive());
        std::this_thread::sleep_for(200ms);
        proxy.reset();
        ASSERT_EQ(sent.wait_for(30s), std::future_status::ready);
        auto ended = sent.get();
        if (reconnect) {
            EXPECT_FALSE(ended) << lib::ending_name(ended->kind);
            ASSERT_EQ(received.wait_for(30s), std::future_status::ready);
            auto got = received.get();
            ASSERT_TRUE(std::holds_alternative<std::string>(got));
            EXPECT_EQ(std::get<std::string>(got).size(), 24U << 20);
        } else {
            ASSERT_TRUE(ended);
            EXPECT_EQ(lib::ending_name(ended->kind), "network");
        }
    }
}

// A responder whose path goes dead notices (its Pings go unanswered), says
// so, and rejoins once the relay has ended the dead connection.
TEST_F(ClientRecovery, ResponderBehindADeadPathRejoins) {
    FaultProxy proxy(server_.port());
    auto id = room("deadresp");
    lib::ResponderOptions options;
    options.keepalive = 300ms;
    Responder responder(proxy.base(), id, options);
    ASSERT_TRUE(responder.wait_for("joined", 1, 10s));
    EXPECT_EQ(post_trigger(server_, id), 200U);
    proxy.blackhole();
    ASSERT_TRUE(responder.wait_for("connection-ended", 1, 5s));
    proxy.end_blackholed(); // the relay holds the slot (409) until it ends the dead connection
    ASSERT_TRUE(responder.wait_for("joined", 2, 10s));
    EXPECT_EQ(post_trigger(server_, id), 200U);
}

// The same cause gives the same Ending from join() and respond().
TEST_F(ClientRecovery, JoinAndRespondFailAlike) {
    auto held = room("held");
    WsClient holder(server_.port(), "/v1/rpc/" + held + "/a");
    struct Row {
        const char* cause;
        std::string id;
        unsigned status;
    };
    for (const auto& row : {Row{"a held slot", held, 409}, Row{"a malformed room", "short", 400}}) {
        SCOPED_TRACE(row.cause);
        lib::Ending joined;
        lib::PeerOptions options;
        options.endpoint = lib::Endpoint::Rpc;
        EXPECT_FALSE(client_.join(base(server_), row.id, "a", options, &joined));
        Responder responder(base(server_), row.id, lib::ResponderOptions{});
        ASSERT_EQ(responder.ended().wait_for(10s), std::future_status::ready);
        auto responded = responder.ended().get();
        for (const auto& ending : {joined, responded}) {
            EXPECT_EQ(lib::ending_name(ending.kind), "refused");
            EXPECT_EQ(ending.status, row.status);
        }
    }
}

// What a Peer holds, read on its own thread.
lib::PeerBuffered buffered(PeerThread& client, lib::Peer* peer) {
    lib::PeerBuffered result;
    client.call([&] { result = peer->buffered(); });
    return result;
}

// Records a Peer's events by name ("peer-ready resumed" for a later pairing).
struct EventLog {
    std::mutex mutex;
    std::vector<std::string> names;
    std::function<void(const lib::PeerEvent&)> callback() {
        return [this](const lib::PeerEvent& event) {
            std::lock_guard lock(mutex);
            std::string name(lib::peer_event_name(event.kind));
            if (event.kind == lib::PeerEventKind::PeerReady && event.resumed) {
                name += " resumed";
            }
            names.push_back(name);
        };
    }
    bool wait_for(const std::string& name, std::chrono::seconds bound = 10s) {
        auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex);
                if (std::find(names.begin(), names.end(), name) != names.end()) {
                    return true;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

// Options for the tests of Peer's promises: no reconnect, and the peer's
// silence measured in seconds, so that a receiver that holds the sender back
// for a while is not taken for a silent one.
lib::PeerOptions steady() {
    lib::PeerOptions options;
    options.endpoint = lib::Endpoint::Rpc;
    options.chunk_bytes = 1 << 20;
    return options;
}

class PeerContract : public ::testing::Test {
protected:
    // Slot "a" and slot "b" of a fresh room, paired.
    std::pair<lib::Peer*, lib::Peer*> pair(const std::string& tag, lib::PeerOptions a_options,
                                           lib::PeerOptions b_options) {
        auto id = room(tag);
        auto b = std::async(std::launch::async,
                            [&] { return client_.join(base(server_), id, "b", b_options); });
        auto* a = client_.join(base(server_), id, "a", a_options);
        return {a, b.get()};
    }

    TestServer server_{short_limits()};
    EventLog log_; // before client_: outlives the Peers that report to it
    PeerThread client_;
};

// A receiver that does not read and a sender that starts 80 sends of 4 MiB
// at once: each side holds no more than its bounds (the receiver: its buffer
// plus the sender's window of 6 chunks), and once the receiver reads, every
// message arrives whole and in order.
TEST_F(PeerContract, MemoryStaysWithinTheBounds) {
    constexpr std::size_t MESSAGE = 4 << 20;
    constexpr int COUNT = 80;
    auto options = steady();
    options.chunk_bytes = MESSAGE;
    options.keepalive = 200ms; // the relay's idle limit is 1 s here
    // Held long enough that both windows fill (heartbeats that cannot be
    // acknowledged) and more: neither side may take the other for silent.
    options.heartbeat = 50ms;
    options.peer_timeout = 300ms;
    auto [a, b] = pair("bounded", options, options);
    ASSERT_TRUE(a && b);
    std::vector<std::future<std::optional<lib::Ending>>> sends;
    for (int i = 0; i < COUNT; ++i) {
        sends.push_back(
            client_.spawn(a->send(std::string(MESSAGE, static_cast<char>('A' + i % 50)))));
    }
    // Until the receiver holds its bound and the sender's window stops it.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (buffered(client_, b).receive_bytes < options.receive_buffer_bytes &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(2500ms); // would the sender push on, or give up?
    auto sender = buffered(client_, a);
    auto receiver = buffered(client_, b);
    EXPECT_GE(receiver.receive_bytes, options.receive_buffer_bytes);
    EXPECT_LE(receiver.peak_receive_bytes, options.receive_buffer_bytes + 6 * MESSAGE);
    EXPECT_LE(sender.peak_send_bytes, options.send_buffer_bytes);
    EXPECT_GT(sender.waiting_sends, 0U);
    std::printf("peaks: receiver %zu bytes, sender %zu bytes in %zu messages\n",
                receiver.peak_receive_bytes, sender.peak_send_bytes, sender.peak_send_messages);
    for (int i = 0; i < COUNT; ++i) {
        auto got = client_.receive(b);
        ASSERT_TRUE(got == std::string(MESSAGE, static_cast<char>('A' + i % 50)))
            << "message " << i << ": " << got.size() << " bytes, " << got.substr(0, 40);
    }
    for (auto& sent : sends) {
        ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(sent.get());
    }
}

// Raw mode holds the bound by not reading the socket: the relay's queue and
// the kernel's buffers hold the rest, and all of it arrives once read.
TEST_F(PeerContract, RawReceiverStopsReadingAboveTheBound) {
    auto options = steady();
    options.raw = true;
    options.receive_buffer_bytes = 1 << 20;
    auto [a, b] = pair("rawbound", options, options);
    ASSERT_TRUE(a && b);
    for (int i = 0; i < 6; ++i) {
        EXPECT_FALSE(
            client_.spawn(a->send(std::string(1 << 20, static_cast<char>('0' + i)))).get());
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(buffered(client_, b).peak_receive_bytes, 2U << 20);
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(client_.receive(b) == std::string(1 << 20, static_cast<char>('0' + i)));
    }
}

// Cancellation through the operation's slot (here `op || timer`) and the
// deadline overloads: each returns promptly, a cancelled receive loses no
// message, a send that had not started is withdrawn (the peer never sees
// it), a cancelled join frees its slot.
TEST_F(PeerContract, CancelledStepsLoseNothing) {
    using namespace asio::experimental::awaitable_operators;
    auto options = steady();
    options.send_buffer_messages = 1; // a takes one message at a time
    auto holding = steady();
    holding.receive_buffer_bytes = 0; // b acknowledges only what it has read
    auto [a, b] = pair("cancel", options, holding);
    ASSERT_TRUE(a && b);
    auto race = [](auto op) -> asio::awaitable<std::string> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
        try {
            auto result = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
            // The timer is the last alternative (`||` flattens a variant result).
            co_return result.index() + 1 == std::variant_size_v<decltype(result)> ? "timer"
                                                                                  : "done";
        } catch (const boost::system::system_error& error) {
            co_return "threw " + error.code().message();
        }
    };
    EXPECT_EQ(client_.spawn(race(b->receive())).get(), "timer");
    auto bounded = [](auto op) -> asio::awaitable<std::string> {
        try {
            co_await std::move(op);
            co_return "done";
        } catch (const boost::system::system_error& error) {
            co_return error.code() == asio::error::timed_out ? "timed out" : error.what();
        }
    };
    EXPECT_EQ(client_.spawn(bounded(b->receive(50ms))).get(), "timed out");
    // "first" stays unacknowledged until b reads it, so the next send waits.
    auto first = client_.spawn(a->send("first"));
    EXPECT_EQ(client_.spawn(race(a->send("withdrawn"))).get(), "timer");
    auto third = client_.spawn(a->send("third"));
    EXPECT_EQ(client_.receive(b), "first");
    EXPECT_EQ(client_.receive(b), "third");
    EXPECT_FALSE(first.get());
    EXPECT_FALSE(third.get());

    auto id = room("cancel-join");
    auto alone = options;
    alone.join_within = 100ms;
    EXPECT_EQ(client_.spawn(bounded(lib::Peer::join(base(server_), id, "a", alone))).get(),
              "timed out");
    EXPECT_EQ(client_.spawn(race(lib::Peer::join(base(server_), id, "a", options))).get(), "timer");
    auto c = std::async(std::launch::async,
                        [&] { return client_.join(base(server_), id, "a", options); });
    auto* d = client_.join(base(server_), id, "b", options);
    EXPECT_TRUE(c.get() && d) << "the cancelled joins left slot a taken";
}

// A connection that drops is reported, rejoined and paired again as a
// resume; the events come in that order.
TEST_F(PeerContract, EventsOfARejoin) {
    FaultProxy proxy(server_.port());
    auto id = room("events");
    auto options = fast();
    options.on_event = log_.callback();
    auto b = std::async(std::launch::async,
                        [&] { return client_.join(base(server_), id, "b", fast()); });
    auto* a = client_.join(proxy.base(), id, "a", options);
    ASSERT_TRUE(a && b.get());
    proxy.reset();
    ASSERT_TRUE(log_.wait_for("peer-ready resumed"));
    std::lock_guard lock(log_.mutex);
    EXPECT_EQ(log_.names, (std::vector<std::string>{"peer-ready", "connection-ended", "rejoined",
                                                    "peer-ready resumed"}));
}

// Slot "b" played by hand: a sends a message that the first "b" never
// acknowledges, and "b" had started a message of its own. Another client
// (another session) takes the slot: a's send fails with PeerChanged instead
// of reaching the newcomer, the old partial message is dropped, and the
// newcomer's message arrives.
TEST_F(PeerContract, AnotherClientInThePeersSlotGetsNoResend) {
    const std::string none(8, '\0');
    auto id = room("changed");
    auto options = steady();
    options.on_event = log_.callback();
    auto old_b = std::make_unique<WsClient>(server_.port(), "/v1/rpc/" + id + "/b");
    auto joined = client_.spawn(lib::Peer::join(base(server_), id, "a", options));
    auto ready = old_b->next();
    ASSERT_TRUE(ready && ready->data == "peer-ready");
    old_b->send_binary(lib::encode_resume(1, 0, "OLD-PEER", none, 0, 0));
    old_b->send_binary(lib::encode_data(2, 0, 1, 0, false, "partial "));
    auto result = joined.get();
    ASSERT_TRUE(result.peer);
    auto* a = result.peer.get();
    auto sent = client_.spawn(a->send("for the old peer"));
    bool data_seen = false;
    for (int i = 0; i < 20 && !data_seen; ++i) {
        auto event = old_b->next(1s);
        ASSERT_TRUE(event);
        auto frame = lib::decode_frame(event->data);
        data_seen = frame && frame->type == lib::FrameType::Data;
    }
    ASSERT_TRUE(data_seen);
    old_b->close();
    old_b.reset();
    std::this_thread::sleep_for(100ms);
    WsClient new_b(server_.port(), "/v1/rpc/" + id + "/b");
    ready = new_b.next();
    ASSERT_TRUE(ready && ready->data == "peer-ready");
    new_b.send_binary(lib::encode_resume(1, 0, "NEW-PEER", none, 0, 0));
    new_b.send_binary(lib::encode_data(2, 0, 1, 0, true, "from the newcomer"));
    ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
    auto ended = sent.get();
    ASSERT_TRUE(ended);
    EXPECT_EQ(lib::ending_name(ended->kind), "peer-changed");
    EXPECT_TRUE(log_.wait_for("peer-changed"));
    EXPECT_EQ(client_.receive(a), "from the newcomer");
    for (auto event = new_b.next(300ms); event; event = new_b.next(300ms)) {
        auto frame = lib::decode_frame(event->data);
        EXPECT_FALSE(frame && frame->type == lib::FrameType::Data) << "resent to the newcomer";
    }
    client_.call([&] { result.peer.reset(); });
}

// Works for 20 s unless stopped; says how it ended.
asio::awaitable<std::string> slow_handler(lib::TriggerRequest request,
                                          std::promise<std::string>* seen) {
    asio::steady_timer work(co_await asio::this_coro::executor, 20s);
    auto [ec] = co_await work.async_wait(asio::as_tuple(asio::use_awaitable));
    seen->set_value(std::string(ec ? "cancelled" : "ran on") +
                    (request.stop.stop_requested() ? ", stop requested" : ""));
    co_return R"({"ok":true})";
}

// A handler past its deadline is told to stop twice over: its stop token is
// requested and its pending Asio operation is cancelled, so late work ends
// at once instead of running on.
TEST(ResponderHandler, LateWorkIsStopped) {
    auto settings = short_limits();
    settings.answer_timeout = 2s; // the relay answers the caller 503 by then
    TestServer server(settings);
    PeerThread client;
    std::promise<std::string> seen;
    auto handle = [&seen](lib::TriggerRequest request) {
        return slow_handler(std::move(request), &seen);
    };
    auto check = [](std::string_view, const lib::TriggerRequest&) { return true; };
    std::promise<void> joined;
    auto report = [&joined](std::string_view what, const lib::TriggerRequest&) {
        if (what == "joined") {
            joined.set_value();
        }
    };
    lib::ResponderOptions options;
    options.answer_within = 200ms;
    options.keepalive = 300ms;
    options.max_triggers = 1;
    auto id = room("late-work");
    auto ended = client.spawn(lib::respond(base(server), id, check, handle, options, report));
    ASSERT_EQ(joined.get_future().wait_for(10s), std::future_status::ready);
    auto caller = std::async(std::launch::async, [&] { return post_trigger(server, id); });
    auto outcome = seen.get_future();
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), "cancelled, stop requested");
    EXPECT_EQ(caller.get(), 503U);
    EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
}

// respond() cancelled through its slot returns at once and frees slot "a".
TEST(ResponderHandler, CancelledRespondReturns) {
    using namespace asio::experimental::awaitable_operators;
    TestServer server(short_limits());
    PeerThread client;
    auto id = room("cancel-respond");
    auto check = [](std::string_view, const lib::TriggerRequest&) { return true; };
    auto handle = [](lib::TriggerRequest) -> asio::awaitable<std::string> {
        co_return R"({"ok":true})";
    };
    auto run = [](asio::awaitable<lib::Ending> responding) -> asio::awaitable<std::string> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
        try {
            auto result = co_await (std::move(responding) || timer.async_wait(asio::use_awaitable));
            co_return result.index() == 1 ? "timer" : "returned";
        } catch (const boost::system::system_error& error) {
            co_return error.code().message();
        }
    };
    auto outcome = client.spawn(
        run(lib::respond(base(server), id, check, handle, lib::ResponderOptions{}, nullptr)));
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), "timer");
    lib::Ending ending;
    lib::PeerOptions options;
    options.endpoint = lib::Endpoint::Rpc;
    auto b =
        std::async(std::launch::async, [&] { return client.join(base(server), id, "b", options); });
    EXPECT_TRUE(client.join(base(server), id, "a", options, &ending))
        << lib::ending_name(ending.kind) << ' ' << ending.status;
    EXPECT_TRUE(b.get());
}

} // namespace
} // namespace relay::testing
