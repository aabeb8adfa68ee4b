#include "relay/ws/payload_pool.hpp"

#include "relay/limits.hpp"

namespace relay::ws {

boost::beast::flat_buffer PayloadPool::take(std::size_t size) {
    boost::beast::flat_buffer buffer;
    if (size >= PAYLOAD_POOL_MIN_CAPACITY) {
        std::lock_guard lock(mutex_);
        auto best = spares_.end();
        for (auto it = spares_.begin(); it != spares_.end(); ++it) {
            auto capacity = it->capacity();
            if (capacity >= size && capacity / 2 <= size &&
                (best == spares_.end() || capacity < best->capacity())) {
                best = it;
            }
        }
        if (best != spares_.end()) {
            buffer = std::move(*best);
            bytes_ -= buffer.capacity();
            spares_.erase(best);
        }
    }
    buffer.clear();
    buffer.reserve(size);
    return buffer;
}

void PayloadPool::give(boost::beast::flat_buffer& buffer) {
    auto capacity = buffer.capacity();
    if (capacity < PAYLOAD_POOL_MIN_CAPACITY) {
        return;
    }
    std::lock_guard lock(mutex_);
    if (pumps_ == 0 || spares_.size() >= PAYLOAD_POOL_SLOTS ||
        bytes_ + capacity > PAYLOAD_POOL_BYTE_LIMIT) {
        return;
    }
    bytes_ += capacity;
    spares_.push_back(std::move(buffer));
}

void PayloadPool::pump_started() {
    std::lock_guard lock(mutex_);
    ++pumps_;
}

void PayloadPool::pump_ended() {
    // Freed after the lock is released.
    std::vector<boost::beast::flat_buffer> released;
    {
        std::lock_guard lock(mutex_);
        if (--pumps_ == 0) {
            released.swap(spares_);
            bytes_ = 0;
        }
    }
}

PayloadPool& payload_pool() {
    static PayloadPool pool;
    return pool;
}

} // namespace relay::ws
