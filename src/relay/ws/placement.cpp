#include "relay/ws/placement.hpp"

#include <functional>

namespace relay::ws {

RoomPlacement::RoomPlacement(const std::vector<boost::asio::io_context*>& workers) {
    workers_.reserve(workers.size());
    for (auto* worker : workers) {
        workers_.emplace_back(worker->get_executor());
    }
}

std::size_t RoomPlacement::home_index(registry::EndpointKind kind, std::string_view room) const {
    // A room of one endpoint and the room of the same id on the other are
    // different rooms; the kind shifts the choice so they spread too.
    auto hash = std::hash<std::string_view>{}(room);
    if (kind == registry::EndpointKind::Rpc) {
        hash += 1;
    }
    return hash % workers_.size();
}

} // namespace relay::ws
