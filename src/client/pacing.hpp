#pragma once

// Keeps what a client writes within the relay's burst limit and queue
// (docs/protocol.md, "Sending without being cut off"). Pure.

#include "relay/limits.hpp"

#include <chrono>
#include <cstddef>
#include <deque>

namespace relay::client {

// Frames are counted over a window a little longer than the relay's, and kept
// a little under its limit, so arrival jitter cannot squeeze one window's
// worth into the relay's.
inline constexpr std::chrono::milliseconds PACING_WINDOW{1100};
inline constexpr unsigned PACING_SPARE = 2;
// Frames of ours the peer has not acknowledged: the relay queues 8 for the
// peer and "peer-ready" may still hold one place. Of those, frames that ask
// for an acknowledgement; the last place is kept for a bare acknowledgement.
inline constexpr std::size_t WINDOW_FRAMES = OUTBOUND_QUEUE_CAPACITY - 1;
inline constexpr std::size_t WINDOW_ELICITING = OUTBOUND_QUEUE_CAPACITY - 2;

// At most `budget` frames in any PACING_WINDOW, counted when written.
class Pacer {
public:
    using Clock = std::chrono::steady_clock;

    explicit Pacer(unsigned burst_limit) : budget_(burst_limit - PACING_SPARE) {}

    // How long to wait before the next frame may be written.
    Clock::duration delay(Clock::time_point now) {
        while (!times_.empty() && times_.front() <= now - PACING_WINDOW) {
            times_.pop_front();
        }
        if (times_.size() < budget_) {
            return Clock::duration::zero();
        }
        return times_.front() + PACING_WINDOW - now;
    }

    void record(Clock::time_point now) { times_.push_back(now); }

    // Frames written within `span` before `now`.
    unsigned recent(Clock::duration span, Clock::time_point now) const {
        unsigned count = 0;
        for (auto t : times_) {
            count += t > now - span ? 1 : 0;
        }
        return count;
    }

private:
    std::size_t budget_;
    std::deque<Clock::time_point> times_;
};

} // namespace relay::client
