#pragma once

#include <atomic>
#include <cstddef>

namespace relay::runtime {

// Hands memory back to the system after a storm of connections. The
// allocator keeps what ended connections freed (their buffers and coroutine
// frames, spread over the workers' arenas) for reuse, so an instance that
// once served 10,000 connections would stay that large for good. Every
// connection is counted while it lives; once `after_closed` have ended since
// the last return and no more than half of the most that were open at once
// since then are left, or once none is left and an eighth of that many have
// ended, the free memory is returned (malloc_trim) by the thread that ended
// the last one. A storm is returned in a few steps as it ends; steady
// traffic, once per `after_closed` / 8 connections at most. Thread-safe.
class MemoryReturn {
public:
    explicit MemoryReturn(std::size_t after_closed) noexcept : after_closed_(after_closed) {}

    void opened() noexcept;
    // True when this call handed memory back.
    bool closed() noexcept;

    // Counts one connection while it lives.
    class LiveConnection {
    public:
        explicit LiveConnection(MemoryReturn& owner) noexcept : owner_(&owner) { owner_->opened(); }
        LiveConnection(const LiveConnection&) = delete;
        LiveConnection& operator=(const LiveConnection&) = delete;
        ~LiveConnection() {
            if (owner_ != nullptr) {
                owner_->closed();
            }
        }

    private:
        MemoryReturn* owner_;
    };

private:
    std::size_t after_closed_;
    std::atomic<std::size_t> live_{0};
    std::atomic<std::size_t> peak_{0};
    std::atomic<std::size_t> ended_{0};
};

// The process's one instance, counting the connections the relay serves.
MemoryReturn& memory_return();

} // namespace relay::runtime
