#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include <atomic>
#include <cstddef>
#include <span>

namespace relay::runtime {

// How many connections a worker serves: a service of the worker's context,
// counted by the connections themselves (a Counted for as long as each one
// runs there) and read by the accept loop to place new ones.
class ConnectionCount : public boost::asio::execution_context::service {
public:
    static boost::asio::execution_context::id id;

    explicit ConnectionCount(boost::asio::execution_context& context) : service(context) {}

    std::size_t value() const noexcept { return count_.load(std::memory_order_relaxed); }

    // Counts one connection while it lives; an empty Counted counts nothing.
    class Counted {
    public:
        Counted() = default;
        explicit Counted(ConnectionCount& count) noexcept : count_(&count) {
            count_->count_.fetch_add(1, std::memory_order_relaxed);
        }
        Counted(Counted&& other) noexcept : count_(other.count_) { other.count_ = nullptr; }
        Counted& operator=(Counted&& other) noexcept {
            if (this != &other) {
                release();
                count_ = other.count_;
                other.count_ = nullptr;
            }
            return *this;
        }
        Counted(const Counted&) = delete;
        Counted& operator=(const Counted&) = delete;
        ~Counted() { release(); }

    private:
        void release() noexcept {
            if (count_ != nullptr) {
                count_->count_.fetch_sub(1, std::memory_order_relaxed);
                count_ = nullptr;
            }
        }
        ConnectionCount* count_ = nullptr;
    };

private:
    void shutdown() override {}

    std::atomic<std::size_t> count_{0};
};

// The count of the context that runs `executor`.
ConnectionCount& connection_count(const boost::asio::any_io_executor& executor);

// Where a new connection goes, given each worker's connections and the
// worker that accepted it (`local`): to `local` unless it serves more than
// `slack` connections above the least-loaded worker, else to the first
// least-loaded one. Handing a connection to another worker costs that worker
// a wake-up and the connection's first steps a trip between threads: a
// WebSocket handshake cost about 100 µs of CPU with half of them handed over
// and about 70 µs with all kept on the accepting worker (churn benchmark, two
// workers). So under light load connections stay where they were accepted;
// as they accumulate they spread, and the counts stay within `slack` of one
// another.
std::size_t place_connection(std::span<const std::size_t> counts, std::size_t local,
                             std::size_t slack);

} // namespace relay::runtime
