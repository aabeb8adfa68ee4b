#include "relay/runtime/runtime.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>

namespace relay::runtime {

Runtime::Runtime(std::size_t threads) {
    threads = std::max<std::size_t>(threads, 1);
    contexts_.reserve(threads);
    views_.reserve(threads);
    work_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        // One thread runs each context; other threads still post to it (a
        // peer's message, a trigger's answer), so it keeps its locking.
        contexts_.push_back(std::make_unique<Context>(1));
        // The context's reactor (its epoll, wake-up and timer descriptors) is
        // made now, as a timer's service needs it, not when the first
        // connection reaches this worker: that may be under load, or with no
        // descriptor left, and the process's descriptors at rest stay the
        // same from start-up on.
        { const boost::asio::steady_timer makes_the_reactor(*contexts_.back()); }
        views_.push_back(contexts_.back().get());
        work_.emplace_back(contexts_.back()->get_executor());
    }
    workers_.reserve(threads);
    try {
        for (auto* context : views_) {
            workers_.emplace_back([context] { context->run(); });
        }
    } catch (...) {
        stop();
        join();
        throw;
    }
}

// Work pending on one context may hold channels bound to another (a peer's
// queue, a trigger's answer), so every context is shut down, destroying its
// pending work, before any of them is destroyed.
Runtime::~Runtime() {
    stop();
    join();
    work_.clear();
    for (auto& context : contexts_) {
        context->shut_down();
    }
}

void Runtime::stop() {
    for (auto* context : views_) {
        context->stop();
    }
}

void Runtime::join() {
    for (auto& worker : workers_) {
        if (worker.joinable()) {
            worker.join();
        }
    }
}

} // namespace relay::runtime
