// The WebSocket checks: pairing on both endpoints, exact relay at four sizes
// and the message limit, round-trip times, and pairs left idle.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "probe/check_support.hpp"
#include "probe/diagnosis.hpp"

namespace relay::probe {

namespace {

using namespace asio::experimental::awaitable_operators;
using client::WsMessage;

constexpr std::size_t RELAY_SIZES[] = {1, 65'536, 1'048'576, client::MESSAGE_LIMIT};
constexpr std::size_t RTT_COUNT = 20;
constexpr std::size_t RTT_SIZE = 32;
// Senders stay a few messages under the endpoint's burst limit, spread over a
// little more than the relay's one-second window.
constexpr auto PACING_PERIOD = std::chrono::milliseconds(1100);
constexpr unsigned PACING_MARGIN = 4;
// How long the peer of an oversized message is watched for it.
constexpr auto OVERSIZE_WATCH = std::chrono::milliseconds(300);

std::string random_bytes(std::size_t size) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::string bytes(size, '\0');
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        auto word = generator();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    for (; i < size; ++i) {
        bytes[i] = static_cast<char>(generator());
    }
    return bytes;
}

double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    auto rank =
        static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(samples.size())));
    return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

std::string size_text(std::size_t size) {
    if (size >= 1'048'576 && size % 1'048'576 == 0) {
        return std::to_string(size / 1'048'576) + " MiB";
    }
    if (size >= 1024 && size % 1024 == 0) {
        return std::to_string(size / 1024) + " KiB";
    }
    return std::to_string(size) + " B";
}

asio::awaitable<std::optional<Pair>> open_pair(const Probe& probe, client::Endpoint endpoint,
                                               CheckResult& result) {
    auto room = client::random_room_id();
    Pair pair;
    // Slot "a" first: its pump runs before "b" arrives, as with real clients.
    pair.a = co_await join(probe, endpoint, room, 'a', result);
    if (!pair.a) {
        co_return std::nullopt;
    }
    pair.b = co_await join(probe, endpoint, room, 'b', result);
    if (!pair.b) {
        co_return std::nullopt;
    }
    for (auto [client, slot] : {std::pair{pair.b.get(), "b"}, std::pair{pair.a.get(), "a"}}) {
        bool ready = co_await expect_peer_ready(probe, *client, slot, result);
        if (!ready) {
            co_return std::nullopt;
        }
    }
    co_return pair;
}

// Sends `payload` from one client and reads it at the other: empty when it
// arrived exactly, otherwise the detail (and `cause`).
asio::awaitable<std::string> relay_one(const Probe& probe, client::WsClient& sender,
                                       client::WsClient& receiver, const std::string& payload,
                                       std::string& cause) {
    auto [error, message] =
        co_await (sender.send_binary(payload, probe.step) && receiver.next(probe.step));
    auto what = size_text(payload.size());
    if (message.kind == WsMessage::Kind::Binary && message.data == payload) {
        co_return std::string{};
    }
    if (message.kind == WsMessage::Kind::Binary || message.kind == WsMessage::Kind::Text) {
        cause = message_changed_cause();
        co_return what + " message arrived as " + std::to_string(message.data.size()) +
            " different bytes";
    }
    cause = message_cut_cause(payload.size());
    co_return what + " message: " +
        (message.kind == WsMessage::Kind::TimedOut
             ? std::string("not delivered in time")
             : "connection ended (" + (error.empty() ? message.data : error) + ")");
}

struct IdleEnd {
    std::optional<double> after; // seconds until the first of the pair ended
    unsigned close_code = 0;
};

// Waits `seconds` on one client, ignoring anything that is not an end.
asio::awaitable<IdleEnd> watch_idle(client::WsClient& client, unsigned seconds) {
    Stopwatch watch;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            co_return IdleEnd{};
        }
        auto message = co_await client.next(left);
        if (message.kind == WsMessage::Kind::TimedOut) {
            co_return IdleEnd{};
        }
        if (message.kind == WsMessage::Kind::Ended) {
            co_return IdleEnd{watch.seconds(), message.close_code};
        }
    }
}

asio::awaitable<CheckResult> watch_pair(const Probe& probe, client::Endpoint endpoint,
                                        unsigned seconds) {
    auto limits = client::limits_of(endpoint);
    std::string name = "idle-" + std::string(limits.name);
    Stopwatch watch;
    CheckResult result = named(name);
    auto pair = co_await open_pair(probe, endpoint, result);
    if (!pair) {
        result.seconds = watch.seconds();
        co_return result;
    }
    auto [a, b] = co_await (watch_idle(*pair->a, seconds) && watch_idle(*pair->b, seconds));
    IdleEnd first = a;
    if (b.after && (!a.after || *b.after < *a.after)) {
        first = b;
    }
    auto verdict =
        judge_idle(first.after, first.close_code, seconds, limits.idle_seconds, limits.name);
    result.outcome = verdict.pass ? Outcome::Pass : Outcome::Fail;
    result.seconds = watch.seconds();
    result.detail = verdict.detail;
    result.cause = verdict.cause;
    result.figures = {{"idle_seconds", first.after.value_or(seconds)}};
    co_return result;
}

// Slot "a" sends small messages, paced under the burst limit, and times
// each one's echo; `problem` stops both loops.
asio::awaitable<void> ping_loop(const Probe& probe, Pair& pair, Clock::duration interval,
                                std::vector<double>& samples, std::string& problem) {
    for (std::size_t i = 0; i < RTT_COUNT && problem.empty(); ++i) {
        auto payload = random_bytes(RTT_SIZE);
        Stopwatch one;
        auto error = co_await pair.a->send_binary(payload, probe.step);
        auto echo = co_await pair.a->next(probe.step);
        if (!error.empty() || echo.kind != WsMessage::Kind::Binary || echo.data != payload) {
            problem = "echo " + std::to_string(i + 1) + " did not come back intact";
            pair.b->close(); // ends the echoing loop's wait
            co_return;
        }
        samples.push_back(one.ms());
        co_await sleep_for(interval);
    }
}

asio::awaitable<void> echo_loop(const Probe& probe, Pair& pair, std::string& problem) {
    for (std::size_t i = 0; i < RTT_COUNT && problem.empty(); ++i) {
        auto message = co_await pair.b->next(probe.step);
        std::string error = "nothing to echo";
        if (message.kind == WsMessage::Kind::Binary) {
            error = co_await pair.b->send_binary(message.data, probe.step);
        }
        if (!error.empty()) {
            problem = "the echoing peer lost message " + std::to_string(i + 1);
            pair.a->close();
            co_return;
        }
    }
}

} // namespace

asio::awaitable<Paired> check_pair(const Probe& probe, client::Endpoint endpoint) {
    std::string name = "pair-" + std::string(client::limits_of(endpoint).name);
    Stopwatch watch;
    Paired paired;
    paired.result.name = name;
    paired.pair = co_await open_pair(probe, endpoint, paired.result);
    if (!paired.pair) {
        paired.result.seconds = watch.seconds();
        co_return paired;
    }
    paired.result = pass(
        name, watch, "fresh room, both slots got \"peer-ready\" in " + ms_text(watch.ms()) + " ms",
        {{"pairing_ms", watch.ms()}});
    co_return paired;
}

asio::awaitable<CheckResult> check_relay(const Probe& probe, Pair& pair) {
    const std::string name = "relay";
    Stopwatch watch;
    double largest_seconds = 0;
    for (auto size : RELAY_SIZES) {
        auto payload = random_bytes(size);
        for (int direction = 0; direction < 2; ++direction) {
            auto& sender = direction == 0 ? *pair.a : *pair.b;
            auto& receiver = direction == 0 ? *pair.b : *pair.a;
            Stopwatch one;
            std::string cause;
            auto problem = co_await relay_one(probe, sender, receiver, payload, cause);
            if (!problem.empty()) {
                co_return fail(name, watch, (direction == 0 ? "a -> b: " : "b -> a: ") + problem,
                               cause);
            }
            if (size == client::MESSAGE_LIMIT) {
                largest_seconds += one.seconds();
            }
        }
    }
    double mb_per_s = 2.0 * static_cast<double>(client::MESSAGE_LIMIT) / 1e6 / largest_seconds;
    co_return pass(name, watch,
                   "1 B, 64 KiB, 1 MiB and 32 MiB both ways, byte for byte; first 32 MiB at " +
                       format_number(std::round(mb_per_s)) + " MB/s",
                   {{"mb_per_s", mb_per_s}});
}

asio::awaitable<CheckResult> check_message_limit(const Probe& probe, Pair& pair) {
    const std::string name = "message-limit";
    Stopwatch watch;
    const std::string oversized(client::MESSAGE_LIMIT + 1, 'x');
    // The relay ends the sender's connection once it sees the size; the write
    // may fail part-way for that very reason.
    co_await pair.a->send_binary(oversized, probe.step);
    auto after = co_await pair.a->next(probe.step);
    if (after.kind != WsMessage::Kind::Ended) {
        co_return fail(name, watch,
                       after.kind == WsMessage::Kind::TimedOut
                           ? "32 MiB + 1 byte did not end the sender's connection"
                           : "the sender got a message after sending 32 MiB + 1 byte",
                       "the relay ends a connection whose message exceeds 32 MiB; something in "
                       "front holds or splits large messages");
    }
    double ended_ms = watch.ms();
    auto peer = co_await pair.b->next(OVERSIZE_WATCH);
    if (peer.kind == WsMessage::Kind::Binary) {
        co_return fail(name, watch, "the oversized message reached the peer",
                       "this is not the relay's 32 MiB limit: something else relays here");
    }
    co_return pass(name, watch,
                   "32 MiB + 1 byte ended the sender's connection after " +
                       format_number(std::round(ended_ms)) + " ms; nothing reached the peer",
                   {{"ended_after_ms", ended_ms}});
}

asio::awaitable<CheckResult> check_rtt(const Probe& probe, Pair& pair) {
    const std::string name = "rtt";
    Stopwatch watch;
    std::vector<double> samples;
    std::string problem;
    const Clock::duration interval =
        PACING_PERIOD / (client::limits_of(client::Endpoint::Rpc).burst - PACING_MARGIN);
    co_await (ping_loop(probe, pair, interval, samples, problem) &&
              echo_loop(probe, pair, problem));
    if (!problem.empty()) {
        co_return fail(name, watch, problem, message_cut_cause(RTT_SIZE));
    }
    auto p50 = percentile(samples, 50);
    auto p90 = percentile(samples, 90);
    co_return pass(name, watch,
                   std::to_string(samples.size()) + " echoes of " + std::to_string(RTT_SIZE) +
                       " B: p50 " + ms_text(p50) + " ms, p90 " + ms_text(p90) + " ms",
                   {{"p50_ms", p50}, {"p90_ms", p90}});
}

asio::awaitable<std::vector<CheckResult>> check_idle(const Probe& probe, unsigned seconds) {
    auto [channel, rpc] = co_await (watch_pair(probe, client::Endpoint::Channel, seconds) &&
                                    watch_pair(probe, client::Endpoint::Rpc, seconds));
    co_return std::vector<CheckResult>{channel, rpc};
}

} // namespace relay::probe
