// WebSocket admission and the socket pump, through the real service in-process
// with short limits.

#include "relay/registry/pending_triggers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/process.hpp"
#include "support/raw_http.hpp"
#include "support/test_server.hpp"
#include "support/ws_client.hpp"

namespace relay::testing {
namespace {

using namespace std::chrono_literals;

std::string room(char c) {
    return std::string(43, c);
}
std::string channel(char c, const char* slot) {
    return "/v1/channel/" + room(c) + "/" + slot;
}
std::string rpc(char c, const char* slot) {
    return "/v1/rpc/" + room(c) + "/" + slot;
}

Settings short_limits() {
    Settings settings;
    settings.channel.lifetime_limit = 2s;
    settings.channel.idle_limit = 600ms;
    settings.rpc.lifetime_limit = 2s;
    settings.rpc.idle_limit = 600ms;
    settings.write_limit = 300ms;
    return settings;
}

std::string upgrade_request(const std::string& path, const std::string& extra = "") {
    return "GET " + path +
           " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
           extra + "\r\n";
}

class Pairing : public ::testing::Test {
protected:
    explicit Pairing(const Settings& settings = short_limits()) : server_(settings) {}

    std::unique_ptr<WsClient> open(const std::string& path) {
        return std::make_unique<WsClient>(server_.port(), path);
    }

    // Opens both slots of a room and consumes the two "peer-ready" texts.
    std::pair<std::unique_ptr<WsClient>, std::unique_ptr<WsClient>> pair(const std::string& a,
                                                                         const std::string& b) {
        auto first = open(a);
        // A pong proves the first pump has started (and announced nothing);
        // otherwise its late start could announce the pair a second time.
        first->ping("started");
        auto pong = first->next();
        EXPECT_TRUE(pong && pong->kind == WsEvent::Kind::Pong);
        auto second = open(b);
        for (auto* client : {first.get(), second.get()}) {
            auto ready = client->next();
            EXPECT_TRUE(ready && ready->kind == WsEvent::Kind::Text && ready->data == "peer-ready");
        }
        return {std::move(first), std::move(second)};
    }

    // Retries a claim while an earlier occupant's release is still under way.
    std::unique_ptr<WsClient> open_when_free(const std::string& path) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            try {
                return open(path);
            } catch (const std::exception&) {
                std::this_thread::sleep_for(20ms);
            }
        }
        return nullptr;
    }

    TestServer server_;
};

TEST_F(Pairing, RefusalsInOrder) {
    const std::string text = "text/plain; charset=utf-8";
    const std::string good = channel('r', "a");
    struct Case {
        std::string name;
        std::string request;
        unsigned status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"not GET", "HEAD " + good + " HTTP/1.1\r\nHost: x\r\n\r\n", 405, ""},
        {"no Connection", "GET " + good + " HTTP/1.1\r\nHost: x\r\n\r\n", 400,
         "Connection header did not include 'upgrade'"},
        {"handshake checks come before the room rule",
         "GET /v1/channel/short/a HTTP/1.1\r\nHost: x\r\n\r\n", 400,
         "Connection header did not include 'upgrade'"},
        {"no Upgrade",
         "GET " + good + " HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Upgrade\r\n\r\n", 400,
         "`Upgrade` header did not include 'websocket'"},
        {"no key",
         "GET " + good +
             " HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nUpgrade: WebSocket\r\n\r\n",
         400, "`Sec-WebSocket-Key` header missing"},
        {"wrong version",
         "GET " + good +
             " HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
             "Sec-WebSocket-Key: a2V5\r\nSec-WebSocket-Version: 8\r\n\r\n",
         400, "`Sec-WebSocket-Version` header did not include '13'"},
        {"HTTP/1.0 cannot be taken over",
         "GET " + good +
             " HTTP/1.0\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
             "Sec-WebSocket-Key: a2V5\r\nSec-WebSocket-Version: 13\r\n\r\n",
         426, "WebSocket request couldn't be upgraded since no upgrade state was present"},
        {"room too short", upgrade_request("/v1/channel/" + std::string(42, 'A') + "/a"), 400, ""},
        {"room with +", upgrade_request("/v1/channel/" + std::string(42, 'A') + "+/a"), 400, ""},
        {"slot A", upgrade_request("/v1/channel/" + room('r') + "/A"), 400, ""},
        {"slot ab", upgrade_request("/v1/rpc/" + room('r') + "/ab"), 400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = roundtrip(server_.port(), c.request, c.request.rfind("HEAD", 0) == 0);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body, c.body);
        EXPECT_EQ(response->header("content-type"), c.body.empty() && c.status != 405 ? "" : text);
    }
    EXPECT_TRUE(server_.state().channel_rooms->rooms.empty());
}

TEST_F(Pairing, Http2RequestsAreRefused) {
    auto result =
        run_command({"curl", "-s", "--http2-prior-knowledge", "-w", "\n%{http_code}", "-H",
                     "Connection: upgrade", "-H", "Upgrade: websocket",
                     "http://127.0.0.1:" + std::to_string(server_.port()) + channel('r', "a")},
                    5000ms);
    EXPECT_EQ(result.out, "Request method must be `CONNECT`\n405");
    EXPECT_TRUE(server_.state().channel_rooms->rooms.empty());
}

TEST_F(Pairing, SwitchingAnswer) {
    RawConnection raw(server_.port());
    raw.send(upgrade_request(channel('h', "a"),
                             "Sec-WebSocket-Protocol: chat\r\n"
                             "Sec-WebSocket-Extensions: permessage-deflate\r\n"));
    auto response = raw.read_response(/*head=*/true);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 101U);
    EXPECT_EQ(response->header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(response->header("upgrade"), "websocket");
    EXPECT_FALSE(response->has_header("sec-websocket-protocol"));
    EXPECT_FALSE(response->has_header("sec-websocket-extensions"));
    EXPECT_EQ(response->header("server"), "vostrel-relay");
}

TEST_F(Pairing, RelaysBothWaysInOrderAndReannounces) {
    auto [a, b] = pair(channel('r', "a"), channel('r', "b"));
    for (int i = 0; i < 5; ++i) {
        a->send_binary("to-b-" + std::to_string(i));
        b->send_binary("to-a-" + std::to_string(i));
    }
    for (int i = 0; i < 5; ++i) {
        auto at_b = b->next();
        auto at_a = a->next();
        ASSERT_TRUE(at_a && at_b);
        EXPECT_EQ(at_b->kind, WsEvent::Kind::Binary);
        EXPECT_EQ(at_b->data, "to-b-" + std::to_string(i));
        EXPECT_EQ(at_a->data, "to-a-" + std::to_string(i));
    }

    // A third client cannot take slot "a" while it is held.
    EXPECT_THROW(open(channel('r', "a")), std::exception);

    // When "a" leaves, "b" stays, unaware; a newcomer brings "peer-ready" to both.
    a.reset();
    auto again = open_when_free(channel('r', "a"));
    ASSERT_TRUE(again);
    for (auto* client : {again.get(), b.get()}) {
        auto ready = client->next();
        ASSERT_TRUE(ready);
        EXPECT_EQ(ready->data, "peer-ready");
    }
    EXPECT_FALSE(b->next(100ms)) << "exactly one announcement";
}

TEST_F(Pairing, TextPingAndLoneSenders) {
    auto [a, b] = pair(rpc('t', "a"), rpc('t', "b"));
    a->send_text("never forwarded");
    a->ping("probe");
    auto pong = a->next();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->kind, WsEvent::Kind::Pong);
    EXPECT_EQ(pong->data, "probe");
    EXPECT_FALSE(b->next(100ms)) << "text is not forwarded";

    // Alone in an rpc room a binary message is dropped and the sender stays.
    b.reset();
    std::this_thread::sleep_for(100ms);
    a->send_binary("nobody there");
    a->ping("alive");
    auto still = a->next();
    ASSERT_TRUE(still);
    EXPECT_EQ(still->kind, WsEvent::Kind::Pong);

    // Alone in a channel room the sender is disconnected.
    auto lone = open(channel('l', "a"));
    lone->send_binary("nobody there");
    EXPECT_TRUE(lone->wait_closed());
}

TEST_F(Pairing, CapacityAndIndependenceOfTables) {
    std::vector<std::unique_ptr<WsClient>> held;
    for (char c = 'a'; c < 'a' + 4; ++c) {
        held.push_back(open(channel(c, "a")));
    }
    auto fifth = roundtrip(server_.port(), upgrade_request(channel('z', "a")));
    ASSERT_TRUE(fifth);
    EXPECT_EQ(fifth->status, 503U);
    EXPECT_EQ(fifth->body, "");
    EXPECT_FALSE(fifth->has_header("content-type"));
    // An existing room still takes its free slot; the rpc table is separate.
    held.push_back(open(channel('a', "b")));
    held.push_back(open(rpc('z', "a")));

    auto taken = roundtrip(server_.port(), upgrade_request(channel('a', "a")));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->status, 409U);
    EXPECT_FALSE(taken->has_header("content-type"));

    // Rooms are freed when emptied: many rooms opened and closed in a row.
    held.clear();
    for (int i = 0; i < 40; ++i) {
        auto client = open_when_free(channel(static_cast<char>('a' + i % 26), "a"));
        ASSERT_TRUE(client) << i;
    }
}

// Long idle limits, for tests whose own steps can take long on a loaded
// machine (large messages) and for burst windows, which keep their real length
// of 1 s so that a slow machine cannot spread one window's messages over two.
class LongIdlePairing : public Pairing {
protected:
    LongIdlePairing() : Pairing(long_idle()) {}

    static Settings long_idle() {
        Settings settings;
        settings.channel.idle_limit = 30s;
        settings.rpc.idle_limit = 30s;
        return settings;
    }
};

TEST_F(LongIdlePairing, BurstLimit) {
    struct Case {
        std::string path;
        int allowed;
    };
    for (const auto& c : {Case{channel('b', "a"), 16}, Case{rpc('b', "a"), 64}}) {
        SCOPED_TRACE(c.path);
        auto client = open(c.path);
        for (int i = 0; i < c.allowed - 1; ++i) {
            client->send_text("x");
        }
        client->ping("last allowed");
        auto pong = client->next();
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->kind, WsEvent::Kind::Pong);
        client->send_text("one too many");
        auto event = client->next();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->kind, WsEvent::Kind::Closed);
    }

    // A message a full window after the window began starts a new one.
    auto client = open(channel('w', "a"));
    for (int i = 0; i < 16; ++i) {
        client->send_text("x");
    }
    std::this_thread::sleep_for(1050ms);
    for (int i = 0; i < 15; ++i) {
        client->send_text("x");
    }
    client->ping("p");
    auto event = client->next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, WsEvent::Kind::Pong);
}

TEST_F(Pairing, IdleAndLifetime) {
    // Without traffic the connection ends at the idle limit.
    auto idle = open(channel('i', "a"));
    EXPECT_FALSE(idle->wait_closed(300ms));
    EXPECT_TRUE(idle->wait_closed(2s));

    // Messages from the queue count as activity: b never sends, a keeps
    // talking, and b outlives its idle limit, until the lifetime ends both.
    auto [a, b] = pair(rpc('i', "a"), rpc('i', "b"));
    auto started = std::chrono::steady_clock::now();
    bool b_alive_after_idle = false;
    while (std::chrono::steady_clock::now() - started < 1500ms) {
        a->send_binary("tick");
        auto got = b->next(1s);
        ASSERT_TRUE(got && got->kind == WsEvent::Kind::Binary);
        b_alive_after_idle = std::chrono::steady_clock::now() - started > 900ms;
        std::this_thread::sleep_for(150ms);
    }
    EXPECT_TRUE(b_alive_after_idle);
    EXPECT_TRUE(a->wait_closed(2s));
    EXPECT_TRUE(b->wait_closed(2s));
}

TEST_F(Pairing, StalledPeer) {
    auto [a, b] = pair(channel('s', "a"), channel('s', "b"));
    b->stop_reading();
    // b reads nothing: its pump blocks in a write, its queue fills, and a's
    // next message cannot be queued, which ends a. b ends at the write limit.
    const std::string big(1 << 20, 'x');
    bool a_closed = false;
    for (int i = 0; i < 40 && !a_closed; ++i) {
        a->send_binary(big);
        a_closed = a->wait_closed(30ms);
    }
    EXPECT_TRUE(a_closed);
    // The write limit is 300 ms here; the slot must come free well within the bound.
    std::optional<RawResponse> probe;
    for (int i = 0; i < 50; ++i) {
        probe = roundtrip(server_.port(), upgrade_request(channel('s', "b")));
        if (!probe || probe->status != 409) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->status, 101U) << "the stalled client's slot was released";
}

TEST_F(LongIdlePairing, MessageSizeLimit) {
    auto [a, b] = pair(rpc('m', "a"), rpc('m', "b"));
    const std::string limit(33'554'432, 'm');
    a->send_binary(limit);
    auto got = b->next(20s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data.size(), limit.size());

    a->send_binary(limit + "!");
    EXPECT_TRUE(a->wait_closed(20s));
}

TEST_F(Pairing, FailedSwitchReleasesSlot) {
    // The relay's own checks pass, but the stream refuses the odd key after
    // the slot was claimed: the slot must come free again.
    const std::string odd_key = std::string(40, 'k');
    auto response =
        roundtrip(server_.port(), "GET " + channel('f', "a") +
                                      " HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\n"
                                      "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                      "Sec-WebSocket-Key: " +
                                      odd_key + "\r\n\r\n");
    ASSERT_TRUE(response);
    EXPECT_NE(response->status, 101U);
    EXPECT_TRUE(open_when_free(channel('f', "a")));
}

TEST_F(Pairing, TriggerHandOver) {
    auto& triggers = *server_.state().pending_triggers;
    auto [a, b] = pair(rpc('t', "a"), rpc('t', "b"));
    boost::asio::io_context context;
    auto [sender, receiver] = registry::make_answer_channel(context.get_executor());
    registry::register_trigger(triggers, room('t'), std::move(sender));

    b->send_binary("dropped while pending");
    // Once b's pong is back, its binary message was handled while pending.
    b->ping("sync");
    auto pong = b->next();
    ASSERT_TRUE(pong);
    ASSERT_EQ(pong->kind, WsEvent::Kind::Pong) << pong->data;
    a->send_binary("the answer");
    std::string answer;
    for (int i = 0; i < 100 && answer.empty(); ++i) {
        receiver.channel->try_receive(
            [&](boost::system::error_code, std::string got) { answer = std::move(got); });
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(answer, "the answer");
    EXPECT_FALSE(registry::has_trigger(triggers, room('t')));
    EXPECT_FALSE(b->next(100ms)) << "the answer does not reach slot b";
    EXPECT_FALSE(a->next(100ms)) << "b's message was dropped";

    a->send_binary("normal again");
    auto got = b->next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "normal again");
}

} // namespace
} // namespace relay::testing
