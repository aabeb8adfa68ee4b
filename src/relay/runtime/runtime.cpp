#include "relay/runtime/runtime.hpp"

namespace relay::runtime {

Runtime::Runtime(std::size_t threads)
    : context_(static_cast<int>(threads)), work_(context_.get_executor()) {
    workers_.reserve(threads);
    try {
        for (std::size_t i = 0; i < threads; ++i) {
            workers_.emplace_back([this] { context_.run(); });
        }
    } catch (...) {
        context_.stop();
        join();
        throw;
    }
}

Runtime::~Runtime() {
    context_.stop();
    join();
}

void Runtime::join() {
    for (auto& worker : workers_) {
        if (worker.joinable()) {
            worker.join();
        }
    }
}

} // namespace relay::runtime
