#pragma once

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <thread>
#include <vector>

namespace relay::runtime {

// One io_context run by `threads` worker threads. Construction throws
// std::system_error when a thread cannot be started.
class Runtime {
public:
    explicit Runtime(std::size_t threads);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    boost::asio::io_context& context() { return context_; }

    // Blocks until the context is stopped.
    void join();

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> workers_;
};

} // namespace relay::runtime
