// The C++ client library's pure parts: the framing (the same bytes as the
// JavaScript library's), how an ending is told apart, the trigger envelope
// and the token comparison.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include <vostrel_relay_client/ending.hpp>
#include <vostrel_relay_client/framing.hpp>
#include <vostrel_relay_client/protocol.hpp>
#include <vostrel_relay_client/responder.hpp>

#include "client/pacing.hpp"

namespace relay::client {
namespace {

using namespace std::chrono_literals;

TEST(ClientFraming, DataAndResumeRoundTrip) {
    auto data = encode_data(3, 2, 7, 1ULL << 33, true, "payload");
    ASSERT_EQ(data.size(), DATA_HEADER_BYTES + 7);
    // Byte layout shared with clients/js/src/framing.js.
    EXPECT_EQ(data.substr(0, 9), std::string("\x01\x00\x00\x00\x03\x00\x00\x00\x02", 9));
    auto frame = decode_frame(data);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->type, FrameType::Data);
    EXPECT_EQ(frame->message, 7u);
    EXPECT_EQ(frame->offset, 1ULL << 33);
    EXPECT_TRUE(frame->last);
    EXPECT_EQ(frame->payload, "payload");

    auto bytes = encode_resume(1, 0, "SESSION1", "PEER0001", 4, 99); // the frame points into it
    auto resume = decode_frame(bytes);
    ASSERT_TRUE(resume);
    EXPECT_EQ(resume->session, "SESSION1");
    EXPECT_EQ(resume->peer_session, "PEER0001");
    EXPECT_EQ(resume->message, 4u);
    EXPECT_EQ(resume->offset, 99u);
    EXPECT_FALSE(elicits_ack(FrameType::Ack));
    EXPECT_TRUE(elicits_ack(FrameType::Heartbeat));
}

TEST(ClientFraming, RejectsWhatIsNotAFrame) {
    for (std::string bytes : {std::string(), std::string(8, '\x02'), std::string(9, '\x09'),
                              std::string("\x01") + std::string(12, '\0'),
                              std::string("\x04") + std::string(30, '\0')}) {
        SCOPED_TRACE(bytes.size());
        EXPECT_FALSE(decode_frame(bytes));
    }
}

TEST(ClientEnding, ToldApartByWhatTheClientKnows) {
    using Clock = EndingFacts::Clock;
    auto t0 = Clock::time_point{};
    struct Row {
        Endpoint endpoint;
        Clock::duration ended, last_activity;
        unsigned recent;
        std::optional<Clock::duration> last_binary;
        bool framed;
        EndingKind kind;
        bool reset = false;
    };
    Row rows[] = {
        {Endpoint::Channel, 600s, 599s, 1, {}, true, EndingKind::Lifetime},
        {Endpoint::Rpc, 3600s, 3599s, 1, {}, true, EndingKind::Lifetime},
        {Endpoint::Channel, 61s, 0s, 0, {}, true, EndingKind::Idle},
        {Endpoint::Rpc, 61s, 0s, 0, {}, true, EndingKind::Network},
        {Endpoint::Channel, 5s, 5s, 17, {}, true, EndingKind::Rate},
        {Endpoint::Rpc, 5s, 5s, 17, {}, true, EndingKind::Network},
        {Endpoint::Channel, 5s, 5s, 1, 4900ms, true, EndingKind::PeerGone},
        {Endpoint::Channel, 5s, 5s, 1, 4900ms, false, EndingKind::Undeliverable},
        {Endpoint::Rpc, 5s, 5s, 1, 4900ms, true, EndingKind::Network},
        // A reset while sending is the network's, not the relay ending a sender alone.
        {Endpoint::Channel, 5s, 5s, 1, 4900ms, true, EndingKind::Network, true},
        {Endpoint::Channel, 5s, 5s, 1, 4900ms, false, EndingKind::Network, true},
    };
    for (const auto& row : rows) {
        EndingFacts facts{row.endpoint,   t0,         t0 + row.last_activity,
                          t0 + row.ended, row.recent, std::nullopt,
                          row.framed,     row.reset};
        if (row.last_binary) {
            facts.last_binary_at = t0 + *row.last_binary;
        }
        EXPECT_EQ(ending_name(classify_ending(facts)), ending_name(row.kind));
    }
}

// The names are the JavaScript library's (clients/js/src/ending.js), and each
// kind has advice of its own.
TEST(ClientEnding, NamesAreTheJavaScriptLibrarys) {
    struct Row {
        EndingKind kind;
        std::string_view name;
    };
    Row rows[] = {
        {EndingKind::Closed, "closed"},
        {EndingKind::Refused, "refused"},
        {EndingKind::Rate, "rate"},
        {EndingKind::Idle, "idle"},
        {EndingKind::Lifetime, "lifetime"},
        {EndingKind::PeerGone, "peer-gone"},
        {EndingKind::Undeliverable, "undeliverable"},
        {EndingKind::Protocol, "protocol"},
        {EndingKind::Network, "network"},
        {EndingKind::PeerChanged, "peer-changed"},
        {EndingKind::Stranger, "stranger"},
        {EndingKind::Tampered, "tampered"},
    };
    std::set<std::string_view> advice;
    for (const auto& row : rows) {
        EXPECT_EQ(ending_name(row.kind), row.name);
        advice.insert(ending_advice(row.kind));
    }
    EXPECT_EQ(advice.size(), std::size(rows));
}

TEST(ClientPacing, KeepsUnderTheBurstLimit) {
    Pacer pacer(16);
    auto now = std::chrono::steady_clock::time_point{} + 10s;
    for (int i = 0; i < 14; ++i) {
        EXPECT_EQ(pacer.delay(now), std::chrono::steady_clock::duration::zero());
        pacer.record(now);
    }
    EXPECT_EQ(pacer.delay(now), PACING_WINDOW);
    EXPECT_EQ(pacer.delay(now + PACING_WINDOW), std::chrono::steady_clock::duration::zero());
}

TEST(ClientResponder, ReadsTheRelaysEnvelope) {
    auto request = parse_trigger_envelope(
        R"({"capability":null,"request":{"asset":"p","id":"h\"1","op":"persona_automation_trigger",)"
        R"("source":"webhook","token":"t\u0001","vault":"v"},"version":1})");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->id, "h\"1");
    EXPECT_EQ(request->token, "t\x01");
    EXPECT_EQ(request->vault, "v");
    EXPECT_FALSE(parse_trigger_envelope(R"({"ok":true})"));
    EXPECT_FALSE(parse_trigger_envelope(""));
    EXPECT_EQ(failure_answer("LOCKED", "busy"),
              R"({"error":{"code":"LOCKED","message":"busy"},"ok":false})");
}

TEST(ClientResponder, TokenMatches) {
    EXPECT_TRUE(token_matches("secret", "secret"));
    for (const char* other : {"secreT", "secret ", "", "s"}) {
        EXPECT_FALSE(token_matches("secret", other)) << other;
    }
    EXPECT_FALSE(token_matches("", ""));
}

TEST(ClientProtocol, TicketInTheQuery) {
    const std::string room = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";
    EXPECT_EQ(ws_path(Endpoint::Channel, room, 'a', ""), "/v1/channel/" + room + "/a");
    EXPECT_EQ(ws_path(Endpoint::Rpc, room, 'b', "v1.rpc.ab.1767225600.PZzRJk79U4xTBRU9_-~"),
              "/v1/rpc/" + room + "/b?ticket=v1.rpc.ab.1767225600.PZzRJk79U4xTBRU9_-~");
    // Not a ticket as minted, but never able to end the query or add a parameter.
    EXPECT_EQ(ws_path(Endpoint::Rpc, room, 'a', "a&b=c d#/%"),
              "/v1/rpc/" + room + "/a?ticket=a%26b%3Dc%20d%23%2F%25");
}

TEST(ClientEnding, RefusalTextIsTheBodysTrimmedStart) {
    EXPECT_EQ(refusal_text("ticket expired\n"), "ticket expired");
    EXPECT_EQ(refusal_text(""), "");
    EXPECT_EQ(refusal_text(std::string(300, 'x')).size(), 256U);
}

} // namespace
} // namespace relay::client
