#pragma once

#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>
#include <mutex>
#include <vector>

namespace relay::ws {

// Storage for large payloads, recycled. A payload buffer is handed from the
// reading pump to the writing pump and, once written, would go back to the
// system; the next large read would then start on fresh pages, and touching
// fresh pages (page faults, zeroing) costs more than receiving the bytes. So a
// written buffer's storage is kept here for the next read, on a few rules:
// only buffers of PAYLOAD_POOL_MIN_CAPACITY or more, at most
// PAYLOAD_POOL_SLOTS of them and PAYLOAD_POOL_BYTE_LIMIT in all, only while
// some connection is open (the last pump to end empties it), and a read only
// takes storage that fits its message (at most twice its size), so a small
// message never holds on to a large buffer. Thread-safe.
class PayloadPool {
public:
    // An empty buffer with room for `size` bytes, recycled when one fits.
    boost::beast::flat_buffer take(std::size_t size);

    // Keeps the buffer's storage if the rules allow; otherwise it is freed.
    void give(boost::beast::flat_buffer& buffer);

    void pump_started();
    void pump_ended();

private:
    std::mutex mutex_;
    std::vector<boost::beast::flat_buffer> spares_;
    std::size_t bytes_ = 0;
    std::size_t pumps_ = 0;
};

// The process's one pool, shared by every pump.
PayloadPool& payload_pool();

} // namespace relay::ws
