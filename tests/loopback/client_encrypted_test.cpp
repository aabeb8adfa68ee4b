// The C++ client library's encrypted mode (an invitation): pairs that move
// messages of every size byte for byte and handshake again after a rejoin,
// and what an attacked side does when the path between the peers alters,
// drops, replays, reorders, reflects or splices messages, or when a stranger
// without the key takes the free slot: it ends with the typed ending (final
// even with reconnect), delivers nothing of it, and does not crash. Against
// the real service in-process with short limits, the attacks played by the
// fault proxy on whole WebSocket messages.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <vostrel_relay_client/invitation.hpp>
#include <vostrel_relay_client/peer.hpp>

#include "client/noise/noise.hpp"
#include "client/secure_channel.hpp"
#include "loopback/fault_proxy.hpp"
#include "support/peer_thread.hpp"
#include "support/test_server.hpp"
#include "support/ws_client.hpp"

namespace relay::testing {
namespace {

namespace asio = boost::asio;
namespace lib = relay::client;
namespace noise = relay::client::noise;
using namespace std::chrono_literals;
using Message = FaultProxy::Message;

constexpr char HANDSHAKE = 0x01;
constexpr char TRANSPORT = 0x02;

Settings short_limits() {
    Settings settings;
    settings.channel.idle_limit = 1s;
    settings.rpc.idle_limit = 1s;
    settings.channel.lifetime_limit = 120s;
    settings.rpc.lifetime_limit = 120s;
    return settings;
}

std::string base(const TestServer& server) {
    return "http://127.0.0.1:" + std::to_string(server.port());
}

noise::Invitation invitation() {
    auto made = noise::new_invitation();
    if (!made) {
        throw std::runtime_error("no invitation: libsodium did not start");
    }
    return *made;
}

lib::PeerOptions fast(const noise::Invitation& key, bool reconnect = true) {
    lib::PeerOptions options;
    options.endpoint = lib::Endpoint::Rpc;
    options.reconnect = reconnect;
    options.heartbeat = 100ms;
    options.peer_timeout = 1500ms;
    options.keepalive = 200ms;
    options.pair_within = 1500ms;
    options.quiet_rejoin = 1500ms;
    options.rejoin_within = 20s;
    options.invitation = key;
    return options;
}

// Both slots joined at once (each join resolves at "peer-ready").
std::pair<lib::Peer*, lib::Peer*> pair_up(PeerThread& client, const std::string& url_a,
                                          const std::string& url_b, const std::string& id,
                                          const lib::PeerOptions& a, const lib::PeerOptions& b) {
    auto b_joined = std::async(std::launch::async, [&] { return client.join(url_b, id, "b", b); });
    auto* peer_a = client.join(url_a, id, "a", a);
    return {peer_a, b_joined.get()};
}

std::string pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t x = seed * 2654435761U + 1;
    for (auto& byte : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<char>(x & 0xFF);
    }
    return bytes;
}

class ClientLibraryEncrypted : public ::testing::Test {
protected:
    TestServer server_{short_limits()};
    PeerThread client_{20s};
};

// Sizes around the segment bounds (a frame is 22 bytes of header and the
// chunk; 65,519 bytes a segment), and one over the largest encrypted chunk:
// a sealed frame over the relay's 32 MiB would end the connection.
// The segments of a transport message, byte for byte as the JavaScript
// library writes and reads them: pieces of 65,519 bytes, the last shorter or
// whole, never an empty segment after a whole piece.
TEST(SecureChannelSegments, SealedSizesAreTheOtherLibrarys) {
    lib::noise::InvitationKey key{};
    key.fill(7);
    lib::SecureChannel a(key, "prologue", true);
    lib::SecureChannel b(key, "prologue", false);
    ASSERT_TRUE(a.restart());
    ASSERT_TRUE(b.restart());
    std::string frame;
    auto first = a.take_handshake();
    ASSERT_TRUE(first);
    ASSERT_EQ(b.open(*first, frame), lib::SecureChannel::Verdict::Progress);
    auto second = b.take_handshake();
    ASSERT_TRUE(second);
    ASSERT_EQ(a.open(*second, frame), lib::SecureChannel::Verdict::Progress);
    ASSERT_TRUE(a.ready() && b.ready());

    struct Case {
        std::size_t frame;
        std::size_t sealed;
    };
    const Case cases[] = {
        {1, 1 + 1 + 16},
        {65'518, 1 + 65'534},
        {65'519, 1 + 65'535},
        {65'520, 1 + 65'520 + 2 * 16},
        {2 * 65'519, 1 + 2 * 65'535},
        {2 * 65'519 + 1, 1 + 2 * 65'519 + 1 + 3 * 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        const std::string head(std::min<std::size_t>(4, c.frame), 'h');
        const std::string body(c.frame - head.size(), 'x');
        std::string sealed;
        ASSERT_TRUE(a.seal(head, body, sealed));
        EXPECT_EQ(sealed.size(), c.sealed);
        EXPECT_EQ(lib::sealed_size(c.frame), c.sealed);
        ASSERT_EQ(b.open(sealed, frame), lib::SecureChannel::Verdict::Frame);
        EXPECT_EQ(frame, head + body);
    }
}

TEST_F(ClientLibraryEncrypted, MovesMessagesOfEverySizeByteForByte) {
    auto key = invitation();
    auto options = fast(key);
    options.chunk_bytes = 64 << 20; // clamped to the encrypted bound
    auto [a, b] = pair_up(client_, base(server_), base(server_), key.room, options, options);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->encrypted() && b->encrypted());
    std::size_t sizes[] = {1, 100, 65497, 65498, 131016, 131017, 200000, 3 << 20, (32 << 20) + 5};
    unsigned seed = 0;
    for (auto size : sizes) {
        SCOPED_TRACE(size);
        for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
            auto message = pattern(size, ++seed);
            auto sent = client_.spawn(from->send(message));
            auto got = client_.receive(to);
            EXPECT_EQ(got.size(), size);
            EXPECT_TRUE(got == message);
            ASSERT_EQ(sent.wait_for(20s), std::future_status::ready);
            EXPECT_FALSE(sent.get());
        }
    }
}

// A rejoin is a new pairing: a handshake of its own, and the transfer goes on.
TEST_F(ClientLibraryEncrypted, RejoinHandshakesAgain) {
    auto key = invitation();
    std::atomic<unsigned> handshakes{0};
    FaultProxy proxy(server_.port());
    proxy.rewrite([&](bool to_client, Message message) {
        if (!to_client && message.opcode == 2 && !message.payload.empty() &&
            message.payload[0] == HANDSHAKE) {
            ++handshakes;
        }
        return std::vector<Message>{std::move(message)};
    });
    auto [a, b] = pair_up(client_, proxy.base(), base(server_), key.room, fast(key), fast(key));
    ASSERT_TRUE(a && b);
    auto first = client_.spawn(a->send("before"));
    EXPECT_EQ(client_.receive(b), "before");
    EXPECT_EQ(handshakes.load(), 1U);
    proxy.reset();
    auto second = client_.spawn(a->send("after"));
    EXPECT_EQ(client_.receive(b), "after");
    EXPECT_EQ(handshakes.load(), 2U);
    auto back = client_.spawn(b->send("back"));
    EXPECT_EQ(client_.receive(a), "back");
}

// What the path does to the messages the relay writes to b (the attacked
// side); `seen` holds what b sent and, across sessions, what was recorded.
struct Attack {
    const char* name;
    std::function<std::vector<Message>(Message, unsigned transport_index, std::vector<Message>&,
                                       const std::vector<Message>& own)>
        act;
};

bool is(const Message& message, char type) {
    return message.opcode == 2 && !message.payload.empty() && message.payload[0] == type;
}

TEST_F(ClientLibraryEncrypted, AttacksOnThePathEndTheAttackedSideTampered) {
    using List = std::vector<Message>;
    // transport_index: the how-many-th transport message to b this is (0:
    // the first after the handshake, a's resume frame).
    const Attack attacks[] = {
        {"flip a bit",
         [](Message m, unsigned i, List&, const List&) {
             if (i == 0) {
                 m.payload[m.payload.size() / 2] ^= 0x10;
             }
             return List{m};
         }},
        {"flip the type byte",
         [](Message m, unsigned i, List&, const List&) {
             if (i == 0) {
                 m.payload[0] = 0x03;
             }
             return List{m};
         }},
        {"truncate",
         [](Message m, unsigned i, List&, const List&) {
             if (i == 0) {
                 m.payload.pop_back();
             }
             return List{m};
         }},
        {"replay an earlier message",
         [](Message m, unsigned i, List& held, const List&) {
             if (i == 0) {
                 held.push_back(m);
                 return List{m};
             }
             if (i == 1) {
                 return List{held.front(), m};
             }
             return List{m};
         }},
        {"reorder two",
         [](Message m, unsigned i, List& held, const List&) {
             if (i == 0) {
                 held.push_back(m);
                 return List{};
             }
             if (i == 1) {
                 return List{m, held.front()};
             }
             return List{m};
         }},
        {"drop one",
         [](Message m, unsigned i, List&, const List&) { return i == 0 ? List{} : List{m}; }},
        {"reflect b's own message",
         [](Message m, unsigned i, List&, const List& own) {
             if (i == 1 && !own.empty()) {
                 return List{own.back(), m};
             }
             return List{m};
         }},
        {"a second handshake message",
         [](Message m, unsigned i, List& held, const List&) {
             if (is(m, HANDSHAKE)) {
                 held.push_back(m);
             }
             if (i == 1 && !held.empty()) {
                 return List{held.front(), m};
             }
             return List{m};
         }},
    };
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.name);
        auto key = invitation();
        std::mutex mutex;
        List held, own;
        unsigned transports = 0;
        FaultProxy proxy(server_.port());
        proxy.rewrite([&](bool to_client, Message message) {
            std::lock_guard lock(mutex);
            if (!to_client) {
                if (is(message, TRANSPORT)) {
                    own.push_back(message);
                }
                return List{};
            }
            if (!is(message, TRANSPORT)) {
                return attack.act(std::move(message), 1000, held, own);
            }
            return attack.act(std::move(message), transports++, held, own);
        });
        auto [a, b] = pair_up(client_, base(server_), proxy.base(), key.room, fast(key), fast(key));
        ASSERT_TRUE(a && b);
        auto sent = client_.spawn(a->send("must not arrive"));
        EXPECT_EQ(client_.receive(b), "(ended: tampered)");
        client_.drop_peers();
    }
}

// A transport message of an earlier session of the same room and key (the
// same invitation used twice) spliced into the next one.
TEST_F(ClientLibraryEncrypted, SpliceFromAnEarlierSessionEndsTampered) {
    auto key = invitation();
    std::mutex mutex;
    std::vector<Message> recorded;
    bool splicing = false;
    FaultProxy proxy(server_.port());
    proxy.rewrite([&](bool to_client, Message message) {
        std::lock_guard lock(mutex);
        if (!to_client || !is(message, TRANSPORT)) {
            return std::vector<Message>{std::move(message)};
        }
        if (!splicing) {
            recorded.push_back(message);
            return std::vector<Message>{std::move(message)};
        }
        // Before every later one: the first session's connections may still
        // pass a message or two while they close, and the second session's
        // first must not be missed for them.
        return std::vector<Message>{recorded.at(1), std::move(message)};
    });
    {
        auto [a, b] = pair_up(client_, base(server_), proxy.base(), key.room, fast(key, false),
                              fast(key, false));
        ASSERT_TRUE(a && b);
        auto sent = client_.spawn(a->send("first session"));
        EXPECT_EQ(client_.receive(b), "first session");
        client_.drop_peers();
    }
    {
        std::lock_guard lock(mutex);
        ASSERT_GE(recorded.size(), 2U);
        splicing = true;
    }
    auto [a, b] = pair_up(client_, base(server_), proxy.base(), key.room, fast(key), fast(key));
    ASSERT_TRUE(a && b);
    auto sent = client_.spawn(a->send("second session"));
    EXPECT_EQ(client_.receive(b), "(ended: tampered)");
}

// The next event that is not a text of the relay's other than "peer-ready".
std::optional<WsEvent> next_of(WsClient& client) {
    for (;;) {
        auto event = client.next(10s);
        if (!event || event->kind != WsEvent::Kind::Text || event->data == "peer-ready") {
            return event;
        }
    }
}

// A client in the free slot without the key: a Peer with another invitation
// in either slot (the responder, b, finds out; the initiator then hears
// nothing, as from a silent peer), and a raw client with made-up handshake
// messages.
TEST_F(ClientLibraryEncrypted, StrangerInTheFreeSlotEndsStranger) {
    for (bool stranger_is_a : {true, false}) {
        SCOPED_TRACE(stranger_is_a ? "a Peer with another key in a" : "... in b");
        auto key = invitation();
        auto other = invitation();
        other.room = key.room;
        auto [a, b] = pair_up(client_, base(server_), base(server_), key.room,
                              fast(stranger_is_a ? other : key), fast(stranger_is_a ? key : other));
        ASSERT_TRUE(a && b);
        auto sent = client_.spawn(a->send("for the invited only"));
        EXPECT_EQ(client_.receive(b), "(ended: stranger)");
        client_.drop_peers();
    }
    struct Row {
        const char* name;
        char slot; // the raw client's
        std::string message;
    };
    Row rows[] = {
        {"a made-up answer", 'b', std::string(1, HANDSHAKE) + pattern(48, 1)},
        {"a made-up first message", 'a', std::string(1, HANDSHAKE) + pattern(48, 2)},
        {"a short one", 'a', std::string(1, HANDSHAKE) + pattern(20, 3)},
        {"an unknown type", 'a', std::string(1, 0x07) + pattern(48, 4)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto key = invitation();
        WsClient raw(server_.port(), "/v1/rpc/" + key.room + "/" + row.slot);
        std::string peer_slot = row.slot == 'a' ? "b" : "a";
        auto joined = std::async(std::launch::async, [&] {
            return client_.join(base(server_), key.room, peer_slot, fast(key));
        });
        auto ready = next_of(raw);
        ASSERT_TRUE(ready && ready->data == "peer-ready");
        if (row.slot == 'b') {
            auto first = next_of(raw); // a's first handshake message
            ASSERT_TRUE(first && first->kind == WsEvent::Kind::Binary);
            EXPECT_EQ(first->data.size(), 49U);
            EXPECT_EQ(first->data[0], HANDSHAKE);
        }
        raw.send_binary(row.message);
        auto* peer = joined.get();
        ASSERT_TRUE(peer);
        EXPECT_EQ(client_.receive(peer), "(ended: stranger)");
        client_.drop_peers();
    }
}

// Slot "a" played by hand with the Noise core: transport messages that come
// before its handshake message (its previous pairing's) are dropped by b,
// which answers the handshake and sends its resume; one after the handshake
// that does not authenticate ends b as Tampered.
TEST_F(ClientLibraryEncrypted, StaleTransportBeforeTheHandshakeIsDropped) {
    auto key = invitation();
    WsClient raw(server_.port(), "/v1/rpc/" + key.room + "/a");
    auto joined = std::async(std::launch::async,
                             [&] { return client_.join(base(server_), key.room, "b", fast(key)); });
    auto ready = next_of(raw);
    ASSERT_TRUE(ready && ready->data == "peer-ready");
    auto* b = joined.get();
    ASSERT_TRUE(b);
    raw.send_binary(std::string(1, TRANSPORT) + pattern(100, 5)); // stale: dropped
    noise::HandshakeOptions options;
    options.prologue = noise::e2e_prologue(lib::Endpoint::Rpc, key.room);
    options.psk = key.key;
    auto handshake = noise::Handshake::start(options);
    ASSERT_TRUE(handshake);
    auto first = handshake->write_message({});
    ASSERT_TRUE(first);
    raw.send_binary(std::string(1, HANDSHAKE) + *first);
    auto answer = next_of(raw);
    ASSERT_TRUE(answer && answer->kind == WsEvent::Kind::Binary);
    ASSERT_EQ(answer->data.size(), 49U);
    ASSERT_EQ(answer->data[0], HANDSHAKE);
    EXPECT_TRUE(handshake->read_message(std::string_view(answer->data).substr(1)));
    auto transport = handshake->transport();
    ASSERT_TRUE(transport);
    auto resume = next_of(raw); // b's resume frame, sealed in one segment
    ASSERT_TRUE(resume && resume->kind == WsEvent::Kind::Binary);
    ASSERT_EQ(resume->data[0], TRANSPORT);
    EXPECT_TRUE(transport->receive.decrypt_with_ad(std::string(1, '\x01'), resume->data.substr(1)));
    raw.send_binary(std::string(1, TRANSPORT) + pattern(100, 6)); // now: not from a
    EXPECT_EQ(client_.receive(b), "(ended: tampered)");
}

// A peer that never answers the handshake is a silent one (its peer timeout).
TEST_F(ClientLibraryEncrypted, NoHandshakeAnswerIsASilentPeer) {
    auto key = invitation();
    WsClient raw(server_.port(), "/v1/rpc/" + key.room + "/b");
    auto joined = std::async(std::launch::async, [&] {
        return client_.join(base(server_), key.room, "a", fast(key, false));
    });
    auto ready = next_of(raw);
    ASSERT_TRUE(ready && ready->data == "peer-ready");
    auto* a = joined.get();
    ASSERT_TRUE(a);
    EXPECT_EQ(client_.receive(a), "(ended: peer-gone)");
}

TEST_F(ClientLibraryEncrypted, RawModeIsRefused) {
    auto key = invitation();
    auto options = fast(key);
    options.raw = true;
    auto joined = client_.spawn(lib::Peer::join(base(server_), key, "a", options));
    EXPECT_THROW(joined.get(), std::invalid_argument);
}

} // namespace
} // namespace relay::testing
