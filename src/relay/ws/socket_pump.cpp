#include "relay/ws/socket_pump.hpp"

#include "relay/ws/message_route.hpp"
#include "relay/ws/payload_pool.hpp"
#include "relay/ws/pump_state.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <random>

namespace relay::ws {

using Clock = PumpState::Clock;

namespace {

// What the loop may do next.
enum class Ready { Lifetime, Idle, Queue, Socket };
constexpr std::size_t READY_KINDS = 4;

// Where each turn starts looking, drawn anew each time: no kind of work is
// always served first, so neither a client flooding its socket nor a peer
// filling the queue keeps the other side (or a passed deadline) waiting.
std::size_t random_start() {
    thread_local std::minstd_rand generator{std::random_device{}()};
    return generator() % READY_KINDS;
}

class Pump {
public:
    explicit Pump(std::shared_ptr<PumpState> state) : state_(std::move(state)) {}

    asio::awaitable<void> run();

private:
    enum class Next { Continue, End };

    std::optional<Ready> choose(Clock::time_point now) const;
    asio::awaitable<Next> handle_queue();
    asio::awaitable<Next> handle_socket();
    void end();

    std::shared_ptr<PumpState> state_;
    Clock::time_point lifetime_deadline_;
    Clock::time_point idle_deadline_;
};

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
        const auto chosen = choose(Clock::now());
        if (!chosen) {
            arm_deadline(state_, std::min(lifetime_deadline_, idle_deadline_));
            state_ = co_await park(std::move(state_));
            continue;
        }
        Next next = Next::End;
        switch (*chosen) {
        case Ready::Lifetime:
        case Ready::Idle:
            break; // a deadline passed: the connection ends
        case Ready::Queue:
            next = co_await handle_queue();
            break;
        case Ready::Socket:
            next = co_await handle_socket();
            break;
        }
        if (next == Next::End) {
            break;
        }
    }
    end();
}

std::optional<Ready> Pump::choose(Clock::time_point now) const {
    const std::array<bool, READY_KINDS> ready = {
        now >= lifetime_deadline_,       // Ready::Lifetime
        now >= idle_deadline_,           // Ready::Idle
        state_->queue_event.has_value(), // Ready::Queue
        !state_->socket_events.empty(),  // Ready::Socket
    };
    for (std::size_t offset = 0, first = random_start(); offset < READY_KINDS; ++offset) {
        const auto candidate = (first + offset) % READY_KINDS;
        if (ready[candidate]) {
            return static_cast<Ready>(candidate);
        }
    }
    return std::nullopt;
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
    // Text messages from clients are not relayed.
    if (event.message_kind == registry::MessageKind::Binary &&
        route_message(state_->start, std::move(event.payload)) == Routed::Undeliverable &&
        state_->limits.end_on_undeliverable) {
        co_return Next::End;
    }
    arm_read(state_);
    co_return Next::Continue;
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

} // namespace

asio::awaitable<void> run_socket_pump(std::shared_ptr<PumpState> state) {
    co_await Pump(std::move(state)).run();
}

} // namespace relay::ws
