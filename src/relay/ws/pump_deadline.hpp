#pragma once

#include <chrono>
#include <optional>

namespace relay::ws {

// The deadlines a socket pump keeps on one timer: its lifetime and idle
// deadlines (kept by the loop, which looks at them whenever it wakes) and
// those of the write in progress and of a control frame the stream is
// sending by itself. The timer is moved only when it must fire earlier than
// it is set to: a deadline that moves later (idle, with every message) is
// looked at when the timer fires, so traffic does not re-arm it. This is the
// bookkeeping; the pump owns the timer.
class PumpDeadline {
public:
    using Clock = std::chrono::steady_clock;

    // Whether the timer must be set to fire at `at` (it is then taken as
    // set); false when it fires no later already.
    bool move_earlier(Clock::time_point at);

    // While a relayed message is being written.
    std::optional<Clock::time_point> write;
    // While a control frame the stream answers by itself (Pong, Close echo)
    // is going out: it is held to the same limit.
    std::optional<Clock::time_point> control_write;

    // What the timer's firing at `now` means: a write past its deadline ends
    // the connection; otherwise the timer is set again for the nearest write
    // deadline still ahead, if any.
    struct Fired {
        bool write_overdue = false;
        std::optional<Clock::time_point> next;
    };
    Fired fired(Clock::time_point now);

private:
    std::optional<Clock::time_point> armed_; // the pending wait's expiry
};

} // namespace relay::ws
