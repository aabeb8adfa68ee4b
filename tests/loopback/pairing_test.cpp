// WebSocket admission and the socket pump, through the real service in-process
// with short limits.

#include "relay/registry/pending_triggers.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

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

// One masked frame (mask key zero, so the payload goes as it is).
std::string frame(unsigned char first, const std::string& payload) {
    std::string out(1, static_cast<char>(first));
    if (payload.size() < 126) {
        out.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
        out.push_back(static_cast<char>(0x80 | 126));
        out.push_back(static_cast<char>(payload.size() >> 8));
        out.push_back(static_cast<char>(payload.size() & 0xFF));
    }
    out.append(4, '\0');
    return out + payload;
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

// The version refusal names the version this server speaks (RFC 6455, 4.4);
// no other refusal carries that header.
TEST_F(Pairing, VersionRefusalNamesTheVersionSpoken) {
    const std::string head = "GET " + channel('v', "a") +
                             " HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\n"
                             "Upgrade: websocket\r\n";
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string refused = "`Sec-WebSocket-Version` header did not include '13'";
    struct Case {
        std::string name;
        std::string request;
        std::string body;
        std::string version_header;
    };
    const std::vector<Case> cases = {
        {"version 8", head + key + "Sec-WebSocket-Version: 8\r\n\r\n", refused, "13"},
        {"no version", head + key + "\r\n", refused, "13"},
        {"two versions", head + key + "Sec-WebSocket-Version: 13, 8\r\n\r\n", refused, "13"},
        {"no key", head + "Sec-WebSocket-Version: 8\r\n\r\n", "`Sec-WebSocket-Key` header missing",
         ""},
        {"no upgrade token", "GET " + channel('v', "a") + " HTTP/1.1\r\nHost: x\r\n\r\n",
         "Connection header did not include 'upgrade'", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = roundtrip(server_.port(), c.request);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 400U);
        EXPECT_EQ(response->body, c.body);
        EXPECT_EQ(response->header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(response->headers.count("sec-websocket-version"),
                  c.version_header.empty() ? 0U : 1U);
        EXPECT_EQ(response->header("sec-websocket-version"), c.version_header);
    }
    EXPECT_TRUE(server_.state().channel_rooms->rooms.empty());
}

// The Connection lines of a handshake are one field: the upgrade token may
// stand in any of them.
TEST_F(Pairing, UpgradeTokenInAnyConnectionLine) {
    const std::vector<std::string> lines = {
        "Connection: keep-alive\r\nConnection: Upgrade\r\n",
        "Connection: Upgrade\r\nConnection: keep-alive\r\n",
        "Connection: keep-alive\r\nHost: y\r\nconnection: upgrade\r\n",
    };
    char room_letter = 'k';
    for (const auto& connection : lines) {
        SCOPED_TRACE(connection);
        RawConnection raw(server_.port());
        raw.send("GET " + channel(room_letter++, "a") + " HTTP/1.1\r\nHost: x\r\n" + connection +
                 "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
        auto response = raw.read_response(/*head=*/true);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 101U);
        EXPECT_EQ(response->header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    }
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
    EXPECT_FALSE(response->has_header("server"));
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

// Pumps held at their start until both slots of a room are claimed: both
// pumps then announce the same pair, which each client must hear once, before
// the first message of its peer.
class SimultaneousJoin : public ::testing::Test {
protected:
    static Settings gated(SimultaneousJoin* self) {
        auto settings = short_limits();
        settings.pump_gate = [self](std::function<void()> start) {
            std::vector<std::function<void()>> ready;
            {
                std::lock_guard lock(self->mutex_);
                self->held_.push_back(std::move(start));
                if (self->held_.size() == 2) {
                    ready.swap(self->held_);
                }
            }
            for (auto& release : ready) {
                release();
            }
        };
        return settings;
    }

    std::mutex mutex_;
    std::vector<std::function<void()>> held_;
    TestServer server_{gated(this)};
};

TEST_F(SimultaneousJoin, OnePeerReadyEachBeforeTheFirstMessage) {
    for (const auto& path : {channel('s', ""), rpc('s', "")}) {
        SCOPED_TRACE(path);
        WsClient a(server_.port(), path + "a");
        WsClient b(server_.port(), path + "b");
        a.send_binary("from a");
        b.send_binary("from b");
        for (auto [client, expected] : {std::pair{&a, "from b"}, std::pair{&b, "from a"}}) {
            auto ready = client->next();
            ASSERT_TRUE(ready);
            EXPECT_EQ(ready->kind, WsEvent::Kind::Text);
            EXPECT_EQ(ready->data, "peer-ready");
            auto message = client->next();
            ASSERT_TRUE(message);
            EXPECT_EQ(message->kind, WsEvent::Kind::Binary) << message->data;
            EXPECT_EQ(message->data, expected);
        }
        EXPECT_FALSE(a.next(100ms)) << "exactly one announcement";
        EXPECT_FALSE(b.next(1ms)) << "exactly one announcement";
    }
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

    // Pings count as they arrive: the one past the limit ends the connection
    // unanswered.
    auto pinger = open(channel('p', "a"));
    for (int i = 0; i < 17; ++i) {
        pinger->ping("p");
    }
    int pongs = 0;
    for (auto event = pinger->next(); event && event->kind == WsEvent::Kind::Pong;
         event = pinger->next()) {
        ++pongs;
    }
    EXPECT_EQ(pongs, 16);
    EXPECT_TRUE(pinger->wait_closed());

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

// A client that stops reading and keeps pinging: the Pongs it does not take
// are held to the write limit like any other write, long before the idle limit.
class PongPairing : public Pairing {
protected:
    static Settings settings() {
        auto settings = short_limits();
        settings.rpc.idle_limit = 60s;
        settings.rpc.lifetime_limit = 120s;
        settings.rpc.burst_limit = 100'000'000;
        return settings;
    }
    PongPairing() : Pairing(settings()) {}
};

TEST_F(PongPairing, UntakenPongsEndAtTheWriteLimit) {
    RawConnection raw(server_.port());
    raw.send(upgrade_request(rpc('p', "a")));
    auto response = raw.read_response(/*head=*/true);
    ASSERT_TRUE(response);
    ASSERT_EQ(response->status, 101U);
    // Pings without reading a byte, until the relay ends the connection (a send
    // then fails), bounded in time: the idle limit is 60 s here, so an end
    // within 20 s can only come from the write limit on the stuck Pongs.
    const auto ping = frame(0x89, std::string(125, 'p'));
    std::string burst;
    for (int i = 0; i < 256; ++i) {
        burst += ping;
    }
    bool ended = false;
    std::size_t offset = 0; // into the burst: frames are never cut
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        auto n = ::send(raw.fd(), burst.data() + offset, burst.size() - offset,
                        MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            offset = (offset + static_cast<std::size_t>(n)) % burst.size();
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ended = true;
        } else {
            std::this_thread::sleep_for(5ms);
        }
    }
    EXPECT_TRUE(ended) << "the connection outlived the write limit";
    std::optional<RawResponse> probe;
    for (int i = 0; i < 50; ++i) {
        probe = roundtrip(server_.port(), upgrade_request(rpc('p', "a")));
        if (!probe || probe->status != 409) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->status, 101U) << "the slot was released within the write limit";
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

// A sender of 1 MiB messages that does not pace itself is ended by the first
// limit it meets. A receiver that reads all along keeps up on loopback, and
// the burst limit ends the sender at the message past it (the 17th with the
// channel's 16). A receiver that takes
// nothing meanwhile (one sharing its thread with the sender does so) leaves
// the relay holding its queue of 8, one message being written and what the
// sockets buffer: the next message ends the sender, short of 16 with the
// burst limit out of reach, so the queue is what ended it.
TEST_F(LongIdlePairing, UnpacedLargeMessages) {
    struct Case {
        std::string name;
        bool receiver_reads_along;
        std::uint32_t burst_limit;
        int most_delivered;
    };
    const std::vector<Case> cases = {
        // A burst limit of 4 rather than 16, so that even a slow (sanitized)
        // build sends past it within one window.
        {"the receiver keeps up: the burst limit", true, 4, 4},
        {"the receiver reads afterwards: the queue", false, 1'000'000, 15},
    };
    const std::string big(1 << 20, 'u');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = long_idle();
        settings.channel.burst_limit = c.burst_limit;
        TestServer server(settings);
        WsClient a(server.port(), channel('u', "a"));
        WsClient b(server.port(), channel('u', "b"));
        for (auto* client : {&a, &b}) {
            auto ready = client->next();
            ASSERT_TRUE(ready && ready->data == "peer-ready");
        }
        // What was queued before the ending still reaches the receiver.
        int delivered = 0;
        auto receive = [&b, &delivered] {
            for (auto event = b.next(1s); event && event->kind == WsEvent::Kind::Binary;
                 event = b.next(1s)) {
                ++delivered;
            }
        };
        std::thread reader;
        if (c.receiver_reads_along) {
            reader = std::thread(receive);
        }
        try {
            for (int i = 0; i < 32; ++i) {
                a.send_binary(big);
            }
        } catch (const std::exception&) {
            // the relay has ended the sender under its writes
        }
        EXPECT_TRUE(a.wait_closed());
        if (reader.joinable()) {
            reader.join();
        } else {
            receive();
        }
        EXPECT_GE(delivered, 1);
        EXPECT_LE(delivered, c.most_delivered);
    }
}

// A client that writes its first frame together with the handshake (without
// waiting for the 101) has it relayed, whatever its size.
TEST_F(LongIdlePairing, FirstFrameSentWithTheHandshake) {
    char name = 'f';
    for (std::size_t size : {1'000U, 1'500U, 4'000U, 60'000U}) {
        SCOPED_TRACE(size);
        auto b = open(channel(name, "b"));
        const std::string payload(size, static_cast<char>('0' + size % 10));
        RawConnection a(server_.port());
        a.send(upgrade_request(channel(name, "a")) + frame(0x82, payload));
        auto switched = a.read_response();
        ASSERT_TRUE(switched);
        EXPECT_EQ(switched->status, 101U);
        auto ready = b->next();
        ASSERT_TRUE(ready);
        EXPECT_EQ(ready->data, "peer-ready");
        auto relayed = b->next();
        ASSERT_TRUE(relayed);
        EXPECT_EQ(relayed->kind, WsEvent::Kind::Binary);
        EXPECT_EQ(relayed->data, payload);
        ++name;
    }
}

TEST_F(Pairing, AdmissionAloneJudgesTheKey) {
    // Any key that is present is answered with its accept value, whatever its
    // length, and the connection then works.
    RawConnection raw(server_.port());
    raw.send("GET " + channel('f', "a") +
             " HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
             "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
             std::string(40, 'k') + "\r\n\r\n");
    auto response = raw.read_response(/*head=*/true);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 101U);
    EXPECT_EQ(response->header("sec-websocket-accept"), "GVvUU5IihR2eT0KQ2Ib+uuN3v3c=");
    raw.send(frame(0x89, "alive"));
    char pong[7] = {};
    ASSERT_EQ(::recv(raw.fd(), pong, sizeof pong, MSG_WAITALL), 7);
    EXPECT_EQ(std::string(pong, 7), std::string("\x8A\x05", 2) + "alive");

    // A client that leaves right after its request frees the slot.
    {
        RawConnection gone(server_.port());
        gone.send(upgrade_request(channel('g', "a")));
    }
    EXPECT_TRUE(open_when_free(channel('g', "a")));
}

// A protocol violation ends the connection at once: no Close frame, the socket
// closed without waiting for the client, and the slot free for the next one.
TEST_F(Pairing, ProtocolErrorsEndTheConnectionAtOnce) {
    auto unmasked = std::string("\x82\x02hi", 4);
    auto too_large = std::string("\x82\xFF", 2) +
                     std::string("\x00\x00\x00\x00\x02\x00\x00\x01", 8) + std::string(4, '\0');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"unmasked frame", unmasked},
        {"RSV bit", frame(0xC2, "x")},
        {"reserved opcode", frame(0x83, "x")},
        {"control frame over 125 bytes", frame(0x89, std::string(126, 'p'))},
        {"fragmented control frame", frame(0x09, "p")},
        {"continuation without a start", frame(0x80, "x")},
        {"one-byte close payload", frame(0x88, "x")},
        {"invalid UTF-8 in a text message", frame(0x81, "\xC3\x28")},
        {"frame over 32 MiB", too_large},
    };
    // A room of its own for each case: the check below leaves a client
    // closing in the slot, which the next case must not race.
    char room_letter = 'e';
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        ++room_letter;
        for (const auto& path : {channel(room_letter, "a"), rpc(room_letter, "a")}) {
            RawConnection raw(server_.port());
            raw.send(upgrade_request(path));
            auto response = raw.read_response(/*head=*/true);
            ASSERT_TRUE(response);
            ASSERT_EQ(response->status, 101U);
            raw.send(bytes);
            EXPECT_TRUE(raw.closed_by_peer()) << "no Close frame, only the end";
            // The slot was released before the socket closed.
            EXPECT_NO_THROW(WsClient(server_.port(), path));
        }
    }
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
