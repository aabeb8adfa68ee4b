#include "relay/ws/socket_pump.hpp"

#include "relay/limits.hpp"
#include "relay/runtime/asio_aliases.hpp"
#include "relay/runtime/connection_count.hpp"
#include "relay/runtime/memory_return.hpp"
#include "relay/ws/switching_answer.hpp"
#include "relay/ws/whole_message_socket.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <tuple>
#include <vector>

namespace relay::ws {

using Clock = std::chrono::steady_clock;
using registry::MessageKind;
using registry::WsMessage;

namespace {

using WsStream = websocket::stream<WholeMessageSocket>;

// Storage for large payloads, recycled. A payload buffer is handed from the
// reading pump to the writing pump and, once written, would go back to the
// system; the next large read would then start on fresh pages, and touching
// fresh pages (page faults, zeroing) costs more than receiving the bytes. So a
// written buffer's storage is kept here for the next read, on a few rules:
// only buffers of POOL_MIN_CAPACITY or more, at most POOL_SLOTS of them and
// POOL_BYTE_LIMIT in all, only while some connection is open (the last pump to
// end empties it), and a read only takes storage that fits its message (at
// most twice its size), so a small message never holds on to a large buffer.
constexpr std::size_t POOL_MIN_CAPACITY = 256 * 1024;
constexpr std::size_t POOL_SLOTS = 4;
constexpr std::size_t POOL_BYTE_LIMIT = 2 * (WS_MESSAGE_LIMIT + 65536);

// The most one read of a large message takes from the socket: a piece that
// size is still in the processor's cache when the stream unmasks it in place.
constexpr std::size_t READ_CHUNK = 256 * 1024;

class PayloadPool {
public:
    // An empty buffer with room for `size` bytes, recycled when one fits.
    beast::flat_buffer take(std::size_t size) {
        beast::flat_buffer buffer;
        if (size >= POOL_MIN_CAPACITY) {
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

    // Keeps the buffer's storage if the rules allow; otherwise it is freed.
    void give(beast::flat_buffer& buffer) {
        auto capacity = buffer.capacity();
        if (capacity < POOL_MIN_CAPACITY) {
            return;
        }
        std::lock_guard lock(mutex_);
        if (pumps_ == 0 || spares_.size() >= POOL_SLOTS || bytes_ + capacity > POOL_BYTE_LIMIT) {
            return;
        }
        bytes_ += capacity;
        spares_.push_back(std::move(buffer));
    }

    void pump_started() {
        std::lock_guard lock(mutex_);
        ++pumps_;
    }

    void pump_ended() {
        std::vector<beast::flat_buffer> released;
        {
            std::lock_guard lock(mutex_);
            if (--pumps_ == 0) {
                released.swap(spares_);
                bytes_ = 0;
            }
        }
    }

private:
    std::mutex mutex_;
    std::vector<beast::flat_buffer> spares_;
    std::size_t bytes_ = 0;
    std::size_t pumps_ = 0;
};

PayloadPool& payload_pool() {
    static PayloadPool pool;
    return pool;
}

// What the client's socket yielded: a whole data message (or the read's end),
// or a control frame seen while the read was in progress.
struct SocketEvent {
    enum class Kind { Data, Ping, Pong, Close } kind = Kind::Data;
    // A control frame past the burst limit: it ends the connection unanswered.
    bool over_burst = false;
    boost::system::error_code error;
    MessageKind message_kind = MessageKind::Binary;
    beast::flat_buffer payload;
};

// A result from the connection's queue.
struct QueueEvent {
    boost::system::error_code error;
    WsMessage message;
};

struct PumpState;
// Boost 1.81's any_completion_handler move assignment wraps the handler in
// itself endlessly (it passes the source on as an lvalue): only swap is used.
using Resume = asio::any_completion_handler<void(std::shared_ptr<PumpState>)>;

// The pump's state, shared with the completion handlers of the one read and
// the one queue receive that are always outstanding, so it outlives them.
// Everything runs on the connection's executor, which one thread runs.
struct PumpState : std::enable_shared_from_this<PumpState> {
    PumpState(WsStream stream, SocketPumpStart start_, Settings settings_)
        : ws(std::move(stream)), start(std::move(start_)), settings(settings_),
          limits(settings.limits_of(start.kind)), deadline_timer(ws.get_executor()) {}

    WsStream ws;
    SocketPumpStart start;
    Settings settings;
    PumpLimits limits;
    // One timer for every deadline (lifetime, idle, the write in progress),
    // moved only when it must fire earlier than it is set to: a deadline that
    // moves later (idle, with every message) is looked at when the timer
    // fires, so traffic does not re-arm it.
    asio::steady_timer deadline_timer;
    std::optional<Clock::time_point> armed;          // the pending wait's expiry
    std::optional<Clock::time_point> write_deadline; // while a write is in progress
    // While a control frame the stream answers by itself (Pong, Close echo)
    // is going out: it is held to the same limit.
    std::optional<Clock::time_point> control_write_deadline;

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
bool within_burst(PumpState& state, Clock::time_point now) {
    if (now - state.window_start >= state.settings.rate_window) {
        state.window_start = now;
        state.window_count = 1;
        return true;
    }
    return ++state.window_count <= state.limits.burst_limit;
}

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

// Receives the rest of a message in pieces of at most READ_CHUNK bytes.
void read_rest(const std::shared_ptr<PumpState>& state,
               std::shared_ptr<beast::flat_buffer> buffer) {
    state->ws.async_read_some(*buffer, READ_CHUNK,
                              [state, buffer](boost::system::error_code ec, std::size_t) {
                                  if (ec || state->ws.is_message_done()) {
                                      finish_read(state, ec, *buffer);
                                      return;
                                  }
                                  read_rest(state, buffer);
                              });
}

// Keeps exactly one read outstanding. Each message goes into a buffer of its
// own so its payload can be moved on without a copy. The first read takes the
// frame header and the bytes that came with it (at most one frame buffer's
// worth); a message that is not complete then gets storage for its whole size
// (recycled when possible), those first bytes are copied over and the rest is
// received straight into it, where it stays until it is written out.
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

// Keeps exactly one receive outstanding until the pump ends: cancelling a
// pending receive would make later non-waiting sends into this queue fail.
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

void arm_deadline(const std::shared_ptr<PumpState>& state, Clock::time_point at);

// The deadline timer fired: a write past its limit ends the connection (its
// socket is closed, so the write fails); otherwise the timer is set for the
// writes' own deadlines, and the loop looks at the lifetime and idle ones.
void on_deadline(const std::weak_ptr<PumpState>& weak, boost::system::error_code ec) {
    auto state = weak.lock();
    if (ec || !state || state->ended) {
        return;
    }
    state->armed.reset();
    const auto now = Clock::now();
    bool overdue = false;
    std::optional<Clock::time_point> next;
    for (const auto& deadline : {state->write_deadline, state->control_write_deadline}) {
        if (!deadline) {
            continue;
        }
        if (now >= *deadline) {
            overdue = true;
        } else if (!next || *deadline < *next) {
            next = deadline;
        }
    }
    if (overdue) {
        state->close_socket();
    } else if (next) {
        arm_deadline(state, *next);
    }
    state->notify();
}

// Makes the deadline timer fire no later than `at`.
void arm_deadline(const std::shared_ptr<PumpState>& state, Clock::time_point at) {
    if (state->armed && *state->armed <= at) {
        return;
    }
    state->armed = at;
    state->deadline_timer.expires_at(at);
    state->deadline_timer.async_wait(
        [weak = std::weak_ptr(state)](boost::system::error_code ec) { on_deadline(weak, ec); });
}

// Waits until notify(). The loop hands its reference to the state over while
// it waits and gets it back when resumed: the state then holds the waiting
// loop without the loop holding the state, so when the io_context is
// destroyed with the connection open, destroying the outstanding read and
// receive (which hold the state) frees the state and the loop with it. The
// loop waits only while that read and receive are outstanding.
asio::awaitable<std::shared_ptr<PumpState>> park(std::shared_ptr<PumpState> state) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::shared_ptr<PumpState>)>(
        [](auto handler, std::shared_ptr<PumpState> waiting) {
            Resume(std::move(handler)).swap(waiting->parked);
        },
        asio::use_awaitable, std::move(state));
}

// Writes one message within the write limit; false ends the connection.
asio::awaitable<bool> write_message(const std::shared_ptr<PumpState>& state, MessageKind kind,
                                    const beast::flat_buffer& payload) {
    state->write_deadline = Clock::now() + state->settings.write_limit;
    arm_deadline(state, *state->write_deadline);
    state->ws.binary(kind == MessageKind::Binary);
    state->ws.next_layer().send_whole(payload.cdata());
    auto [ec, n] = co_await state->ws.async_write(payload.cdata(), AS_TUPLE);
    state->ws.next_layer().send_whole({});
    state->write_deadline.reset();
    co_return !ec;
}

class Pump {
public:
    explicit Pump(std::shared_ptr<PumpState> state) : state_(std::move(state)) {}

    asio::awaitable<void> run();

private:
    enum class Next { Continue, End };

    asio::awaitable<Next> handle_queue();
    asio::awaitable<Next> handle_socket();
    Next forward(beast::flat_buffer payload);
    void end();

    std::shared_ptr<PumpState> state_;
    Clock::time_point lifetime_deadline_;
    Clock::time_point idle_deadline_;
};

int random_start() {
    thread_local std::minstd_rand generator{std::random_device{}()};
    return static_cast<int>(generator() % 4);
}

asio::awaitable<void> Pump::run() {
    auto& s = *state_;
    payload_pool().pump_started();
    registry::announce_peer_ready(*s.start.table, s.start.room);
    auto now = Clock::now();
    lifetime_deadline_ = now + s.limits.lifetime_limit;
    idle_deadline_ = now + s.limits.idle_limit;
    s.window_start = now;
    s.window_count = 0;
    arm_read(state_);
    arm_receive(state_);

    for (;;) {
        now = Clock::now();
        const bool ready[4] = {now >= lifetime_deadline_, now >= idle_deadline_,
                               s.queue_event.has_value(), !s.socket_events.empty()};
        int chosen = -1;
        for (int offset = 0, first = random_start(); offset < 4; ++offset) {
            int candidate = (first + offset) % 4;
            if (ready[candidate]) {
                chosen = candidate;
                break;
            }
        }
        if (chosen < 0) {
            arm_deadline(state_, std::min(lifetime_deadline_, idle_deadline_));
            state_ = co_await park(std::move(state_));
            continue;
        }
        Next next = Next::End;
        if (chosen == 2) {
            next = co_await handle_queue();
        } else if (chosen == 3) {
            next = co_await handle_socket();
        }
        if (next == Next::End) {
            break;
        }
    }
    end();
}

asio::awaitable<Pump::Next> Pump::handle_queue() {
    auto event = std::move(*state_->queue_event);
    state_->queue_event.reset();
    if (event.error) {
        co_return Next::End;
    }
    idle_deadline_ = Clock::now() + state_->limits.idle_limit;
    if (!co_await write_message(state_, event.message.kind, event.message.payload)) {
        co_return Next::End;
    }
    payload_pool().give(event.message.payload);
    arm_receive(state_);
    co_return Next::Continue;
}

asio::awaitable<Pump::Next> Pump::handle_socket() {
    auto event = std::move(state_->socket_events.front());
    state_->socket_events.pop_front();
    if (event.kind == SocketEvent::Kind::Data && event.error) {
        co_return Next::End;
    }
    auto now = Clock::now();
    idle_deadline_ = now + state_->limits.idle_limit;
    switch (event.kind) {
    case SocketEvent::Kind::Close:
        co_return Next::End;
    case SocketEvent::Kind::Ping:
    case SocketEvent::Kind::Pong:
        // Counted when the frame arrived; the WebSocket stream answers a ping
        // itself with a pong carrying the same payload.
        co_return event.over_burst ? Next::End : Next::Continue;
    case SocketEvent::Kind::Data:
        break;
    }
    if (!within_burst(*state_, now)) {
        co_return Next::End;
    }
    auto next = Next::Continue;
    if (event.message_kind == MessageKind::Binary) {
        next = forward(std::move(event.payload));
    }
    if (next == Next::Continue) {
        arm_read(state_);
    }
    co_return next;
}

Pump::Next Pump::forward(beast::flat_buffer payload) {
    const auto& start = state_->start;
    if (start.triggers) {
        if (start.slot_index == 0) {
            auto data = payload.cdata();
            if (registry::answer_trigger(
                    *start.triggers, start.room,
                    std::string_view(static_cast<const char*>(data.data()), data.size()))) {
                return Next::Continue;
            }
        } else if (registry::has_trigger(*start.triggers, start.room)) {
            return Next::Continue;
        }
    }
    const bool strict = state_->limits.end_on_undeliverable;
    auto peer = registry::peer_sender(*start.table, start.room, start.slot_index);
    if (!peer) {
        return strict ? Next::End : Next::Continue;
    }
    if (!peer->try_send(WsMessage{MessageKind::Binary, std::move(payload)})) {
        return strict ? Next::End : Next::Continue;
    }
    return Next::Continue;
}

void Pump::end() {
    auto& s = *state_;
    s.ended = true;
    registry::release_slot(*s.start.table, s.start.room, s.start.slot_index, s.start.serial);
    registry::announce_peer_ready(*s.start.table, s.start.room);
    // No close frame: the connection simply ends. Closing the queue and the
    // socket completes the outstanding receive and read, which drop the state.
    s.start.queue = registry::OutboundReceiver{};
    s.deadline_timer.cancel();
    s.close_socket();
    payload_pool().pump_ended();
}

void configure(WsStream& ws, PumpState* state_for_controls) {
    ws.read_message_max(WS_MESSAGE_LIMIT);
    ws.auto_fragment(false);
    if (state_for_controls != nullptr) {
        ws.next_layer().on_control_write([state_for_controls](bool started) {
            auto& state = *state_for_controls;
            if (!started) {
                state.control_write_deadline.reset();
                return;
            }
            state.control_write_deadline = Clock::now() + state.settings.write_limit;
            arm_deadline(state.shared_from_this(), *state.control_write_deadline);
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
}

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
        asio::steady_timer gate(ws.get_executor(), asio::steady_timer::time_point::max());
        settings.pump_gate([&gate, executor = ws.get_executor()] {
            asio::post(executor, [&gate] { gate.cancel(); });
        });
        co_await gate.async_wait(AS_TUPLE);
    }
    auto state = std::make_shared<PumpState>(std::move(ws), std::move(start), settings);
    configure(state->ws, state.get());
    // The pump keeps the only reference on this coroutine's side (see park()).
    co_await Pump(std::move(state)).run();
}

} // namespace relay::ws
