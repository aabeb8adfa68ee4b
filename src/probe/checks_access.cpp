// The access check: with the front's ticket key, a stranger's handshakes (no
// ticket, an expired one, one for another room) must each be refused 403 by
// the front before the relay takes a slot.

#include <string>
#include <utility>

#include <vostrel_relay_client/protocol.hpp>

#include "probe/check_support.hpp"
#include "probe/checks.hpp"

namespace relay::probe {

asio::awaitable<CheckResult> check_access(const Probe& probe) {
    const std::string name = "access";
    Stopwatch watch;
    const auto endpoint = client::Endpoint::Rpc;
    const auto room = client::random_room_id();
    const auto other_room = client::random_room_id();
    auto replayed = slot_path(probe, endpoint, other_room, 'a');
    replayed.replace(replayed.find(other_room), other_room.size(), room);
    const std::pair<const char*, std::string> cases[] = {
        {"no ticket", client::ws_path(endpoint, room, 'a')},
        {"an expired ticket", slot_path(probe, endpoint, room, 'a', 1)},
        {"a ticket for another room", std::move(replayed)},
    };
    for (const auto& [what, path] : cases) {
        auto opened = co_await client::WsClient::open(probe.connector, path, probe.step);
        if (opened.client) {
            co_return fail(name, watch,
                           std::string("a handshake with ") + what + " took a slot (101)",
                           "the front lets anyone take rooms: turn its access tickets on "
                           "(deploy/README.md, \"Access tickets\")");
        }
        if (opened.status != 403) {
            co_return fail(name, watch,
                           std::string("a handshake with ") + what + ": " +
                               (opened.status == 0 ? "no answer (" + opened.error + ")"
                                                   : "answered " + std::to_string(opened.status) +
                                                         " " + quoted(opened.body)),
                           "the front must refuse it with 403 before the relay sees it");
        }
    }
    co_return pass(name, watch,
                   "no ticket, an expired ticket, a ticket for another room: 403 each");
}

} // namespace relay::probe
