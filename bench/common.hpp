#pragma once

// Small helpers shared by the load generator's parts: clocks, percentiles,
// process CPU and memory figures from /proc, pacing, wake-ups.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bench {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
inline constexpr auto AS_TUPLE = asio::as_tuple(asio::use_awaitable);

inline double to_ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

inline double to_s(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Nearest-rank percentile of unsorted samples; 0 when there are none.
double percentile(std::vector<double> samples, double p);

// utime+stime of a whole process (or one thread: "/proc/self/task/TID/stat")
// in seconds, from its stat file; none when it cannot be read.
std::optional<double> stat_cpu_seconds(const std::string& stat_path);
std::optional<double> process_cpu_seconds(pid_t pid);
// The sum over threads of this process; a thread that has ended counts 0.
double threads_cpu_seconds(const std::vector<pid_t>& tids);

// VmRSS and VmHWM of a process in KiB.
struct Memory {
    long rss_kib = -1;
    long hwm_kib = -1;
};
Memory process_memory(pid_t pid);

// Even pacing of one connection's messages: at most `per_period` of them in any
// `period`, spread out rather than in bursts.
class Pacer {
public:
    Pacer(std::uint32_t per_period, Clock::duration period)
        : interval_(period / std::max<std::uint32_t>(per_period, 1)) {}

    asio::awaitable<void> wait(asio::steady_timer& timer) {
        auto now = Clock::now();
        if (next_ > now) {
            timer.expires_at(next_);
            co_await timer.async_wait(AS_TUPLE);
            now = Clock::now();
        }
        next_ = std::max(now, next_) + interval_;
    }

private:
    Clock::duration interval_;
    Clock::time_point next_{};
};

// A wake-up for coroutines of one single-threaded context: wait() parks until
// fire() is called (callers re-check their condition in a loop).
class Signal {
public:
    explicit Signal(const asio::any_io_executor& executor)
        : timer_(executor, Clock::time_point::max()) {}
    void fire() { timer_.cancel(); }
    asio::awaitable<void> wait() {
        timer_.expires_at(Clock::time_point::max());
        co_await timer_.async_wait(AS_TUPLE);
    }

private:
    asio::steady_timer timer_;
};

} // namespace bench
