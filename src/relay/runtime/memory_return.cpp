#include "relay/runtime/memory_return.hpp"

#include "relay/limits.hpp"

#include <malloc.h>

namespace relay::runtime {

void MemoryReturn::opened() noexcept {
    auto live = live_.fetch_add(1, std::memory_order_relaxed) + 1;
    auto peak = peak_.load(std::memory_order_relaxed);
    while (peak < live && !peak_.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
}

bool MemoryReturn::closed() noexcept {
    auto live = live_.fetch_sub(1, std::memory_order_relaxed) - 1;
    auto ended = ended_.fetch_add(1, std::memory_order_relaxed) + 1;
    // Once every connection has ended, what is left of a small storm goes too.
    const bool due = live == 0 ? ended >= after_closed_ / 8 : ended >= after_closed_;
    if (!due || live > peak_.load(std::memory_order_relaxed) / 2) {
        return false;
    }
    // One thread wins the right to trim; counting starts again from here.
    if (!ended_.compare_exchange_strong(ended, 0, std::memory_order_relaxed)) {
        return false;
    }
    peak_.store(live, std::memory_order_relaxed);
    ::malloc_trim(0);
    return true;
}

MemoryReturn& memory_return() {
    static MemoryReturn instance(MEMORY_RETURN_AFTER_CLOSED);
    return instance;
}

} // namespace relay::runtime
