// The memory a hostile pair of WebSocket clients can make the relay hold.
//
// Per connection the relay holds at most one message being read, the eight
// of its outbound queue and one being written: ten messages of at most
// 32 MiB. A client that stops reading while its peer floods the largest
// messages fills exactly that: its queue and its pending write (nine
// messages), plus the message the flooder's connection is reading. The test
// floods a channel room (the flooder is ended when the queue is full) and an
// rpc room (the flooder goes on, its surplus dropped) and checks the peak
// resident memory (VmHWM) against that model, and that the memory is given
// back once the connections end.
//
// SOAK_FULL_HOUSE=1 also runs it in every room of both tables at once, with
// slow readers instead of stalled ones so that the queues stay full.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "soak/peer.hpp"
#include "soak/soak_client.hpp"
#include "support/process.hpp"

#ifndef RELAY_EXECUTABLE
#error "RELAY_EXECUTABLE must name the relay executable to test"
#endif

namespace relay::soak {
namespace {

constexpr long MESSAGE_LIMIT = 33'554'432;
constexpr long QUEUE_CAPACITY = 8;
// Messages one stalled slot and its flooding peer hold: the queue, the
// pending write, and the flooder's message being read.
constexpr long MESSAGES_PER_HOSTILE_PAIR = QUEUE_CAPACITY + 1 + 1;
// What the relay needs besides the messages (buffers, frames, allocator slack).
constexpr long SLACK_KIB = 48 * 1024;

#ifdef SOAK_SANITIZED
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

void report(const std::string& line) {
    std::printf("[memory] %s\n", line.c_str());
    std::fflush(stdout);
}

long mib(long kib) {
    return kib / 1024;
}

struct HostilePair {
    std::string path_stalled;
    std::string path_flooder;
    bool channel = false;
};

// One room: the stalled client takes its slot first and never reads (or,
// with `slow_reader`, reads just fast enough that no write of the largest
// message outlasts the write limit, so its queue stays full for as long as the
// flood goes on); the flooder sends the largest messages under the burst
// limit until the relay ends it (channel) or `flood_for` has passed (rpc).
void run_hostile_pair(std::uint16_t port, const HostilePair& pair, Clock::duration flood_for,
                      const std::string& frame, std::atomic<int>& flooders_ended,
                      bool slow_reader) {
    auto stalled = WsClient::open(port, pair.path_stalled, after(10s),
                                  /*receive_buffer=*/slow_reader ? 65536 : 4096);
    auto flooder = WsClient::open(port, pair.path_flooder, after(10s));
    if (!stalled.client || !flooder.client) {
        ADD_FAILURE() << "hostile pair not admitted: " << stalled.status << " " << flooder.status;
        return;
    }
    std::atomic<bool> flooding{true};
    std::thread reader;
    if (slow_reader) {
        // At most 64 KiB every 4 ms (about 16 MB/s): a 32 MiB message takes
        // some 2 s of the 10 s limit, with room for a busy machine.
        reader = std::thread([&] {
            std::array<char, 65536> chunk{};
            auto& socket = stalled.client->socket();
            for (int i = 0; i < 1'000'000 && flooding.load(); ++i) {
                if (socket.receive_some(chunk.data(), chunk.size(), after(4ms)) == -1) {
                    break;
                }
                std::this_thread::sleep_for(4ms);
            }
        });
    }
    const auto stop = after(flood_for);
    const auto spacing = pair.channel ? 80ms : 25ms;
    for (int i = 0; i < 2000 && Clock::now() < stop; ++i) {
        if (!flooder.client->send_raw(frame, after(20s))) {
            ++flooders_ended;
            break;
        }
        std::this_thread::sleep_for(spacing);
    }
    flooding = false;
    if (reader.joinable()) {
        reader.join();
    }
    stalled.client->leave(Leave::Reset);
    flooder.client->leave(Leave::Close);
}

// Runs `pairs` at once and returns the peak resident memory above `base`.
long flood(testing::RelayProcess& relay, const std::vector<HostilePair>& pairs,
           Clock::duration flood_for, long base_kib, int& ended, bool slow_readers = false) {
    const std::string frame = client_frame(OP_BINARY, std::string(MESSAGE_LIMIT, 'h'));
    std::atomic<int> flooders_ended{0};
    std::atomic<bool> done{false};
    long highest_seen = 0;
    std::thread sampler([&] {
        for (int i = 0; i < 100000 && !done.load(); ++i) {
            highest_seen = std::max(highest_seen, view_process(relay.process().pid()).rss_kib);
            std::this_thread::sleep_for(50ms);
        }
    });
    std::vector<std::thread> threads;
    for (const auto& pair : pairs) {
        threads.emplace_back([&] {
            run_hostile_pair(relay.port(), pair, flood_for, frame, flooders_ended, slow_readers);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    done = true;
    sampler.join();
    ended = flooders_ended.load();
    auto peak = view_process(relay.process().pid()).peak_rss_kib;
    report("sampled VmRSS peak " + std::to_string(mib(highest_seen)) + " MiB, VmHWM " +
           std::to_string(mib(peak)) + " MiB, base " + std::to_string(mib(base_kib)) + " MiB");
    return peak - base_kib;
}

long settle_rss(testing::RelayProcess& relay, long target_kib) {
    long rss = view_process(relay.process().pid()).rss_kib;
    for (int i = 0; i < 80 && rss > target_kib; ++i) {
        std::this_thread::sleep_for(250ms);
        rss = view_process(relay.process().pid()).rss_kib;
    }
    return rss;
}

constexpr long BODY_LIMIT = 2'097'152;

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

// A trigger's answer is rewritten as it is read: the largest answer made of
// the smallest elements costs a few times its size, not a value per element
// (a tree of values would take more than a gigabyte for this one).
TEST(MemoryBound, LargeTriggerAnswerIsNotMultiplied) {
    if (SANITIZED) {
        GTEST_SKIP() << "resident memory is not meaningful under sanitizers";
    }
    testing::RelayProcess relay(testing::under_test("RELAY_UNDER_TEST", RELAY_EXECUTABLE));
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

// Of a trigger's body only the hook id is kept while it waits for its answer
// (up to 15 s): eight waiting triggers (one per rpc room) with the largest
// bodies of the smallest elements hold little more than the bodies.
TEST(MemoryBound, WaitingTriggersKeepOnlyTheirBodies) {
    if (SANITIZED) {
        GTEST_SKIP() << "resident memory is not meaningful under sanitizers";
    }
    testing::RelayProcess relay(testing::under_test("RELAY_UNDER_TEST", RELAY_EXECUTABLE));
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

TEST(MemoryBound, HostilePairsStayWithinTheBound) {
    if (SANITIZED) {
        GTEST_SKIP() << "resident memory is not meaningful under sanitizers";
    }
    testing::RelayProcess relay(testing::under_test("RELAY_UNDER_TEST", RELAY_EXECUTABLE));
    ASSERT_TRUE(http_roundtrip(relay.port(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", after(5s)));
    const long base = view_process(relay.process().pid()).rss_kib;

    const std::string channel_room = fresh_room("hostile");
    const std::string rpc_room = fresh_room("hostile");
    const std::vector<HostilePair> pairs = {
        {channel_path(channel_room, 'b'), channel_path(channel_room, 'a'), true},
        {rpc_path(rpc_room, 'a'), rpc_path(rpc_room, 'b'), false},
    };
    int ended = 0;
    // The rpc flooder goes on past the write limit (10 s), until the relay
    // has ended the stalled client.
    const long grown = flood(relay, pairs, 14s, base, ended);
    const long model =
        static_cast<long>(pairs.size()) * MESSAGES_PER_HOSTILE_PAIR * (MESSAGE_LIMIT / 1024);
    report("two hostile pairs: peak " + std::to_string(mib(grown)) + " MiB above the base; model " +
           std::to_string(mib(model)) + " MiB (+" + std::to_string(mib(SLACK_KIB)) + " MiB slack)");

    EXPECT_EQ(ended, 1) << "the channel flooder is ended once the stalled queue is full";
    EXPECT_LE(grown, model + SLACK_KIB) << "peak resident memory within the model";
    // Precondition of the measurement: the flood really filled the queues.
    EXPECT_GE(grown, model / 2) << "the hostile clients did not fill the queues";

    const long after_kib = settle_rss(relay, base + SLACK_KIB);
    report("after the connections ended: VmRSS " + std::to_string(mib(after_kib)) + " MiB");
    EXPECT_LE(after_kib, base + SLACK_KIB) << "the memory was given back";
    EXPECT_EQ(relay.process().poll(), testing::ExitStatus{});
}

TEST(MemoryBound, EveryRoomHostile) {
    const char* full = std::getenv("SOAK_FULL_HOUSE");
    if (SANITIZED || full == nullptr || std::string(full) != "1") {
        GTEST_SKIP() << "set SOAK_FULL_HOUSE=1 (needs about 5 GiB)";
    }
    testing::RelayProcess relay(testing::under_test("RELAY_UNDER_TEST", RELAY_EXECUTABLE));
    ASSERT_TRUE(http_roundtrip(relay.port(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", after(5s)));
    const long base = view_process(relay.process().pid()).rss_kib;
    std::vector<HostilePair> pairs;
    for (int i = 0; i < 4; ++i) {
        auto room = fresh_room("house");
        pairs.push_back({channel_path(room, 'a'), channel_path(room, 'b'), true});
    }
    for (int i = 0; i < 8; ++i) {
        auto room = fresh_room("house");
        pairs.push_back({rpc_path(room, 'b'), rpc_path(room, 'a'), false});
    }
    int ended = 0;
    // Slow readers keep every queue full while the flood lasts.
    const long grown = flood(relay, pairs, 45s, base, ended, /*slow_readers=*/true);
    const long model =
        static_cast<long>(pairs.size()) * MESSAGES_PER_HOSTILE_PAIR * (MESSAGE_LIMIT / 1024);
    report("every room hostile: peak " + std::to_string(mib(grown)) +
           " MiB above the base; model " + std::to_string(mib(model)) + " MiB");
    EXPECT_LE(grown, model + SLACK_KIB);
    // How close the flood came to the model depends on how fast this machine
    // moves 12 floods at once; it is reported, not required.
    report("the flood reached " + std::to_string(100 * grown / model) + "% of the model");
    const long after_kib = settle_rss(relay, base + SLACK_KIB);
    report("after the connections ended: VmRSS " + std::to_string(mib(after_kib)) + " MiB");
    EXPECT_LE(after_kib, base + SLACK_KIB);
}

} // namespace
} // namespace relay::soak
