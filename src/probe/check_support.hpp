#pragma once

// Small pieces the checks share: timing, a one-shot event, opening a
// WebSocket with its refusal turned into a cause, a paced sender.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <string>

#include "probe/checks.hpp"

namespace relay::probe {

class Stopwatch {
public:
    Stopwatch() : start_(Clock::now()) {}
    double seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
    double ms() const { return seconds() * 1000.0; }

private:
    Clock::time_point start_;
};

// Set once, awaited by one coroutine of the same io_context.
class Event {
public:
    explicit Event(const asio::any_io_executor& executor)
        : timer_(executor, Clock::time_point::max()) {}
    void set() {
        done_ = true;
        timer_.cancel();
    }
    bool is_set() const { return done_; }
    asio::awaitable<void> wait();

private:
    asio::steady_timer timer_;
    bool done_ = false;
};

asio::awaitable<void> sleep_for(Clock::duration duration);

// The path of slot `slot` of `room`, with a ticket when the probe has a key:
// valid, or expired `expired_by` seconds ago.
std::string slot_path(const Probe& probe, client::Endpoint endpoint, const std::string& room,
                      char slot, long expired_by = 0);

// A WebSocket in slot `slot` of `room`; on failure `result` gets the detail
// and the cause, and the client is empty.
asio::awaitable<std::unique_ptr<client::WsClient>> join(const Probe& probe,
                                                        client::Endpoint endpoint,
                                                        const std::string& room, char slot,
                                                        CheckResult& result);

// Waits for "peer-ready" on a client; false (with the result filled) if
// something else came.
asio::awaitable<bool> expect_peer_ready(const Probe& probe, client::WsClient& client,
                                        const char* slot, CheckResult& result);

// A failed result with only its name, filled in as the check goes.
inline CheckResult named(std::string name) {
    CheckResult result;
    result.name = std::move(name);
    return result;
}

CheckResult pass(std::string name, const Stopwatch& watch, std::string detail,
                 std::vector<Figure> figures = {});
CheckResult fail(std::string name, const Stopwatch& watch, std::string detail, std::string cause);

// Milliseconds for a detail line: one decimal.
std::string ms_text(double ms);

// Quotes a peer's text for a detail line, shortened.
std::string quoted(std::string_view text);

} // namespace relay::probe
