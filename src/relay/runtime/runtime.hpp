#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace relay::runtime {

// The worker threads, each running an io_context of its own. A connection is
// placed on one of them (a WebSocket connection whose room has a peer moves
// once more, to the peer's worker, when its switch is admitted) and otherwise
// stays there, so its handlers run one at a time without a strand, and the
// threads share no scheduler queue or lock: they meet only where connections
// do (the registry's tables and the queues and channels between connections,
// which are thread-safe). Construction throws std::system_error when a thread
// cannot be started.
class Runtime {
public:
    explicit Runtime(std::size_t threads);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    // The first worker's context: start-up and the accept loop run here.
    boost::asio::io_context& context() { return *contexts_.front(); }

    // Every worker's context, each run by exactly one thread.
    const std::vector<boost::asio::io_context*>& contexts() const { return views_; }

    // Blocks until every context is stopped.
    void join();

    // Stops every context (their threads return; pending work stays until
    // destruction, so whatever still holds a channel or socket of theirs may
    // be destroyed in between).
    void stop();

private:
    // The context's own shutdown, which destroys the work still pending.
    struct Context : boost::asio::io_context {
        using io_context::io_context;
        void shut_down() { shutdown(); }
    };

    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<Context>> contexts_;
    std::vector<boost::asio::io_context*> views_;
    std::vector<WorkGuard> work_;
    std::vector<std::thread> workers_;
};

} // namespace relay::runtime
