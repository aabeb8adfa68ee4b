#include "probe/check_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cmath>

#include "probe/diagnosis.hpp"
#include "ticket/ticket.hpp"

namespace relay::probe {

namespace {
// A ticket is checked at the handshake only: minutes cover any clock skew.
constexpr long TICKET_LIFETIME_SECONDS = 300;
} // namespace

asio::awaitable<void> Event::wait() {
    while (!done_) {
        timer_.expires_at(Clock::time_point::max());
        co_await timer_.async_wait(AS_TUPLE);
    }
}

asio::awaitable<void> sleep_for(Clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(AS_TUPLE);
}

std::string ms_text(double ms) {
    return format_number(std::round(ms * 10) / 10);
}

std::string quoted(std::string_view text) {
    constexpr std::size_t LIMIT = 80;
    std::string out = "\"";
    // Whatever a server sends stays one line and cannot steer a terminal.
    for (unsigned char c : text.substr(0, LIMIT)) {
        out.push_back(c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c));
    }
    out += text.size() > LIMIT ? "...\"" : "\"";
    return out;
}

std::string slot_path(const Probe& probe, client::Endpoint endpoint, const std::string& room,
                      char slot, long expired_by) {
    auto path = client::ws_path(endpoint, room, slot);
    if (!probe.ticket_key) {
        return path;
    }
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    auto expiry = expired_by > 0 ? now - expired_by : now + TICKET_LIFETIME_SECONDS;
    ticket::Scope scope{std::string(client::limits_of(endpoint).name), room, std::string(1, slot),
                        expiry};
    return path + "?ticket=" + ticket::mint(*probe.ticket_key, scope);
}

asio::awaitable<std::unique_ptr<client::WsClient>> join(const Probe& probe,
                                                        client::Endpoint endpoint,
                                                        const std::string& room, char slot,
                                                        CheckResult& result) {
    auto path = slot_path(probe, endpoint, room, slot);
    auto opened = co_await client::WsClient::open(probe.connector, path, probe.step);
    if (opened.client) {
        co_return std::move(opened.client);
    }
    std::string what = std::string("slot ") + slot + " of a fresh " +
                       std::string(client::limits_of(endpoint).name) + " room: ";
    result.outcome = Outcome::Fail;
    if (opened.failure != client::ConnectFailure::None) {
        result.detail = what + opened.error;
        result.cause = connect_cause(opened.failure);
    } else if (opened.status == 0) {
        result.detail = what + "no handshake answer (" + opened.error + ")";
        result.cause = opened.timed_out
                           ? "the front holds the WebSocket handshake without answering: does "
                             "it pass upgrades on to the relay?"
                           : connect_cause(client::ConnectFailure::Network);
    } else {
        result.detail = what + "handshake answered " + std::to_string(opened.status) +
                        (opened.body.empty() ? "" : " " + quoted(opened.body));
        result.cause = handshake_cause(opened.status, opened.body);
    }
    co_return nullptr;
}

asio::awaitable<bool> expect_peer_ready(const Probe& probe, client::WsClient& client,
                                        const char* slot, CheckResult& result) {
    auto message = co_await client.next(probe.step);
    if (message.kind == client::WsMessage::Kind::Text && message.data == client::PEER_READY) {
        co_return true;
    }
    result.outcome = Outcome::Fail;
    std::string who = std::string("slot ") + slot + ": ";
    switch (message.kind) {
    case client::WsMessage::Kind::TimedOut:
        result.detail = who + "no \"peer-ready\" within the time limit";
        result.cause = split_room_cause();
        break;
    case client::WsMessage::Kind::Ended:
        result.detail = who + "connection ended before \"peer-ready\" (" + message.data + ")";
        result.cause = "the front ended the WebSocket right after the upgrade: check its "
                       "WebSocket proxying";
        break;
    default:
        result.detail = who + "got " + quoted(message.data) + " instead of \"peer-ready\"";
        result.cause = "something other than the relay answers the WebSocket paths";
        break;
    }
    co_return false;
}

CheckResult pass(std::string name, const Stopwatch& watch, std::string detail,
                 std::vector<Figure> figures) {
    return {std::move(name),    Outcome::Pass,     watch.seconds(),
            std::move(figures), std::move(detail), {}};
}

CheckResult fail(std::string name, const Stopwatch& watch, std::string detail, std::string cause) {
    return {std::move(name),   Outcome::Fail,   watch.seconds(), {},
            std::move(detail), std::move(cause)};
}

CheckResult skipped(std::string name, const std::string& needed) {
    return {std::move(name), Outcome::Skip, 0, {}, "not run: " + needed + " failed", {}};
}

} // namespace relay::probe
