// Faults found in the relay by the soak and fuzz work, each shown against the
// real executable by a test that fails until the fault is fixed. Not
// registered in CTest; run build/<preset>/tests/soak/relay_fault_test.

#include "soak/peer.hpp"
#include "soak/soak_client.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <array>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <poll.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "support/process.hpp"

#ifndef RELAY_EXECUTABLE
#error "RELAY_EXECUTABLE must name the relay executable to test"
#endif

namespace relay::soak {
namespace {

constexpr long MESSAGE_LIMIT = 33'554'432;
constexpr long BODY_LIMIT = 2'097'152;

long mib(long kib) {
    return kib / 1024;
}

void report(const std::string& line) {
    std::printf("[fault] %s\n", line.c_str());
    std::fflush(stdout);
}

// A trigger answered by slot "a" with `answer`; returns the caller's answer.
std::optional<HttpAnswer> answer_trigger(std::uint16_t port, const std::string& room,
                                         WsClient& slot_a, const std::string& answer) {
    auto caller = Socket::connect(port, after(5s));
    if (!caller || !caller->send_all(trigger_request(room, "h"), after(5s))) {
        return std::nullopt;
    }
    auto envelope = slot_a.next_message(after(10s));
    if (envelope.kind != WsEvent::Kind::Binary) {
        ADD_FAILURE() << "no envelope: " << static_cast<int>(envelope.kind) << " " << envelope.data;
        return std::nullopt;
    }
    if (!slot_a.send_binary(answer, after(60s))) {
        ADD_FAILURE() << "answer not sent";
        return std::nullopt;
    }
    return read_http_answer(*caller, after(120s));
}

// The answer to a trigger is read into a tree of JSON values before it is
// written back: each small element of a large answer costs a 56-byte value
// (and the array's growth doubles that for a moment), so a 32 MiB answer of
// numbers makes the relay take more than a gigabyte for one call. A relay
// that checked and re-wrote the answer without a tree (or refused answers it
// cannot hold) would need a few times the answer's size.
TEST(RelayFault, LargeTriggerAnswerIsNotMultipliedInMemory) {
    testing::RelayProcess relay(RELAY_EXECUTABLE);
    const auto pid = relay.process().pid();
    const std::string room = fresh_room("dom");
    auto slot_a = WsClient::open(relay.port(), rpc_path(room, 'a'), after(5s));
    ASSERT_TRUE(slot_a.client);
    const long base = view_process(pid).rss_kib;

    std::string answer = "[";
    answer.reserve(MESSAGE_LIMIT);
    while (answer.size() + 4 <= MESSAGE_LIMIT) {
        answer += "0,";
    }
    answer += "0]";
    auto got = answer_trigger(relay.port(), room, *slot_a.client, answer);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200U);
    EXPECT_EQ(got->body.size(), answer.size());

    const long grown = view_process(pid).peak_rss_kib - base;
    report("a 32 MiB answer of numbers: peak " + std::to_string(mib(grown)) + " MiB above base");
    // The message, one copy of it and the written answer, with room to spare.
    EXPECT_LE(grown, 6 * (MESSAGE_LIMIT / 1024));
    slot_a.client->leave(Leave::Close);
}

// The trigger's request body is read into the same tree of values, and the
// tree is kept while the trigger waits for its answer (up to 15 s), though
// only the hook id is used: eight waiting triggers (one per rpc room) with
// 2 MiB bodies of small values hold hundreds of MiB.
TEST(RelayFault, WaitingTriggersDoNotKeepTheirParsedBodies) {
    testing::RelayProcess relay(RELAY_EXECUTABLE);
    const auto pid = relay.process().pid();
    std::vector<std::unique_ptr<WsClient>> silent;
    std::vector<std::string> rooms;
    for (int i = 0; i < 8; ++i) {
        rooms.push_back(fresh_room("body"));
        auto opened = WsClient::open(relay.port(), rpc_path(rooms.back(), 'a'), after(5s));
        ASSERT_TRUE(opened.client);
        silent.push_back(std::move(opened.client));
    }
    const long base = view_process(pid).rss_kib;
    std::string body = R"({"hook":"h","pad":[)";
    while (body.size() + 8 < BODY_LIMIT) {
        body += "0,";
    }
    body += "0]}";
    std::vector<Socket> callers;
    for (const auto& room : rooms) {
        auto caller = Socket::connect(relay.port(), after(5s));
        ASSERT_TRUE(caller);
        std::string request = "POST /v1/persona/" + room +
                              "/v/p/automation/trigger HTTP/1.1\r\nHost: x\r\n"
                              "Authorization: Bearer t\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
        ASSERT_TRUE(caller->send_all(request, after(10s)));
        callers.push_back(std::move(*caller));
    }
    for (auto& client : silent) {
        ASSERT_EQ(client->next_message(after(10s)).kind, WsEvent::Kind::Binary);
    }
    // All eight wait now (nobody answers).
    const long held = view_process(pid).rss_kib - base;
    report("eight waiting triggers with 2 MiB bodies: " + std::to_string(mib(held)) + " MiB held");
    EXPECT_LE(held, 8 * 2 * (BODY_LIMIT / 1024) + 16 * 1024);
}

// HTTP/1.1 responses are written without a time limit: a caller that stops
// reading keeps its answer in the relay's memory (and its descriptor) for as
// long as it likes, and one rpc client in slot "a" can answer trigger after
// trigger with large answers. The WebSocket side ends such a reader at its
// write limit (10 s); here nothing does.
TEST(RelayFault, StalledTriggerCallerIsEndedAndItsAnswerFreed) {
    testing::RelayProcess relay(RELAY_EXECUTABLE);
    const auto pid = relay.process().pid();
    const std::string room = fresh_room("stall");
    auto slot_a = WsClient::open(relay.port(), rpc_path(room, 'a'), after(5s));
    ASSERT_TRUE(slot_a.client);
    const long base = view_process(pid).rss_kib;
    const int base_fds = view_process(pid).descriptors;

    constexpr int CALLERS = 6;
    const std::string answer = "\"" + std::string(16U << 20, 'x') + "\"";
    std::vector<Socket> stalled;
    for (int i = 0; i < CALLERS; ++i) {
        auto caller = Socket::connect(relay.port(), after(5s), /*receive_buffer=*/4096);
        ASSERT_TRUE(caller && caller->send_all(trigger_request(room, "h"), after(5s)));
        auto envelope = slot_a.client->next_message(after(10s));
        ASSERT_EQ(envelope.kind, WsEvent::Kind::Binary);
        ASSERT_TRUE(slot_a.client->send_binary(answer, after(30s)));
        stalled.push_back(std::move(*caller)); // never read
        // The next trigger is accepted once this one has its answer.
        std::this_thread::sleep_for(300ms);
    }
    const long held = view_process(pid).rss_kib - base;
    report(std::to_string(CALLERS) + " callers that do not read: " + std::to_string(mib(held)) +
           " MiB held");

    // Well past any reasonable write limit.
    std::this_thread::sleep_for(25s);
    const auto later = view_process(pid);
    report("25 s later: " + std::to_string(mib(later.rss_kib - base)) + " MiB held, " +
           std::to_string(later.descriptors - base_fds) + " descriptors more than before");
    EXPECT_LE(later.rss_kib - base, 32 * 1024) << "the stalled answers are still held";
    EXPECT_EQ(later.descriptors, base_fds) << "the stalled callers' connections are still open";
    slot_a.client->leave(Leave::Close);
}

// One HTTP/2 connection may open 200 streams, and each may buffer a request
// body of up to 2 MiB before it ends (nghttp2 acknowledges the data as it
// arrives, so flow control does not hold the client back): one connection
// makes the relay hold about 400 MiB, and connections are not limited.
TEST(RelayFault, OneHttp2ConnectionCannotBufferHundredsOfBodies) {
    testing::RelayProcess relay(RELAY_EXECUTABLE);
    const auto pid = relay.process().pid();
    const long base = view_process(pid).rss_kib;

    auto socket = Socket::connect(relay.port(), after(5s));
    ASSERT_TRUE(socket);

    struct Upload {
        std::size_t left = BODY_LIMIT - 1;
    };
    std::vector<Upload> uploads(200);
    nghttp2_session_callbacks* callbacks = nullptr;
    ASSERT_EQ(nghttp2_session_callbacks_new(&callbacks), 0);
    nghttp2_session* session = nullptr;
    ASSERT_EQ(nghttp2_session_client_new(&session, callbacks, nullptr), 0);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);

    const std::string path = "/v1/persona/" + fresh_room("h2") + "/v/p/automation/trigger";
    auto make_nv = [](const char* name, const std::string& value) {
        return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                          std::strlen(name), value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    const std::string method = "POST", scheme = "http", authority = "x";
    std::array<nghttp2_nv, 4> headers = {make_nv(":method", method), make_nv(":scheme", scheme),
                                         make_nv(":authority", authority),
                                         make_nv(":path", path)};
    nghttp2_data_provider provider{};
    provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf,
                                std::size_t length, std::uint32_t*, nghttp2_data_source* source,
                                void*) -> ssize_t {
        auto* upload = static_cast<Upload*>(source->ptr);
        if (upload->left == 0) {
            return NGHTTP2_ERR_DEFERRED; // the body never ends
        }
        auto n = std::min(length, upload->left);
        std::memset(buf, '[', n);
        upload->left -= n;
        return static_cast<ssize_t>(n);
    };
    for (auto& upload : uploads) {
        provider.source.ptr = &upload;
        ASSERT_GT(nghttp2_submit_request(session, nullptr, headers.data(), headers.size(),
                                         &provider, nullptr),
                  0);
    }

    // Drive the session until the bodies are sent or 60 s have passed.
    const auto deadline = after(60s);
    std::array<char, 65536> chunk{};
    std::size_t total = 0;
    while (Clock::now() < deadline) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(session, &data);
        if (n > 0) {
            ASSERT_TRUE(socket->send_all(
                std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)),
                after(10s)));
            continue;
        }
        total = 0;
        for (const auto& upload : uploads) {
            total += BODY_LIMIT - 1 - upload.left;
        }
        if (total == uploads.size() * (BODY_LIMIT - 1)) {
            break;
        }
        auto got = socket->receive_some(chunk.data(), chunk.size(), after(1s));
        if (got == -2) {
            continue;
        }
        ASSERT_GT(got, 0) << "the relay ended the connection";
        ASSERT_GE(nghttp2_session_mem_recv(session, reinterpret_cast<std::uint8_t*>(chunk.data()),
                                           static_cast<std::size_t>(got)),
                  0);
    }
    std::this_thread::sleep_for(500ms);
    const long held = view_process(pid).rss_kib - base;
    report("one HTTP/2 connection sent " + std::to_string(total >> 20) +
           " MiB of unfinished bodies; the relay holds " + std::to_string(mib(held)) + " MiB");
    EXPECT_LE(held, 16 * (BODY_LIMIT / 1024));
    nghttp2_session_del(session);
}

// The relay hands the WebSocket stream the bytes a client sent right behind
// its upgrade request, inside a 144-byte stand-in request; the stream copies
// them into its 1536-byte read buffer, so more than 1392 such bytes make the
// handshake fail: the client gets no answer at all, only the end of the
// connection. (Clients should wait for the 101, but the relay means to keep
// these bytes; it should keep them all or refuse with an HTTP answer.)
TEST(RelayFault, FramesSentRightBehindTheUpgradeRequestAreKept) {
    testing::RelayProcess relay(RELAY_EXECUTABLE);
    Figures figures;
    const std::string room = fresh_room("early");
    auto peer = Peer::open(figures, relay.port(), rpc_path(room, 'a'), "peer", after(5s));
    ASSERT_TRUE(peer);
    const auto stream = fresh_stream_id();
    peer->inbox().expect(stream, true);

    std::string bytes = upgrade_request(rpc_path(room, 'b'));
    for (int seq = 1; seq <= 3; ++seq) {
        bytes += client_frame(OP_BINARY, stamped_payload(stream, static_cast<std::uint64_t>(seq), 600));
    }
    auto socket = Socket::connect(relay.port(), after(5s));
    ASSERT_TRUE(socket && socket->send_all(bytes, after(5s)));
    std::string head;
    std::array<char, 4096> chunk{};
    while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = socket->receive_some(chunk.data(), chunk.size(), after(5s));
        if (n <= 0) {
            break;
        }
        head.append(chunk.data(), static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << "answer: \"" << head << "\"";
    EXPECT_TRUE(Peer::wait_for([&] { return peer->inbox().received_from(stream) == 3; }, after(5s)))
        << "messages that arrived: " << peer->inbox().received_from(stream);
    EXPECT_TRUE(figures.violations().empty());
    peer->leave(Leave::Close);
}

// "peer-ready" is sent by each pump when it starts, to both slots if both are
// taken. When the two clients of a room join at nearly the same moment, both
// pumps find the room full and both announce: each client is told twice, and
// the second announcement can arrive after the peer's first messages (a
// client that treats "peer-ready" as a new peer then starts over mid-session).
// Each pairing should be announced once. (A race: the test tries many times.)
TEST(RelayFault, SimultaneousJoinersAreAnnouncedOnce) {
    testing::RelayProcess relay(RELAY_EXECUTABLE);
    Figures figures;
    int repeated = 0;
    int rounds = 0;
    for (; rounds < 300 && repeated == 0; ++rounds) {
        const std::string room = fresh_room("twice");
        std::atomic<int> ready{0};
        std::unique_ptr<Peer> peers[2];
        std::thread joiners[2];
        for (int i = 0; i < 2; ++i) {
            joiners[i] = std::thread([&, i] {
                auto socket = Socket::connect(relay.port(), after(5s));
                auto request = upgrade_request(rpc_path(room, i == 0 ? 'a' : 'b'));
                ++ready;
                Peer::wait_for([&] { return ready.load() == 2; }, after(5s));
                if (!socket || !socket->send_all(request, after(5s))) {
                    return;
                }
                std::string head;
                std::array<char, 4096> chunk{};
                while (head.find("\r\n\r\n") == std::string::npos) {
                    auto n = socket->receive_some(chunk.data(), chunk.size(), after(5s));
                    if (n <= 0) {
                        return;
                    }
                    head.append(chunk.data(), static_cast<std::size_t>(n));
                }
                if (head.starts_with("HTTP/1.1 101 ")) {
                    auto client = std::make_unique<WsClient>(std::move(*socket),
                                                             head.substr(head.find("\r\n\r\n") + 4));
                    peers[i] = std::make_unique<Peer>(figures, "joiner", std::move(client), after(10s));
                }
            });
        }
        for (auto& joiner : joiners) {
            joiner.join();
        }
        ASSERT_TRUE(peers[0] && peers[1]);
        ASSERT_TRUE(Peer::wait_for(
            [&] { return peers[0]->announcements() >= 1 && peers[1]->announcements() >= 1; },
            after(5s)));
        std::this_thread::sleep_for(50ms);
        for (auto& peer : peers) {
            repeated += peer->announcements() - 1;
            peer->leave(Leave::Close);
        }
    }
    report(std::to_string(repeated) + " repeated announcements in " + std::to_string(rounds) +
           " rounds of two clients joining together");
    EXPECT_EQ(repeated, 0);
}

// A connection that never completes a request is kept open for ever: no
// header (or body) read has a time limit, so idle connections can take every
// descriptor the relay has, and then it admits nobody. (Behind the reverse
// proxy the proxy's own timeouts apply; the relay itself has none.)
TEST(RelayFault, ConnectionThatSendsNothingIsEnded) {
    testing::RelayProcess relay(RELAY_EXECUTABLE);
    auto idle = Socket::connect(relay.port(), after(5s));
    ASSERT_TRUE(idle);
    auto partial = Socket::connect(relay.port(), after(5s));
    ASSERT_TRUE(partial && partial->send_all("GET /health HTTP/1.1\r\nX-Slow: ", after(5s)));
    std::array<char, 256> chunk{};
    auto idle_end = idle->receive_some(chunk.data(), chunk.size(), after(90s));
    auto partial_end = partial->receive_some(chunk.data(), chunk.size(), after(1s));
    EXPECT_NE(idle_end, -2) << "a connection that sent nothing is still open after 90 s";
    EXPECT_NE(partial_end, -2) << "a connection with half a request is still open after 90 s";
}

} // namespace
} // namespace relay::soak
