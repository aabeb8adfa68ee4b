#include "relay/ws/message_route.hpp"

#include <string_view>
#include <utility>

namespace relay::ws {

Routed route_message(const SocketPumpStart& start, boost::beast::flat_buffer payload) {
    if (start.triggers) {
        if (start.slot_index == 0) {
            auto data = payload.cdata();
            if (registry::answer_trigger(
                    *start.triggers, start.room,
                    std::string_view(static_cast<const char*>(data.data()), data.size()))) {
                return Routed::Taken;
            }
        } else if (registry::has_trigger(*start.triggers, start.room)) {
            return Routed::Taken;
        }
    }
    auto peer = registry::peer_sender(*start.table, start.room, start.slot_index);
    if (!peer) {
        return Routed::Undeliverable;
    }
    if (!peer->try_send(registry::WsMessage{registry::MessageKind::Binary, std::move(payload)})) {
        return Routed::Undeliverable;
    }
    return Routed::Taken;
}

} // namespace relay::ws
