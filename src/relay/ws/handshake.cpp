#include "relay/ws/handshake.hpp"

#include "relay/runtime/connection_count.hpp"
#include "relay/runtime/memory_return.hpp"
#include "relay/ws/pump_state.hpp"
#include "relay/ws/socket_pump.hpp"
#include "relay/ws/switching_answer.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <memory>
#include <tuple>
#include <utility>

namespace relay::ws {

namespace {

// The minimal request the stream is brought to its open state with, made
// once (a message already built costs the stream no parsing).
const bhttp::request<bhttp::empty_body>& stand_in_request() {
    static const auto request = [] {
        bhttp::request<bhttp::empty_body> built{bhttp::verb::get, "/", 11};
        built.set(bhttp::field::host, "relay");
        built.set(bhttp::field::upgrade, "websocket");
        built.set(bhttp::field::connection, "upgrade");
        built.set(bhttp::field::sec_websocket_version, "13");
        built.set(bhttp::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
        return built;
    }();
    return request;
}

// For tests that order events across connections (Settings::pump_gate):
// waits until the gate's start function is called, from any thread.
asio::awaitable<void> pass_gate(const Settings& settings, asio::any_io_executor executor) {
    asio::steady_timer gate(executor, asio::steady_timer::time_point::max());
    settings.pump_gate([&gate, executor] { asio::post(executor, [&gate] { gate.cancel(); }); });
    co_await gate.async_wait(AS_TUPLE);
}

} // namespace

asio::awaitable<void> accept_and_pump(tcp::socket socket, std::string key, std::string pending,
                                      SocketPumpStart start, Settings settings) {
    // Counted on its worker for as long as it lives, for the placement of new
    // connections (the HTTP session that admitted it stopped counting it).
    runtime::ConnectionCount::Counted counted(runtime::connection_count(socket.get_executor()));
    runtime::MemoryReturn::LiveConnection returned(runtime::memory_return());
    // The request was checked by admission, which alone decides: the relay
    // writes the 101 itself. The stream is then brought to its open state with
    // an equivalent minimal request (its own answer is discarded) and keeps
    // any bytes the client already sent after its request.
    const auto answer = switching_answer(key);
    auto [write_error, written] =
        co_await asio::async_write(socket, asio::buffer(answer), AS_TUPLE);
    WsStream ws(std::move(socket));
    configure(ws, nullptr);
    // Bytes that came with the request are read through the socket layer,
    // whatever their size; the stream's handshake buffer holds ~1.5 KiB.
    ws.next_layer().preload(std::move(pending));
    boost::system::error_code ec = write_error;
    if (!ec) {
        ws.next_layer().discard_writes(true);
        std::tie(ec) = co_await ws.async_accept(stand_in_request(), AS_TUPLE);
        ws.next_layer().discard_writes(false);
    }
    if (ec) {
        registry::release_slot(*start.table, start.room, start.slot_index, start.serial);
        co_return;
    }
    if (settings.pump_gate) {
        co_await pass_gate(settings, ws.get_executor());
    }
    auto state = std::make_shared<PumpState>(std::move(ws), std::move(start), settings);
    configure(state->ws, state.get());
    // The pump keeps the only reference on this coroutine's side (see park()).
    co_await run_socket_pump(std::move(state));
}

} // namespace relay::ws
