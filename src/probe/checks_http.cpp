// The HTTP checks: /health over HTTP/1.1 and HTTP/2, the trigger round trip
// over both, and the body limit.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "client/h2_client.hpp"
#include "client/http1_client.hpp"
#include "probe/check_support.hpp"
#include "probe/diagnosis.hpp"

namespace relay::probe {

namespace {

using client::HttpRequest;
using client::HttpResponse;

constexpr std::string_view VAULT = "probe-vault";
constexpr std::string_view PERSONA = "probe-persona";

const char* protocol_name(Protocol protocol) {
    return protocol == Protocol::Http1 ? "HTTP/1.1" : "HTTP/2";
}

struct Sent {
    HttpResponse response;
    client::ConnectFailure failure = client::ConnectFailure::None;
    bool no_h2 = false;
};

asio::awaitable<Sent> send(const Probe& probe, Protocol protocol, HttpRequest request) {
    Sent sent;
    if (protocol == Protocol::Http1) {
        sent.response =
            co_await client::http1_request(probe.connector, std::move(request), probe.step);
        sent.failure = sent.response.failure;
        co_return sent;
    }
    auto opened = co_await client::H2Session::open(probe.connector, probe.step);
    if (!opened.session) {
        sent.failure = opened.failure;
        sent.no_h2 = opened.no_h2 || opened.failure == client::ConnectFailure::None;
        sent.response.error = opened.error;
        co_return sent;
    }
    sent.response = co_await opened.session->request(std::move(request), probe.step);
    if (!sent.response.ok && sent.response.status == 0 && !sent.response.timed_out &&
        !probe.connector.url().tls) {
        sent.no_h2 = true; // the preface was not understood
    }
    opened.session->close();
    co_return sent;
}

// Detail and cause of a request that got no usable answer.
void describe_failure(const Probe& probe, const Sent& sent, Protocol protocol,
                      std::string_view what, CheckResult& result) {
    result.outcome = Outcome::Fail;
    const auto& response = sent.response;
    if (sent.failure != client::ConnectFailure::None) {
        result.detail = response.error;
        result.cause = connect_cause(sent.failure);
    } else if (sent.no_h2) {
        result.detail = response.error.empty() ? "no HTTP/2 answer" : response.error;
        result.cause = no_h2_cause(probe.connector.url().tls);
    } else if (!response.ok) {
        result.detail = std::string(protocol_name(protocol)) + ": " + response.error;
        result.cause = response.timed_out ? "no answer in time: the front or the relay hangs"
                                          : "the connection failed mid-request";
    } else {
        result.detail = "answered " + std::to_string(response.status) + " " + quoted(response.body);
        result.cause = status_cause(response.status, response.body, what);
    }
}

HttpRequest trigger_request(const Probe& probe, const std::string& room, std::string body) {
    HttpRequest request;
    request.method = "POST";
    request.path = client::trigger_path(room, VAULT, PERSONA);
    request.headers = {{"authorization", "Bearer " + probe.token},
                       {"content-type", "application/json"}};
    request.body = std::move(body);
    return request;
}

// What the probe's client in slot "a" saw of one trigger.
struct Answering {
    explicit Answering(const asio::any_io_executor& executor) : finished(executor) {}
    std::string expected_envelope;
    std::string answer;
    std::string failure; // empty when the envelope came as sent and was answered
    bool envelope_seen = false;
    Event finished;
};

asio::awaitable<void> answer_one(const Probe& probe, client::WsClient& client,
                                 std::shared_ptr<Answering> state) {
    auto message = co_await client.next(probe.step);
    state->envelope_seen = true;
    if (message.kind != client::WsMessage::Kind::Binary) {
        state->failure = message.kind == client::WsMessage::Kind::Text
                             ? "the envelope came as a text message"
                             : "no envelope reached slot \"a\"";
    } else if (message.data != state->expected_envelope) {
        state->failure = "the envelope arrived changed: " + quoted(message.data);
    } else if (auto error = co_await client.send_binary(state->answer, probe.step);
               !error.empty()) {
        state->failure = "answering failed: " + error;
    }
    state->finished.set();
}

struct Round {
    Sent sent;
    std::string answer_failure;
};

// One trigger answered by `client` with `answer`. The client is closed when
// the request ended without its envelope being taken.
asio::awaitable<Round> answered_trigger(const Probe& probe, Protocol protocol,
                                        client::WsClient& client, const std::string& room,
                                        const std::string& hook, std::string body,
                                        std::string answer) {
    auto state = std::make_shared<Answering>(co_await asio::this_coro::executor);
    state->expected_envelope = client::trigger_envelope(VAULT, PERSONA, hook, probe.token);
    state->answer = std::move(answer);
    asio::co_spawn(co_await asio::this_coro::executor, answer_one(probe, client, state),
                   asio::detached);
    Round round;
    round.sent = co_await send(probe, protocol, trigger_request(probe, room, std::move(body)));
    if (!state->envelope_seen) {
        // No envelope is coming: end the reader's wait. (Once it has one, its
        // answer may still be on the way out although the response is in.)
        client.close();
    }
    co_await state->finished.wait();
    round.answer_failure = state->failure;
    co_return round;
}

std::string hook_body(const std::string& hook) {
    return "{\"hook\":" + client::json_string(hook) + "}";
}

// {"hook":"...","pad":"xxx..."} of exactly `size` bytes.
std::string padded_hook_body(const std::string& hook, std::size_t size) {
    std::string frame = "{\"hook\":" + client::json_string(hook) + ",\"pad\":\"\"}";
    return frame.substr(0, frame.size() - 2) + std::string(size - frame.size(), 'x') + "\"}";
}

struct TriggerCase {
    std::string answer;
    unsigned status;
};

} // namespace

asio::awaitable<CheckResult> check_health(const Probe& probe, Protocol protocol) {
    std::string name = protocol == Protocol::Http1 ? "health-http1" : "health-http2";
    Stopwatch watch;
    HttpRequest request;
    request.path = "/health";
    auto sent = co_await send(probe, protocol, request);
    if (sent.response.ok && sent.response.status == 200 && sent.response.body == "ok") {
        co_return pass(name, watch,
                       std::string(protocol_name(protocol)) + " 200 \"ok\" in " +
                           ms_text(watch.ms()) + " ms",
                       {{"latency_ms", watch.ms()}});
    }
    CheckResult result = fail(name, watch, {}, {});
    describe_failure(probe, sent, protocol, "/health", result);
    co_return result;
}

asio::awaitable<CheckResult> check_trigger(const Probe& probe, Protocol protocol) {
    std::string name = protocol == Protocol::Http1 ? "trigger-http1" : "trigger-http2";
    Stopwatch watch;
    CheckResult result = named(name);
    auto room = client::random_room_id();
    auto answerer = co_await join(probe, client::Endpoint::Rpc, room, 'a', result);
    if (!answerer) {
        result.seconds = watch.seconds();
        co_return result;
    }
    // A success that comes back rewritten (sorted keys, no spaces), and one
    // error code's status.
    const std::string nonce = client::random_room_id().substr(0, 12);
    const std::vector<TriggerCase> cases = {
        {"{\"probe\": \"" + nonce + "\", \"ok\": true}", 200},
        {R"({"ok":false,"error":{"code":"LOCKED","message":"probe"}})", 423},
    };
    const std::vector<std::string> rewritten = {
        "{\"ok\":true,\"probe\":\"" + nonce + "\"}",
        R"({"error":{"code":"LOCKED","message":"probe"},"ok":false})",
    };
    double round_trip_ms = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto hook = "probe-hook-" + std::to_string(i);
        Stopwatch round_watch;
        auto round = co_await answered_trigger(probe, protocol, *answerer, room, hook,
                                               hook_body(hook), cases[i].answer);
        const auto& response = round.sent.response;
        if (i == 0) {
            round_trip_ms = round_watch.ms();
        }
        if (response.ok && response.status == 503 && !round.answer_failure.empty()) {
            co_return fail(name, watch, "answered 503 while the probe holds slot \"a\"",
                           split_trigger_cause());
        }
        if (!response.ok || response.status != cases[i].status) {
            describe_failure(probe, round.sent, protocol, "the trigger path", result);
            if (response.ok) {
                result.detail = "answer meant for " + std::to_string(cases[i].status) +
                                " came back " + std::to_string(response.status) + " " +
                                quoted(response.body);
            }
            result.seconds = watch.seconds();
            co_return result;
        }
        if (!round.answer_failure.empty()) {
            co_return fail(name, watch, round.answer_failure,
                           "something in front rewrites what the relay sends to slot \"a\"");
        }
        if (response.body != rewritten[i] || response.content_type != "application/json") {
            co_return fail(name, watch,
                           "answer came back as " + quoted(response.body) + " (" +
                               response.content_type + ")",
                           "the front rewrites trigger answers: pass them through unbuffered "
                           "(nginx: proxy_buffering off;)");
        }
    }
    co_return pass(name, watch,
                   std::string(protocol_name(protocol)) +
                       ": envelope as sent, answer returned 200, LOCKED mapped to 423; round "
                       "trip " +
                       ms_text(round_trip_ms) + " ms",
                   {{"round_trip_ms", round_trip_ms}});
}

asio::awaitable<CheckResult> check_body_limit(const Probe& probe) {
    const std::string name = "body-limit";
    Stopwatch watch;
    CheckResult result = named(name);
    auto room = client::random_room_id();
    auto answerer = co_await join(probe, client::Endpoint::Rpc, room, 'a', result);
    if (!answerer) {
        result.seconds = watch.seconds();
        co_return result;
    }
    const std::string hook = "probe-limit";
    auto round =
        co_await answered_trigger(probe, Protocol::Http1, *answerer, room, hook,
                                  padded_hook_body(hook, client::BODY_LIMIT), R"({"ok":true})");
    const auto& taken = round.sent.response;
    if (taken.ok && taken.status == 503 && !round.answer_failure.empty()) {
        co_return fail(name, watch, "answered 503 while the probe holds slot \"a\"",
                       split_trigger_cause());
    }
    if (!taken.ok || taken.status != 200) {
        if (taken.ok && taken.status == 413) {
            co_return fail(name, watch,
                           "a 2097152-byte body was answered " + std::to_string(taken.status),
                           body_limit_cause(taken.status));
        }
        describe_failure(probe, round.sent, Protocol::Http1, "the trigger path", result);
        result.detail = "a 2097152-byte body: " + result.detail;
        result.seconds = watch.seconds();
        co_return result;
    }
    auto over =
        co_await send(probe, Protocol::Http1,
                      trigger_request(probe, room, padded_hook_body(hook, client::BODY_LIMIT + 1)));
    if (!over.response.ok || over.response.status != 413) {
        if (over.response.ok) {
            co_return fail(name, watch,
                           "a 2097153-byte body was answered " +
                               std::to_string(over.response.status) + ", not 413",
                           "the front answers oversized bodies itself in another way: let it "
                           "refuse them with 413 (nginx: client_max_body_size 2m;)");
        }
        describe_failure(probe, over, Protocol::Http1, "the trigger path", result);
        result.seconds = watch.seconds();
        co_return result;
    }
    co_return pass(name, watch, "2097152-byte body taken, 2097153 bytes refused with 413",
                   {{"largest_body_bytes", static_cast<double>(client::BODY_LIMIT)}});
}

// Fresh rooms one after another: slot "a" joins, a trigger for the room must
// find it (same instance), then slot "b" joins and both must pair.
asio::awaitable<CheckResult> check_sharding(const Probe& probe) {
    const std::string name = "sharding";
    constexpr std::size_t ROOMS = 8;
    Stopwatch watch;
    CheckResult result = named(name);
    for (std::size_t r = 0; r < ROOMS; ++r) {
        auto room = client::random_room_id();
        auto a = co_await join(probe, client::Endpoint::Rpc, room, 'a', result);
        if (!a) {
            result.seconds = watch.seconds();
            co_return result;
        }
        const std::string hook = "probe-shard-" + std::to_string(r);
        auto round = co_await answered_trigger(probe, Protocol::Http1, *a, room, hook,
                                               hook_body(hook), R"({"ok":true})");
        const auto& response = round.sent.response;
        if (response.ok && response.status == 503) {
            co_return fail(name, watch,
                           "room " + std::to_string(r + 1) + " of " + std::to_string(ROOMS) +
                               ": its trigger answered 503 while the probe holds slot \"a\"",
                           split_trigger_cause());
        }
        if (!response.ok || response.status != 200 || !round.answer_failure.empty()) {
            describe_failure(probe, round.sent, Protocol::Http1, "the trigger path", result);
            if (response.ok && response.status == 200) {
                result.detail = round.answer_failure;
            }
            result.detail = "room " + std::to_string(r + 1) + ": " + result.detail;
            result.seconds = watch.seconds();
            co_return result;
        }
        auto b = co_await join(probe, client::Endpoint::Rpc, room, 'b', result);
        if (!b) {
            result.seconds = watch.seconds();
            co_return result;
        }
        for (auto [client, slot] : {std::pair{b.get(), "b"}, std::pair{a.get(), "a"}}) {
            bool ready = co_await expect_peer_ready(probe, *client, slot, result);
            if (!ready) {
                result.detail = "room " + std::to_string(r + 1) + " of " + std::to_string(ROOMS) +
                                ", " + result.detail;
                result.seconds = watch.seconds();
                co_return result;
            }
        }
    }
    co_return pass(name, watch,
                   std::to_string(ROOMS) +
                       " fresh rooms: both slots and a trigger of each reached one instance",
                   {{"rooms", static_cast<double>(ROOMS)}});
}

} // namespace relay::probe
