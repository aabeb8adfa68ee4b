#pragma once

// The state of one running socket pump and the operations that keep its
// one read, one queue receive and one timer outstanding. Internal to the
// WebSocket folder: the pump's loop and the handshake that starts it.

#include "relay/runtime/asio_aliases.hpp"
#include "relay/settings.hpp"
#include "relay/ws/pump_deadline.hpp"
#include "relay/ws/pump_start.hpp"
#include "relay/ws/whole_message_socket.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

namespace relay::ws {

using WsStream = websocket::stream<WholeMessageSocket>;

// What the client's socket yielded: a whole data message (or the read's end),
// or a control frame seen while the read was in progress.
struct SocketEvent {
    enum class Kind { Data, Ping, Pong, Close } kind = Kind::Data;
    // A control frame past the burst limit: it ends the connection unanswered.
    bool over_burst = false;
    boost::system::error_code error;
    registry::MessageKind message_kind = registry::MessageKind::Binary;
    beast::flat_buffer payload;
};

// A result from the connection's queue.
struct QueueEvent {
    boost::system::error_code error;
    registry::WsMessage message;
};

struct PumpState;
// Boost 1.81's any_completion_handler move assignment wraps the handler in
// itself endlessly (it passes the source on as an lvalue): only swap is used.
using Resume = asio::any_completion_handler<void(std::shared_ptr<PumpState>)>;

// The pump's state, shared with the completion handlers of the one read and
// the one queue receive that are always outstanding, so it outlives them.
// Everything runs on the connection's executor, which one thread runs.
struct PumpState : std::enable_shared_from_this<PumpState> {
    using Clock = std::chrono::steady_clock;

    PumpState(WsStream stream, SocketPumpStart start_, Settings settings_)
        : ws(std::move(stream)), start(std::move(start_)), settings(settings_),
          limits(settings.limits_of(start.kind)), deadline_timer(ws.get_executor()) {}

    WsStream ws;
    SocketPumpStart start;
    Settings settings;
    PumpLimits limits;
    // One timer for every deadline (see PumpDeadline).
    asio::steady_timer deadline_timer;
    PumpDeadline deadline;

    std::deque<SocketEvent> socket_events;
    bool read_pending = false;
    std::optional<QueueEvent> queue_event;
    bool receive_pending = false;
    bool ended = false;
    // The client's messages in the current rate window (see within_burst()).
    Clock::time_point window_start;
    std::uint32_t window_count = 0;
    // The loop, while it waits for an event (see park()).
    Resume parked;

    // Called by the completion handler that brought an event: a waiting loop
    // goes on at once, on this thread, instead of being posted another round
    // through the scheduler (each round costs a poll of the reactor). A loop
    // that is busy finds the event when it next looks.
    void notify() {
        if (parked) {
            Resume resume;
            resume.swap(parked);
            resume(shared_from_this());
        }
    }

    void close_socket() {
        boost::system::error_code ignored;
        ws.next_layer().next_layer().close(ignored);
    }
};

// Counts one message from the client; false once the window holds more than
// the burst limit.
bool within_burst(PumpState& state, PumpState::Clock::time_point now);

// Keeps exactly one read outstanding (a no-op while one is, or once the pump
// has ended); its message, or its end, arrives as a SocketEvent.
void arm_read(const std::shared_ptr<PumpState>& state);

// Keeps exactly one queue receive outstanding until the pump ends; its
// message arrives as the queue event.
void arm_receive(const std::shared_ptr<PumpState>& state);

// Makes the deadline timer fire no later than `at`; when it fires, a write
// past its deadline closes the socket, and the loop is woken.
void arm_deadline(const std::shared_ptr<PumpState>& state, PumpState::Clock::time_point at);

// Waits until notify(), handing the caller's reference to the state over
// meanwhile (see the definition for why); returns it.
asio::awaitable<std::shared_ptr<PumpState>> park(std::shared_ptr<PumpState> state);

// Writes one message within the write limit; false ends the connection.
asio::awaitable<bool> write_message(const std::shared_ptr<PumpState>& state,
                                    registry::MessageKind kind, const beast::flat_buffer& payload);

// The stream's settings: the message limit and whole-message frames. With a
// state, also the watching of control frames: each Ping, Pong and Close is
// counted and becomes a SocketEvent, and a control frame the stream writes by
// itself is held to the write limit. The handshake configures the stream
// before the state exists, then again once it does.
void configure(WsStream& ws, PumpState* state_for_controls);

} // namespace relay::ws
