// The automation trigger endpoint through the real service in-process, with a
// real rpc client in slot "a" and short answer timeouts.

#include "relay/limits.hpp"
#include "relay/registry/pending_triggers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/h2_test_client.hpp"
#include "support/process.hpp"
#include "support/raw_http.hpp"
#include "support/test_server.hpp"
#include "support/ws_client.hpp"

namespace relay::testing {
namespace {

using namespace std::chrono_literals;

const std::string ROOM(43, 'T');
const std::string HOOK_ERROR = R"({"error":"missing hook id in body.hook"})";

std::string trigger_path(const std::string& room = ROOM, const std::string& vault = "vault",
                         const std::string& persona = "persona") {
    return "/v1/persona/" + room + "/" + vault + "/" + persona + "/automation/trigger";
}

std::string trigger_request(const std::string& path, const std::string& body,
                            const std::string& authorization = "Bearer tok") {
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: x\r\n";
    if (!authorization.empty()) {
        request += "Authorization: " + authorization + "\r\n";
    }
    return request + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

Settings with_answer_timeout(std::chrono::milliseconds timeout) {
    Settings settings;
    settings.answer_timeout = timeout;
    return settings;
}

class Trigger : public ::testing::Test {
protected:
    explicit Trigger(std::chrono::milliseconds timeout = 400ms)
        : server_(with_answer_timeout(timeout)) {}

    std::unique_ptr<WsClient> open(const std::string& path) {
        return std::make_unique<WsClient>(server_.port(), path);
    }

    // Sends a trigger on its own thread, so the test can play slot "a" meanwhile.
    std::future<std::optional<RawResponse>> send(const std::string& body = R"({"hook":"h"})") {
        auto port = server_.port();
        auto request = trigger_request(trigger_path(), body);
        return std::async(std::launch::async, [port, request] { return roundtrip(port, request); });
    }

    bool pending() { return registry::has_trigger(*server_.state().pending_triggers, ROOM); }

    // Waits (bounded) until the room's pending entry appears or disappears.
    bool wait_pending(bool expected) {
        for (int i = 0; i < 200; ++i) {
            if (pending() == expected) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    TestServer server_;
};

TEST_F(Trigger, RefusalsBeforeAnyTarget) {
    struct Case {
        std::string name;
        std::string request;
        unsigned status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"bad room wins over a missing token",
         trigger_request(trigger_path(std::string(42, 'T')), "not json", ""), 400, ""},
        {"room with =", trigger_request(trigger_path(std::string(42, 'T') + "="), "{}"), 400, ""},
        {"missing token wins over a bad body", trigger_request(trigger_path(), "not json", ""), 401,
         ""},
        {"other scheme", trigger_request(trigger_path(), "{}", "Basic abc"), 401, ""},
        {"scheme in capitals", trigger_request(trigger_path(), "{}", "BEARER abc"), 401, ""},
        {"scheme and spaces only", trigger_request(trigger_path(), "{}", "Bearer    "), 401, ""},
        {"not JSON", trigger_request(trigger_path(), "not json"), 400, HOOK_ERROR},
        {"empty hook", trigger_request(trigger_path(), R"({"hook":""})"), 400, HOOK_ERROR},
        {"numeric hook", trigger_request(trigger_path(), R"({"hook":7,"id":"x"})"), 400,
         HOOK_ERROR},
        {"vault is a line feed", trigger_request(trigger_path(ROOM, "%0A"), R"({"hook":"h"})"), 400,
         HOOK_ERROR},
        {"empty persona segment cannot match", trigger_request(trigger_path(ROOM, "v", ""), "{}"),
         404, ""},
        {"nobody in the room", trigger_request(trigger_path(), R"({"hook":"h"})"), 503, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = roundtrip(server_.port(), c.request);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body, c.body);
        EXPECT_EQ(response->header("content-type"), c.body.empty() ? "" : "application/json");
    }
}

TEST_F(Trigger, TargetChecks) {
    // The room id in use on the channel endpoint does not count.
    auto channel_client = open("/v1/channel/" + ROOM + "/a");
    auto only_channel = roundtrip(server_.port(), trigger_request(trigger_path(), R"({"id":"x"})"));
    ASSERT_TRUE(only_channel);
    EXPECT_EQ(only_channel->status, 503U);

    // Slot "b" taken is a conflict even while slot "a" is empty.
    auto b = open("/v1/rpc/" + ROOM + "/b");
    auto conflict = roundtrip(server_.port(), trigger_request(trigger_path(), R"({"id":"x"})"));
    ASSERT_TRUE(conflict);
    EXPECT_EQ(conflict->status, 409U);
    EXPECT_EQ(
        conflict->body,
        R"({"error":{"code":"CONFLICT","message":"relay client slot is in use"},"ok":false})");
    EXPECT_FALSE(pending());
}

TEST_F(Trigger, RoundTripsAndAnswerStatuses) {
    auto a = open("/v1/rpc/" + ROOM + "/a");
    struct Case {
        std::string answer;
        unsigned status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {R"({"ok":true, "data":1})", 200, R"({"data":1,"ok":true})"},
        {R"({"ok":false,"error":{"code":"LOCKED","message":"m"}})", 423,
         R"({"error":{"code":"LOCKED","message":"m"},"ok":false})"},
        {R"({"ok":false,"error":{"code":"PERMISSION_DENIED"}})", 401,
         R"({"error":{"code":"PERMISSION_DENIED"},"ok":false})"},
        {R"({"ok":true,"ok":false})", 400, R"({"ok":false})"},
        {R"(["bare",1.0e2])", 200, R"(["bare",100.0])"},
        {"not json", 400, R"({"ok":false})"},
        {"", 400, R"({"ok":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        auto response = send(R"({"hook":"h\"1","id":"ignored"})");
        auto envelope = a->next();
        ASSERT_TRUE(envelope);
        EXPECT_EQ(envelope->kind, WsEvent::Kind::Binary);
        EXPECT_EQ(envelope->data,
                  R"({"capability":null,"request":{"asset":"persona","id":"h\"1",)"
                  R"("op":"persona_automation_trigger","source":"webhook","token":"tok",)"
                  R"("vault":"vault"},"version":1})");
        a->send_binary(c.answer);
        auto got = response.get();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->status, c.status);
        EXPECT_EQ(got->body, c.body);
        EXPECT_EQ(got->header("content-type"), "application/json");
        EXPECT_FALSE(pending());
    }
}

TEST_F(Trigger, OneInFlightPerRoomAndTimeouts) {
    auto a = open("/v1/rpc/" + ROOM + "/a");
    auto first = send();
    ASSERT_TRUE(a->next()); // the envelope
    auto second = roundtrip(server_.port(), trigger_request(trigger_path(), R"({"hook":"h"})"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 409U);
    EXPECT_EQ(second->body,
              R"({"error":{"code":"CONFLICT","message":"relay webhook is in flight"},"ok":false})");

    // A text message is no answer: the first trigger times out.
    a->send_text(R"({"ok":true})");
    auto timed_out = first.get();
    ASSERT_TRUE(timed_out);
    EXPECT_EQ(timed_out->status, 503U);
    EXPECT_EQ(timed_out->body, "");
    EXPECT_FALSE(pending());

    // The room takes a new trigger right after.
    auto third = send();
    ASSERT_TRUE(a->next());
    a->send_binary(R"({"ok":true})");
    auto answered = third.get();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200U);
}

TEST_F(Trigger, SlotBMessagesDroppedWhilePending) {
    auto a = open("/v1/rpc/" + ROOM + "/a");
    // Slot "b" joins while the trigger waits (before it, the trigger would be refused).
    auto response = send();
    ASSERT_TRUE(a->next());
    auto b = open("/v1/rpc/" + ROOM + "/b");
    ASSERT_TRUE(a->next()); // peer-ready
    ASSERT_TRUE(b->next()); // peer-ready
    b->send_binary("dropped");
    // b's pump takes its messages in order: once the pong is back, the binary
    // message was handled while the trigger was still pending.
    b->ping("sync");
    auto pong = b->next();
    ASSERT_TRUE(pong && pong->kind == WsEvent::Kind::Pong);
    a->send_binary(R"({"ok":true})");
    auto got = response.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200U);
    EXPECT_FALSE(a->next(150ms)) << "b's message was dropped";
    EXPECT_FALSE(b->next(150ms)) << "the answer was not forwarded";
}

// An answer that comes after its trigger's 503 is the responder's next binary
// message like any other: a trigger of the room already waiting takes it as
// its own answer; with none waiting it goes the way of slot "a"'s messages (no
// slot "b" here: dropped), and the next trigger waits for an answer of its own.
TEST_F(Trigger, LateAnswers) {
    auto a = open("/v1/rpc/" + ROOM + "/a");
    const std::string late = R"({"answers":"first","ok":true})";
    struct Case {
        std::string name;
        bool next_waits; // whether the next trigger waits when the late answer arrives
        std::string own_answer;
        unsigned status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"no trigger waits, none answers the next", false, "", 503, ""},
        {"no trigger waits, the next is answered", false, R"({"answers":"second"})", 200,
         R"({"answers":"second"})"},
        {"the next trigger waits", true, "", 200, late},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = send(R"({"hook":"first"})");
        ASSERT_TRUE(a->next()); // its envelope
        auto timed_out = first.get();
        ASSERT_TRUE(timed_out);
        ASSERT_EQ(timed_out->status, 503U);
        ASSERT_TRUE(wait_pending(false));

        if (!c.next_waits) {
            a->send_binary(late);
            // a's pump takes its frames in order: once the pong is back, the
            // late answer was handled while no trigger waited.
            a->ping("sync");
            auto pong = a->next();
            ASSERT_TRUE(pong && pong->kind == WsEvent::Kind::Pong);
        }
        auto second = send(R"({"hook":"second"})");
        auto envelope = a->next();
        ASSERT_TRUE(envelope);
        EXPECT_NE(envelope->data.find(R"("id":"second")"), std::string::npos);
        if (c.next_waits) {
            a->send_binary(late);
        } else if (!c.own_answer.empty()) {
            a->send_binary(c.own_answer);
        }
        auto got = second.get();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->status, c.status);
        EXPECT_EQ(got->body, c.body);
        EXPECT_FALSE(pending());
    }
}

class SlowTrigger : public Trigger {
protected:
    SlowTrigger() : Trigger(5s) {}
};

TEST_F(SlowTrigger, AbandonedRequestFreesTheRoomAtOnce) {
    // The answer timeout is 5 s here; the entry must go long before it.
    auto a = open("/v1/rpc/" + ROOM + "/a");
    {
        RawConnection caller(server_.port());
        caller.send(trigger_request(trigger_path(), R"({"hook":"h"})"));
        ASSERT_TRUE(a->next());
        ASSERT_TRUE(pending());
    }
    EXPECT_TRUE(wait_pending(false));

    // Over HTTP/2: the caller gives up (curl's time limit closes its connection).
    auto result =
        run_command({"curl", "-s", "--http2-prior-knowledge", "--max-time", "0.2", "-X", "POST",
                     "-H", "Authorization: Bearer t", "-d", R"({"hook":"h"})",
                     "http://127.0.0.1:" + std::to_string(server_.port()) + trigger_path()},
                    5000ms);
    ASSERT_TRUE(a->next());
    EXPECT_TRUE(wait_pending(false));
}

TEST_F(SlowTrigger, PipelinedRequestSurvivesTheWait) {
    auto a = open("/v1/rpc/" + ROOM + "/a");
    RawConnection caller(server_.port());
    caller.send(trigger_request(trigger_path(), R"({"hook":"h"})") +
                "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(a->next());
    std::this_thread::sleep_for(50ms); // the pipelined bytes arrive while the trigger waits
    a->send_binary(R"({"ok":true})");
    auto answered = caller.read_response();
    auto health = caller.read_response();
    ASSERT_TRUE(answered && health);
    EXPECT_EQ(answered->status, 200U);
    EXPECT_EQ(health->body, "ok");
}

TEST_F(SlowTrigger, OverHttp2WithCurl) {
    auto a = open("/v1/rpc/" + ROOM + "/a");
    auto port = server_.port();
    auto answer = std::async(std::launch::async, [&a] {
        auto envelope = a->next();
        a->send_binary(R"({"ok":false,"error":{"code":"CONFLICT"}})");
        return envelope;
    });
    auto result = run_command({"curl", "-s", "--http2-prior-knowledge", "-o", "-", "-w",
                               "\n%{http_code} %{http_version}", "-X", "POST", "-H",
                               "Authorization: bearer   t2", "-d", R"({"id":"x"})",
                               "http://127.0.0.1:" + std::to_string(port) + trigger_path()},
                              5000ms);
    auto envelope = answer.get();
    ASSERT_TRUE(envelope);
    EXPECT_NE(envelope->data.find(R"("token":"t2")"), std::string::npos);
    EXPECT_EQ(result.out, "{\"error\":{\"code\":\"CONFLICT\"},\"ok\":false}\n409 2");
}

TEST_F(SlowTrigger, FullQueueIsRefusedAtOnce) {
    auto a = open("/v1/rpc/" + ROOM + "/a");
    a->stop_reading();
    auto b = open("/v1/rpc/" + ROOM + "/b");
    // b floods a, who reads nothing: a's pump sticks in a write and its queue fills.
    const std::string big(1 << 20, 'x');
    for (int i = 0; i < 24; ++i) {
        b->send_binary(big);
    }
    std::this_thread::sleep_for(200ms);
    b.reset(); // slot "b" must be free for the trigger
    for (int i = 0; i < 500 && registry::peer_sender(*server_.state().rpc_rooms, ROOM, 0); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    auto started = std::chrono::steady_clock::now();
    auto response = roundtrip(server_.port(), trigger_request(trigger_path(), R"({"hook":"h"})"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 503U);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "refused without waiting";
    EXPECT_FALSE(pending());
}

// A stream reset in the same input as its request costs no handler: slot "a"
// never sees a trigger its caller had already withdrawn. The same request
// without the reset is delivered, so the bytes are right.
TEST_F(Trigger, Http2StreamResetWithItsRequestIsNeverHandled) {
    auto a = open("/v1/rpc/" + ROOM + "/a");
    auto literal = [](std::string name_prefix, const std::string& value) {
        return name_prefix + static_cast<char>(value.size()) + value;
    };
    // :method POST, :scheme http, then :authority, :path and authorization
    // as literals with indexed names (static table entries 1, 4 and 23).
    const std::string headers = "\x83\x86" + literal("\x01", "x") +
                                literal("\x04", trigger_path()) +
                                literal(std::string("\x0f\x08"), "Bearer tok");
    auto request = [&](std::uint32_t stream) {
        return h2_frame(1, 0x4, stream, headers) + h2_frame(0, 0x1, stream, R"({"hook":"h"})");
    };
    const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0, "");

    RawConnection withdrawn(server_.port());
    withdrawn.send(preface + request(1) + h2_frame(3, 0, 1, std::string("\0\0\0\x08", 4)));
    EXPECT_FALSE(a->next(300ms)) << "a reset request reached slot a";
    EXPECT_FALSE(pending());

    RawConnection kept(server_.port());
    kept.send(preface + request(1));
    auto envelope = a->next();
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->kind, WsEvent::Kind::Binary);
}

// HTTP/2 edges, seen frame by frame with nghttp: trailers are no request
// headers; a path that cannot be decoded is refused as the headers arrive; a
// refused complete request gets no RST_STREAM after its answer.
TEST_F(Trigger, Http2Edges) {
    const auto url = "http://127.0.0.1:" + std::to_string(server_.port());
    const std::string body_file = ::testing::TempDir() + "trigger-body.json";
    {
        std::ofstream file(body_file);
        file << R"({"hook":"h"})";
    }
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        std::string status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"authorization in a trailer",
         {"-d", body_file, "--trailer", "authorization: Bearer x", url + trigger_path()},
         "401",
         ""},
        {"undecodable vault",
         {"-d", body_file, "-H", "authorization: Bearer x", url + trigger_path(ROOM, "%FF")},
         "400",
         "Invalid URL: Invalid UTF-8 in `vault`"},
        {"header list over the limit",
         {"-H", "x-big: " + std::string(17000, 'b'), url + "/health"},
         "431",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{"nghttp", "-v"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        auto result = run_command(argv, 5000ms);
        EXPECT_NE(result.out.find(":status: " + c.status + "\n"), std::string::npos) << result.out;
        if (!c.body.empty()) {
            EXPECT_NE(result.out.find(c.body), std::string::npos) << result.out;
        }
        if (c.arguments.front() != "-d") {
            EXPECT_EQ(result.out.find("recv RST_STREAM"), std::string::npos) << result.out;
        }
    }
}

// Trigger bodies over one HTTP/2 connection whose hook ids together are
// more text than the connection may hold for its client, though two of them
// fit: handed over in 16 KiB pieces in turn, so that their DATA frames
// interleave and no body ends before the text passes the bound. The stream
// whose text takes the connection over is refused (REFUSED_STREAM: nothing
// of it was handled) and its text dropped; the others are read whole and
// answered (nobody is in their room), and the connection serves on.
TEST_F(Trigger, Http2HookTextOverTheBoundRefusesOneStream) {
    const std::size_t hook_length = H2_CONNECTION_HOLD_LIMIT * 45 / 100;
    const std::string body = R"({"hook":")" + std::string(hook_length, 'h') + R"("})";
    ASSERT_LE(body.size(), BODY_LIMIT);
    constexpr std::size_t PIECE = 16384;
    const std::vector<std::pair<std::string, std::string>> token{{"authorization", "Bearer tok"}};

    H2TestClient client(server_.port());
    std::vector<std::int32_t> triggers;
    for (int i = 0; i < 3; ++i) {
        triggers.push_back(client.request("POST", trigger_path(), token, /*body_follows=*/true));
    }
    for (std::size_t at = 0; at < body.size(); at += PIECE) {
        for (auto id : triggers) {
            client.send_body(id, body.substr(at, PIECE), at + PIECE >= body.size());
        }
        ASSERT_TRUE(client.drain()) << "the upload stalled at " << at << " bytes per stream";
    }
    ASSERT_TRUE(client.run_until([&] {
        return std::all_of(triggers.begin(), triggers.end(),
                           [&](auto id) { return client.answered(id); });
    }));
    int refused = 0;
    for (auto id : triggers) {
        SCOPED_TRACE(id);
        const auto& stream = client.stream(id);
        if (stream.error_code == NGHTTP2_REFUSED_STREAM) {
            ++refused;
            EXPECT_EQ(stream.status, 0U);
        } else {
            EXPECT_EQ(stream.error_code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
            EXPECT_EQ(stream.status, 503U);
        }
    }
    EXPECT_EQ(refused, 1);

    // Nothing of the refused body is left counted: the connection takes a
    // new request, and another whole body.
    auto health = client.request("GET", "/health");
    auto again = client.request("POST", trigger_path(), token, /*body_follows=*/true);
    client.send_body(again, body, /*end=*/true);
    ASSERT_TRUE(
        client.run_until([&] { return client.answered(health) && client.answered(again); }));
    EXPECT_EQ(client.stream(health).status, 200U);
    EXPECT_EQ(client.stream(health).body, "ok");
    EXPECT_EQ(client.stream(again).status, 503U);
}

class PatientTrigger : public Trigger {
protected:
    PatientTrigger() : Trigger(60s) {}
};

// Body data that arrived while an HTTP/2 connection was over its bound is
// acknowledged once the bound is met again, here as soon as a body whose
// text counted is complete, not when that request is answered: the client's
// other uploads go on while the trigger waits.
//
// The client keeps its receive windows shut, so an answer it has been sent
// stays with the relay. Two unfinished hook ids together come just under the
// bound, a trigger answer waiting for the client takes the connection over,
// and the last bytes of one body arrive then (they add no text, so they are
// deferred, not refused). That body's trigger waits for its rpc client while
// another upload follows, larger than the connection's window.
TEST_F(PatientTrigger, Http2CompleteBodyReleasesDeferredData) {
    const std::size_t share = H2_CONNECTION_HOLD_LIMIT / H2_MAX_CONCURRENT_STREAMS;
    const std::size_t text = (H2_CONNECTION_HOLD_LIMIT - share / 2) / 2;
    const std::string open_body = R"({"hook":")" + std::string(text, 'h');
    ASSERT_LE(open_body.size() + 2, BODY_LIMIT);
    const std::vector<std::pair<std::string, std::string>> token{{"authorization", "Bearer tok"}};
    const std::string waiting_room(43, 'W');
    const std::string empty_room(43, 'E');
    auto answering = open("/v1/rpc/" + ROOM + "/a");
    auto waiting = open("/v1/rpc/" + waiting_room + "/a");

    H2TestClient client(server_.port(), {/*hold_answers=*/true});
    auto held = client.request("POST", trigger_path(waiting_room), token, true);
    auto unfinished = client.request("POST", trigger_path(empty_room), token, true);
    client.send_body(held, open_body);
    client.send_body(unfinished, open_body);
    ASSERT_TRUE(client.drain());
    ASSERT_TRUE(client.sync());

    // An answer larger than its stream's share of the bound, kept by the relay.
    auto answered = client.request("POST", trigger_path(), token, true);
    client.send_body(answered, R"({"hook":"h"})", /*end=*/true);
    ASSERT_TRUE(client.drain());
    ASSERT_TRUE(answering->next()); // the envelope
    answering->send_binary(R"({"ok":true,"data":")" + std::string(2 * share, 'd') + R"("})");
    ASSERT_TRUE(client.run_until([&] { return client.stream(answered).status != 0; }));
    EXPECT_EQ(client.stream(answered).status, 200U);

    // The end of the held body: its trigger now waits for its rpc client.
    client.send_body(held, R"("})", /*end=*/true);
    ASSERT_TRUE(client.drain());
    auto envelope = waiting->next();
    ASSERT_TRUE(envelope);

    auto upload = client.request("POST", "/health", {}, true);
    client.send_body(upload, std::string(2 * H2_INITIAL_WINDOW, 'u'), /*end=*/true);
    ASSERT_TRUE(client.run_until([&] { return client.answered(upload); }))
        << "the upload stalled while the trigger waits";
    EXPECT_EQ(client.stream(upload).status, 405U);
    EXPECT_FALSE(client.answered(held));
    EXPECT_FALSE(client.answered(unfinished));

    waiting->send_binary(R"({"ok":true})");
    ASSERT_TRUE(client.run_until([&] { return client.stream(held).status != 0; }));
    EXPECT_EQ(client.stream(held).status, 200U);
}

} // namespace
} // namespace relay::testing
