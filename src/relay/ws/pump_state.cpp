#include "relay/ws/pump_state.hpp"

#include "relay/limits.hpp"
#include "relay/ws/payload_pool.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace relay::ws {

using Clock = PumpState::Clock;
using registry::MessageKind;
using registry::WsMessage;

namespace {

void finish_read(const std::shared_ptr<PumpState>& state, boost::system::error_code ec,
                 beast::flat_buffer& buffer) {
    state->read_pending = false;
    SocketEvent event;
    event.error = ec;
    event.message_kind = state->ws.got_text() ? MessageKind::Text : MessageKind::Binary;
    event.payload = std::move(buffer);
    state->socket_events.push_back(std::move(event));
    state->notify();
}

// Receives the rest of a message in pieces of at most WS_READ_CHUNK bytes.
void read_rest(const std::shared_ptr<PumpState>& state,
               std::shared_ptr<beast::flat_buffer> buffer) {
    state->ws.async_read_some(*buffer, WS_READ_CHUNK,
                              [state, buffer](boost::system::error_code ec, std::size_t) {
                                  if (ec || state->ws.is_message_done()) {
                                      finish_read(state, ec, *buffer);
                                      return;
                                  }
                                  read_rest(state, buffer);
                              });
}

// The deadline timer fired: a write past its limit ends the connection (its
// socket is closed, so the write fails); otherwise the timer is set for the
// writes' own deadlines, and the loop looks at the lifetime and idle ones.
void on_deadline(const std::weak_ptr<PumpState>& weak, boost::system::error_code ec) {
    auto state = weak.lock();
    if (ec || !state || state->ended) {
        return;
    }
    const auto fired = state->deadline.fired(Clock::now());
    if (fired.write_overdue) {
        state->close_socket();
    } else if (fired.next) {
        arm_deadline(state, *fired.next);
    }
    state->notify();
}

} // namespace

bool within_burst(PumpState& state, Clock::time_point now) {
    if (now - state.window_start >= state.settings.rate_window) {
        state.window_start = now;
        state.window_count = 1;
        return true;
    }
    return ++state.window_count <= state.limits.burst_limit;
}

// Each message goes into a buffer of its own so its payload can be moved on
// without a copy. The first read takes the frame header and the bytes that
// came with it (at most one frame buffer's worth); a message that is not
// complete then gets storage for its whole size (recycled when possible),
// those first bytes are copied over and the rest is received straight into
// it, where it stays until it is written out.
void arm_read(const std::shared_ptr<PumpState>& state) {
    if (state->read_pending || state->ended) {
        return;
    }
    state->read_pending = true;
    auto first = std::make_shared<beast::flat_buffer>();
    state->ws.async_read_some(
        *first, 0, [state, first](boost::system::error_code ec, std::size_t) mutable {
            auto& ws = state->ws;
            if (ec || ws.is_message_done()) {
                finish_read(state, ec, *first);
                return;
            }
            std::shared_ptr<beast::flat_buffer> buffer;
            // When this frame is the message's last, the hint is exactly what is
            // left of it; otherwise it is at least the initial size given, which
            // is more than any message may hold, and the message's size is unknown.
            const auto rest = ws.read_size_hint(WS_MESSAGE_LIMIT + 1);
            if (first->size() + rest <= WS_MESSAGE_LIMIT) {
                buffer =
                    std::make_shared<beast::flat_buffer>(payload_pool().take(first->size() + rest));
                auto data = first->cdata();
                buffer->commit(asio::buffer_copy(buffer->prepare(data.size()), data));
                first.reset();
            } else {
                buffer = std::move(first);
            }
            read_rest(state, std::move(buffer));
        });
}

// Cancelling a pending receive would make later non-waiting sends into this
// queue fail, so the receive is never cancelled: it ends with the queue.
void arm_receive(const std::shared_ptr<PumpState>& state) {
    if (state->receive_pending || state->ended) {
        return;
    }
    state->receive_pending = true;
    state->start.queue.channel().async_receive(asio::bind_executor(
        state->ws.get_executor(), [state](boost::system::error_code ec, WsMessage message) {
            state->receive_pending = false;
            state->queue_event = QueueEvent{ec, std::move(message)};
            state->notify();
        }));
}

void arm_deadline(const std::shared_ptr<PumpState>& state, Clock::time_point at) {
    if (!state->deadline.move_earlier(at)) {
        return;
    }
    state->deadline_timer.expires_at(at);
    state->deadline_timer.async_wait(
        [weak = std::weak_ptr(state)](boost::system::error_code ec) { on_deadline(weak, ec); });
}

// The loop hands its reference to the state over while it waits and gets it
// back when resumed: the state then holds the waiting loop without the loop
// holding the state, so when the io_context is destroyed with the connection
// open, destroying the outstanding read and receive (which hold the state)
// frees the state and the loop with it. The loop waits only while that read
// and receive are outstanding.
asio::awaitable<std::shared_ptr<PumpState>> park(std::shared_ptr<PumpState> state) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::shared_ptr<PumpState>)>(
        [](auto handler, std::shared_ptr<PumpState> waiting) {
            Resume(std::move(handler)).swap(waiting->parked);
        },
        asio::use_awaitable, std::move(state));
}

asio::awaitable<bool> write_message(const std::shared_ptr<PumpState>& state, MessageKind kind,
                                    const beast::flat_buffer& payload) {
    state->deadline.write = Clock::now() + state->settings.write_limit;
    arm_deadline(state, *state->deadline.write);
    state->ws.binary(kind == MessageKind::Binary);
    state->ws.next_layer().send_whole(payload.cdata());
    auto [ec, n] = co_await state->ws.async_write(payload.cdata(), AS_TUPLE);
    state->ws.next_layer().send_whole({});
    state->deadline.write.reset();
    co_return !ec;
}

void configure(WsStream& ws, PumpState* state_for_controls) {
    ws.read_message_max(WS_MESSAGE_LIMIT);
    ws.auto_fragment(false);
    if (state_for_controls == nullptr) {
        return;
    }
    ws.next_layer().on_control_write([state_for_controls](bool started) {
        auto& state = *state_for_controls;
        if (!started) {
            state.deadline.control_write.reset();
            return;
        }
        state.deadline.control_write = Clock::now() + state.settings.write_limit;
        arm_deadline(state.shared_from_this(), *state.deadline.control_write);
    });
    ws.control_callback([state_for_controls](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close) {
            // The stream echoes the client's Close; that frame may go out.
            state_for_controls->ws.next_layer().allow_close();
        }
        SocketEvent event;
        event.kind = kind == websocket::frame_type::ping   ? SocketEvent::Kind::Ping
                     : kind == websocket::frame_type::pong ? SocketEvent::Kind::Pong
                                                           : SocketEvent::Kind::Close;
        // Counted here, before the stream answers it: a Ping past the
        // limit gets no Pong (its answer is discarded), then the end.
        if (event.kind != SocketEvent::Kind::Close &&
            !within_burst(*state_for_controls, Clock::now())) {
            event.over_burst = true;
            state_for_controls->ws.next_layer().discard_writes(true);
        }
        state_for_controls->socket_events.push_back(std::move(event));
        // The read that saw the frame is still in progress: the loop is
        // woken from a handler of its own, after the read has moved on.
        asio::post(state_for_controls->ws.get_executor(),
                   [state = state_for_controls->shared_from_this()] { state->notify(); });
    });
}

} // namespace relay::ws
