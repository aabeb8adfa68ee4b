#include "relay/ws/admission.hpp"

#include "relay/http/upgrade.hpp"
#include "relay/runtime/asio_aliases.hpp"
#include "relay/ws/handshake.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cctype>
#include <unistd.h>

namespace relay::ws {

namespace {

// Moves the socket onto `home`'s worker. Should the move fail, the socket
// stays where it is, or ends closed: the handshake then fails on it and
// releases the slot.
asio::ip::tcp::socket move_to(asio::ip::tcp::socket socket, const asio::any_io_executor& home) {
    if (socket.get_executor() == home) {
        return socket;
    }
    boost::system::error_code ec;
    auto protocol = socket.local_endpoint(ec).protocol();
    if (ec) {
        return socket;
    }
    auto fd = socket.release(ec);
    if (ec) {
        return socket;
    }
    asio::ip::tcp::socket moved(home);
    moved.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
    }
    return moved;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Whether "upgrade" appears in the Connection field. Its lines are one list,
// so each line counts, not only the first.
bool connection_mentions_upgrade(const http::Request& request) {
    for (const auto& header : request.headers) {
        if (header.name == "connection" &&
            lower(header.value).find("upgrade") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The take-over of an admitted request. Exactly one of the two continuations
// runs: take_over() starts the handshake and pump; if the HTTP session never
// hands the socket over, the destructor releases the slot in a task of its own.
class SlotUpgrade final : public http::Upgrade {
public:
    SlotUpgrade(asio::any_io_executor executor, asio::any_io_executor home, std::string key,
                SocketPumpStart start, Settings settings)
        : executor_(std::move(executor)), home_(std::move(home)), key_(std::move(key)),
          start_(std::move(start)), settings_(settings) {}
    SlotUpgrade(const SlotUpgrade&) = delete;
    SlotUpgrade& operator=(const SlotUpgrade&) = delete;

    ~SlotUpgrade() override {
        if (taken_) {
            return;
        }
        asio::post(executor_, [table = start_.table, room = start_.room, index = start_.slot_index,
                               serial = start_.serial] {
            registry::release_slot(*table, room, index, serial);
        });
    }

    void take_over(asio::ip::tcp::socket socket, std::string pending) override {
        taken_ = true;
        socket = move_to(std::move(socket), home_);
        auto executor = socket.get_executor();
        asio::co_spawn(executor,
                       accept_and_pump(std::move(socket), std::move(key_), std::move(pending),
                                       std::move(start_), settings_),
                       asio::detached);
    }

private:
    asio::any_io_executor executor_;
    asio::any_io_executor home_;
    std::string key_;
    SocketPumpStart start_;
    Settings settings_;
    bool taken_ = false;
};

} // namespace

std::optional<http::Response> check_handshake(const http::Request& request) {
    if (request.version >= http::HttpVersion::Http2) {
        return http::text_response(405, "Request method must be `CONNECT`");
    }
    if (request.method != "GET") {
        return http::text_response(405, "Request method must be `GET`");
    }
    if (!connection_mentions_upgrade(request)) {
        return http::text_response(400, "Connection header did not include 'upgrade'");
    }
    auto upgrade = request.header("upgrade");
    if (!upgrade || lower(*upgrade) != "websocket") {
        return http::text_response(400, "`Upgrade` header did not include 'websocket'");
    }
    if (!request.header("sec-websocket-key")) {
        return http::text_response(400, "`Sec-WebSocket-Key` header missing");
    }
    if (request.header("sec-websocket-version") != std::optional<std::string_view>("13")) {
        // The refusal names the version this server speaks (RFC 6455, 4.4).
        auto refusal =
            http::text_response(400, "`Sec-WebSocket-Version` header did not include '13'");
        refusal.headers.push_back({"sec-websocket-version", "13"});
        return refusal;
    }
    if (!request.upgradable) {
        return http::text_response(
            426, "WebSocket request couldn't be upgraded since no upgrade state was present");
    }
    return std::nullopt;
}

asio::awaitable<http::Response>
admit_connection(std::shared_ptr<registry::RoomTable> table, registry::EndpointKind kind,
                 std::string room, std::string slot, const http::Request& request,
                 std::shared_ptr<registry::PendingTriggerTable> triggers, Settings settings) {
    if (auto refusal = check_handshake(request)) {
        co_return std::move(*refusal);
    }
    auto index = registry::slot_index(slot);
    if (!registry::is_valid_room_id(room) || !index) {
        co_return http::empty_response(400);
    }

    auto serial = registry::next_connection_serial();
    auto executor = co_await asio::this_coro::executor;
    // A connection joins its peer's worker, if the room has a peer: a message
    // between the two is then handed over on one thread, without waking
    // another. The first of a room stays where it was accepted (connections
    // are placed by the workers' loads, and so are rooms).
    auto home = executor;
    if (auto peer = registry::peer_sender(*table, room, *index)) {
        home = peer->executor();
    }
    auto [sender, receiver] = registry::make_outbound_queue(home);
    switch (registry::claim_slot(*table, kind, room, *index, serial, std::move(sender))) {
    case registry::ClaimOutcome::TableFull:
        co_return http::empty_response(503);
    case registry::ClaimOutcome::SlotInUse:
        co_return http::empty_response(409);
    case registry::ClaimOutcome::Claimed:
        break;
    }

    SocketPumpStart start{kind,   std::move(table),    std::move(room),    *index,
                          serial, std::move(receiver), std::move(triggers)};
    auto response = http::empty_response(101);
    response.upgrade = std::make_shared<SlotUpgrade>(
        executor, home, std::string(*request.header("sec-websocket-key")), std::move(start),
        settings);
    co_return response;
}

} // namespace relay::ws
