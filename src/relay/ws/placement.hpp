#pragma once

#include "relay/registry/room_id.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <string_view>
#include <vector>

namespace relay::ws {

// Where a room's WebSocket connections run: every room has a home worker,
// chosen from its endpoint kind and id, and both of its clients move there
// once their switch is admitted. A message between the two is then handed
// over on one thread, without waking another one. With no workers given,
// a connection stays where it was accepted.
class RoomPlacement {
public:
    RoomPlacement() = default;
    explicit RoomPlacement(const std::vector<boost::asio::io_context*>& workers);

    bool empty() const { return workers_.empty(); }

    // The index of the room's home worker; call only when not empty().
    std::size_t home_index(registry::EndpointKind kind, std::string_view room) const;

    boost::asio::any_io_executor home(registry::EndpointKind kind, std::string_view room) const {
        return workers_[home_index(kind, room)];
    }

private:
    std::vector<boost::asio::any_io_executor> workers_;
};

} // namespace relay::ws
