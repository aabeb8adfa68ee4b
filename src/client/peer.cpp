#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

#include <vostrel_relay_client/framing.hpp>
#include <vostrel_relay_client/peer.hpp>

#include "client/pacing.hpp"
#include "client/retry.hpp"
#include "client/ws_client.hpp"

namespace relay::client {

namespace {

constexpr auto WRITE_LIMIT = std::chrono::seconds(60);
constexpr auto TICK = std::chrono::milliseconds(250);
constexpr std::size_t MAX_CHUNK = MESSAGE_LIMIT - DATA_HEADER_BYTES;
const std::string ZERO_SESSION(SESSION_BYTES, '\0');

// Wakes every coroutine waiting on it. Waiters check their condition before
// waiting, and all run on one io_context, so no wake-up is lost.
class Notifier {
public:
    explicit Notifier(asio::any_io_executor executor) : timer_(std::move(executor)) {
        timer_.expires_at(Clock::time_point::max());
    }
    void notify() { timer_.cancel(); }
    // Cancelling leaves the expiry at the far future, so waits never expire.
    auto wait() { return timer_.async_wait(AS_TUPLE); }

private:
    asio::steady_timer timer_;
};

std::string random_session() {
    thread_local std::random_device source;
    std::string bytes(SESSION_BYTES, '\0');
    for (auto& byte : bytes) {
        byte = static_cast<char>(source() & 0xFF);
    }
    return bytes;
}

struct Outgoing {
    std::uint32_t number = 0;
    std::string data;
    std::uint64_t next_offset = 0;
    bool sent_last = false;
    bool done = false;
    std::optional<Ending> ending;
};

struct InFlight {
    std::uint32_t seq;
    std::shared_ptr<Outgoing> message;
    std::uint64_t end;
};

} // namespace

struct Peer::State {
    State(asio::any_io_executor executor, PeerOptions opts, Connector connector_, std::string room_,
          char slot_id)
        : options(std::move(opts)), limits(limits_of(options.endpoint)),
          connector(std::move(connector_)), room(std::move(room_)), slot(slot_id),
          pacer(limits.burst), writer_wake(executor), receive_wake(executor), event_wake(executor),
          pause(executor) {
        options.chunk_bytes = std::clamp<std::size_t>(options.chunk_bytes, 1, MAX_CHUNK);
        auto idle = std::chrono::seconds(limits.idle_seconds);
        if (options.rejoin_within == std::chrono::milliseconds::zero()) {
            options.rejoin_within = 2 * idle + std::chrono::seconds(10);
        }
        if (options.quiet_rejoin == std::chrono::milliseconds::zero()) {
            options.quiet_rejoin = idle + std::chrono::seconds(10);
        }
    }

    // The current connection, shared with a write in flight on it; replaced
    // by a rejoin.
    std::shared_ptr<WsClient> ws;
    PeerOptions options;
    EndpointLimits limits;
    Connector connector;
    std::string room;
    char slot;
    Pacer pacer;
    Notifier writer_wake;     // something to write
    Notifier receive_wake;    // a message delivered, or the end
    Notifier event_wake;      // paired, a message acknowledged, or the end
    asio::steady_timer pause; // a rejoin's backoff, cut short by finish()

    bool connected = false;
    bool ever_paired = false;
    Clock::time_point opened_at, last_activity, last_sent, last_peer_frame;
    std::optional<Clock::time_point> last_binary;
    // A rejoin's connection still alone at this time is ended (tick_loop).
    Clock::time_point pair_by = Clock::time_point::max();
    // Set while the peer is silent: no frames to it, and a rejoin then.
    std::optional<Clock::time_point> quiet_until;
    bool paired = false;
    std::uint32_t send_seq = 1, peer_ack = 0, recv_seq = 0;
    bool ack_pending = false, resume_sent = false, peer_resumed = false;
    bool writing = false;
    std::deque<InFlight> inflight;

    std::string session = random_session();
    std::string peer_session = ZERO_SESSION;
    std::deque<std::shared_ptr<Outgoing>> outgoing;
    std::uint32_t next_message = 1;
    std::uint32_t in_message = 0; // 0: take the next message that starts
    std::uint64_t in_offset = 0;
    std::string in_parts;
    std::deque<std::string> delivered;

    std::optional<Ending> closing;
    std::optional<Ending> final;

    // Serves a new connection: the first one, or a rejoin's.
    void attach(std::shared_ptr<WsClient> client, bool rejoined) {
        ws = std::move(client);
        connected = true;
        opened_at = last_activity = last_sent = last_peer_frame = Clock::now();
        last_binary.reset();
        pair_by = rejoined ? opened_at + jittered(options.pair_within, 0.75, 1.25)
                           : Clock::time_point::max();
        quiet_until.reset();
        paired = false;
        closing.reset();
        writer_wake.notify();
    }

    void finish(Ending ending) {
        if (final) {
            return;
        }
        final = ending;
        if (ws) {
            ws->close();
        }
        pause.cancel();
        for (auto& message : outgoing) {
            message->done = true;
            message->ending = ending;
        }
        outgoing.clear();
        writer_wake.notify();
        receive_wake.notify();
        event_wake.notify();
    }

    void end_connection(EndingKind kind) {
        if (!closing) {
            closing = Ending{kind, 0, {}};
        }
        ws->close();
    }

    void new_pairing() {
        paired = true;
        ever_paired = true;
        pair_by = Clock::time_point::max();
        quiet_until.reset();
        send_seq = 1;
        peer_ack = 0;
        recv_seq = 0;
        ack_pending = false;
        resume_sent = false;
        peer_resumed = options.raw;
        inflight.clear();
        last_peer_frame = Clock::now();
        for (auto& message : outgoing) {
            message->sent_last = false;
        }
        event_wake.notify();
        writer_wake.notify();
    }

    void deliver(std::string bytes) {
        delivered.push_back(std::move(bytes));
        receive_wake.notify();
    }

    void acknowledged(std::uint32_t ack) {
        if (ack <= peer_ack) {
            return;
        }
        peer_ack = ack;
        while (!inflight.empty() && inflight.front().seq <= ack) {
            auto [seq, message, end] = inflight.front();
            inflight.pop_front();
            if (end == message->data.size() && message->sent_last && !outgoing.empty() &&
                outgoing.front() == message) {
                outgoing.pop_front();
                message->done = true;
                event_wake.notify();
            }
        }
    }

    void chunk(const Frame& frame) {
        if (in_message == 0 && frame.offset == 0) {
            in_message = frame.message;
        }
        if (frame.message < in_message ||
            (frame.message == in_message && frame.offset < in_offset)) {
            return; // sent again after a resume, already here
        }
        if (frame.message != in_message || frame.offset != in_offset) {
            end_connection(EndingKind::Protocol);
            return;
        }
        in_parts.append(frame.payload);
        in_offset += frame.payload.size();
        if (frame.last) {
            in_message = frame.message + 1;
            in_offset = 0;
            deliver(std::exchange(in_parts, std::string{}));
        }
    }

    void resume(const Frame& frame) {
        peer_resumed = true;
        if (frame.session != peer_session) {
            peer_session = std::string(frame.session);
            in_message = 0;
            in_offset = 0;
            in_parts.clear();
        }
        bool knows_us = frame.peer_session == session && frame.message != 0;
        while (knows_us && !outgoing.empty() && outgoing.front()->number < frame.message) {
            outgoing.front()->done = true;
            outgoing.pop_front();
            event_wake.notify();
        }
        for (auto& message : outgoing) {
            message->next_offset = knows_us && message->number == frame.message ? frame.offset : 0;
            message->sent_last = false;
        }
    }

    void received(const WsMessage& message) {
        last_activity = Clock::now();
        if (message.kind == WsMessage::Kind::Text) {
            if (message.data == PEER_READY) {
                new_pairing();
            }
            return;
        }
        if (options.raw) {
            deliver(message.data);
            return;
        }
        auto frame = decode_frame(message.data);
        if (!frame) {
            end_connection(EndingKind::Protocol);
            return;
        }
        if (!paired || (!peer_resumed && frame->type != FrameType::Resume)) {
            // Sent by the peer to this slot's previous occupant (the relay
            // queues a message for a slot from its claim on, and "peer-ready"
            // only follows), or before the peer saw this pairing's
            // "peer-ready": the peer's resume of this pairing says where to
            // take up, so nothing is lost by dropping it.
            return;
        }
        // The peer's resume is its frame 1 of the pairing; the others follow in order.
        if (frame->seq != (peer_resumed ? recv_seq + 1 : 1)) {
            end_connection(EndingKind::Protocol);
            return;
        }
        recv_seq = frame->seq;
        last_peer_frame = last_activity;
        quiet_until.reset(); // the peer speaks again
        ack_pending = ack_pending || elicits_ack(frame->type);
        acknowledged(frame->ack);
        if (frame->type == FrameType::Data) {
            chunk(*frame);
        } else if (frame->type == FrameType::Resume) {
            resume(*frame);
        }
        writer_wake.notify();
    }

    // What to write next; with `take`, the frame is built and counted.
    // `binary` tells which kind of message it is.
    std::optional<std::string> next_frame(bool take, bool& binary) {
        auto now = Clock::now();
        binary = true;
        if (!connected) {
            return std::nullopt;
        }
        if (!paired || quiet_until || (options.raw && outgoing.empty())) {
            if (now - last_activity < options.keepalive) {
                return std::nullopt;
            }
            binary = false; // text: counted as activity, never forwarded
            return std::string("keepalive");
        }
        if (options.raw) {
            if (!take) {
                return std::string{};
            }
            auto message = outgoing.front();
            outgoing.pop_front();
            message->done = true;
            event_wake.notify();
            return std::move(message->data);
        }
        auto unacked = send_seq - 1 - peer_ack;
        if (!resume_sent) {
            if (take) {
                resume_sent = true;
                return encode_resume(send_seq++, recv_seq, session, peer_session, in_message,
                                     in_message == 0 ? 0 : in_offset);
            }
            return std::string{};
        }
        std::shared_ptr<Outgoing> message;
        if (peer_resumed) {
            for (auto& candidate : outgoing) {
                if (!candidate->sent_last) {
                    message = candidate;
                    break;
                }
            }
        }
        if (message && unacked < WINDOW_ELICITING) {
            if (!take) {
                return std::string{};
            }
            auto end = std::min<std::uint64_t>(message->data.size(),
                                               message->next_offset + options.chunk_bytes);
            bool last = end == message->data.size();
            auto seq = send_seq++;
            auto frame = encode_data(seq, recv_seq, message->number, message->next_offset, last,
                                     std::string_view(message->data)
                                         .substr(message->next_offset, end - message->next_offset));
            message->next_offset = end;
            message->sent_last = last;
            inflight.push_back({seq, message, end});
            ack_pending = false;
            return frame;
        }
        if (ack_pending && unacked < WINDOW_FRAMES) {
            if (take) {
                ack_pending = false;
                return encode_control(FrameType::Ack, send_seq++, recv_seq);
            }
            return std::string{};
        }
        if (now - last_sent >= options.heartbeat && unacked < WINDOW_ELICITING) {
            if (take) {
                ack_pending = false;
                return encode_control(FrameType::Heartbeat, send_seq++, recv_seq);
            }
            return std::string{};
        }
        return std::nullopt;
    }

    Ending why_ended() {
        if (closing) {
            return *closing;
        }
        auto now = Clock::now();
        EndingFacts facts{options.endpoint,
                          opened_at,
                          last_activity,
                          now,
                          pacer.recent(std::chrono::seconds(1), now),
                          last_binary,
                          !options.raw,
                          ws->was_reset()};
        return Ending{classify_ending(facts), 0, {}};
    }
};

namespace {

using StatePtr = std::shared_ptr<Peer::State>;

// Takes the same slot again. 409 means our old connection still holds it
// (half-open): the relay frees it by its idle limit once nothing is written
// to it. 502-504 and handshakes without an answer are backed off too.
asio::awaitable<WsClient::Opened> rejoin(StatePtr s) {
    auto path = ws_path(s->options.endpoint, s->room, s->slot, s->options.ticket);
    auto deadline = Clock::now() + s->options.rejoin_within;
    std::function<bool()> ended = [s] { return s->final.has_value(); };
    auto opened =
        co_await open_retrying(s->connector, path, rejoin_status, deadline, s->pause, ended);
    co_return opened;
}

// Reads each connection until it ends; then, with reconnect, rejoins and
// reads the next one.
asio::awaitable<void> read_loop(StatePtr s) {
    for (;;) {
        auto ws = s->ws;
        for (;;) {
            auto message = co_await ws->next(NO_LIMIT);
            if (s->final) {
                co_return;
            }
            if (message.kind == WsMessage::Kind::Ended ||
                message.kind == WsMessage::Kind::TimedOut) {
                break;
            }
            s->received(message);
        }
        auto why = s->why_ended();
        s->connected = false;
        bool rejoins = s->options.reconnect && s->ever_paired && why.kind != EndingKind::Closed &&
                       why.kind != EndingKind::Protocol;
        if (!rejoins) {
            s->finish(why);
            co_return;
        }
        auto opened = co_await rejoin(s);
        if (s->final) {
            co_return;
        }
        if (!opened.client) {
            s->finish(refusal_ending(opened));
            co_return;
        }
        s->attach(std::move(opened.client), true);
    }
}

asio::awaitable<void> write_loop(StatePtr s) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (!s->final) {
        bool binary = true;
        if (!s->next_frame(false, binary)) {
            co_await s->writer_wake.wait();
            continue;
        }
        auto delay = s->pacer.delay(Clock::now());
        if (delay > Clock::duration::zero()) {
            pause.expires_after(delay);
            co_await pause.async_wait(AS_TUPLE);
            continue;
        }
        auto frame = s->next_frame(true, binary);
        if (!frame) {
            continue;
        }
        auto now = Clock::now();
        s->pacer.record(now);
        s->last_sent = s->last_activity = now;
        if (binary) {
            s->last_binary = now;
        }
        auto ws = s->ws;
        std::string error;
        s->writing = true;
        if (binary) {
            error = co_await ws->send_binary(*frame, WRITE_LIMIT);
        } else {
            error = co_await ws->send_text(*frame, WRITE_LIMIT);
        }
        s->writing = false;
        if (!error.empty() && ws == s->ws) {
            // The reader sees the end too; nothing more for this connection.
            s->connected = false;
            ws->close();
        }
    }
}

asio::awaitable<void> tick_loop(StatePtr s) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!s->final) {
        timer.expires_after(TICK);
        co_await timer.async_wait(AS_TUPLE);
        auto now = Clock::now();
        if (!s->connected || s->closing) {
            continue;
        }
        if (!s->paired && now >= s->pair_by) {
            // Alone since a rejoin: the peer may be waiting on another relay instance.
            s->end_connection(EndingKind::PeerGone);
            continue;
        }
        if (s->paired && !s->options.raw && !s->quiet_until &&
            now - s->last_peer_frame > s->options.peer_timeout) {
            if (!s->options.reconnect) {
                s->end_connection(EndingKind::PeerGone);
                continue;
            }
            // Stop feeding the relay for a silent peer: a half-open peer
            // connection frees its slot only once nothing reaches it, and a
            // rejoin now would have the relay write "peer-ready" into it.
            s->quiet_until = now + jittered(s->options.quiet_rejoin, 1, 1.25);
        }
        if (s->quiet_until && now >= *s->quiet_until) {
            s->end_connection(EndingKind::PeerGone);
            continue;
        }
        s->writer_wake.notify();
    }
}

} // namespace

// Serves an opened connection and resolves at its first "peer-ready", or
// says why the handshake was refused.
struct PeerAccess {
    static std::unique_ptr<Peer> make(std::shared_ptr<Peer::State> state) {
        return std::unique_ptr<Peer>(new Peer(std::move(state)));
    }
};

namespace {

asio::awaitable<Peer::Joined> until_paired(WsClient::Opened opened, PeerOptions options,
                                           Connector connector, std::string room, char slot) {
    using Joined = Peer::Joined;
    Joined joined;
    if (!opened.client) {
        joined.ending = refusal_ending(opened);
        co_return joined;
    }
    auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<Peer::State>(executor, std::move(options), std::move(connector),
                                               std::move(room), slot);
    state->attach(std::move(opened.client), false);
    asio::co_spawn(executor, read_loop(state), asio::detached);
    asio::co_spawn(executor, write_loop(state), asio::detached);
    asio::co_spawn(executor, tick_loop(state), asio::detached);
    while (!state->paired && !state->final) {
        co_await state->event_wake.wait();
    }
    if (state->final) {
        joined.ending = *state->final;
    } else {
        joined.peer = PeerAccess::make(state);
    }
    co_return joined;
}

} // namespace

// Slot "auto": "a", then "b" when "a" is taken. With reconnect, 502-504 are
// retried with backoff.
asio::awaitable<Peer::Joined> Peer::join(std::string base_url, std::string room, std::string slot,
                                         PeerOptions options) {
    std::optional<Connector> connector;
    std::string error;
    try {
        connector.emplace(parse_base_url(base_url), std::nullopt,
                          TlsSettings{options.ca_file, false});
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    if (!connector) {
        co_return Joined{nullptr, Ending{EndingKind::Network, 0, error}};
    }
    auto idle = std::chrono::seconds(limits_of(options.endpoint).idle_seconds);
    auto within = options.rejoin_within != std::chrono::milliseconds::zero()
                      ? Clock::duration(options.rejoin_within)
                      : Clock::duration(2 * idle + std::chrono::seconds(10));
    auto deadline = Clock::now() + within;
    auto retried = options.reconnect ? busy_status : no_status;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    std::function<bool()> never = [] { return false; };
    char first_slot = 'a';
    if (slot == "b") {
        first_slot = 'b';
    }
    auto first_path = ws_path(options.endpoint, room, first_slot, options.ticket);
    auto first = co_await open_retrying(*connector, first_path, retried, deadline, pause, never);
    bool try_b = slot == "auto" && !first.client && first.status == 409;
    if (!try_b) {
        auto joined =
            co_await until_paired(std::move(first), options, *connector, room, first_slot);
        co_return joined;
    }
    auto second_path = ws_path(options.endpoint, room, 'b', options.ticket);
    auto second = co_await open_retrying(*connector, second_path, retried, deadline, pause, never);
    auto joined = co_await until_paired(std::move(second), options, *connector, room, 'b');
    co_return joined;
}

Peer::Peer(std::shared_ptr<State> state) : state_(std::move(state)) {}

Peer::~Peer() {
    state_->finish(Ending{EndingKind::Closed, 0, {}});
}

char Peer::slot() const {
    return state_->slot;
}

asio::awaitable<std::optional<Ending>> Peer::send(std::string message) {
    auto s = state_;
    if (s->final) {
        co_return s->final;
    }
    if (s->options.raw && message.size() > MESSAGE_LIMIT) {
        co_return Ending{EndingKind::Protocol, 0, "raw messages are limited to 32 MiB"};
    }
    auto item = std::make_shared<Outgoing>();
    item->number = s->next_message++;
    item->data = std::move(message);
    s->outgoing.push_back(item);
    s->writer_wake.notify();
    while (!item->done) {
        co_await s->event_wake.wait();
    }
    co_return item->ending;
}

asio::awaitable<std::variant<std::string, Ending>> Peer::receive() {
    auto s = state_;
    while (s->delivered.empty() && !s->final) {
        co_await s->receive_wake.wait();
    }
    if (!s->delivered.empty()) {
        auto message = std::move(s->delivered.front());
        s->delivered.pop_front();
        co_return message;
    }
    co_return *s->final;
}

asio::awaitable<Ending> Peer::close(std::chrono::milliseconds drain) {
    auto s = state_;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto deadline = Clock::now() + drain;
    // Our own messages acknowledged, and the peer's acknowledged too, so that
    // its sender does not wait for an acknowledgement that never comes.
    while (
        (!s->outgoing.empty() || (s->paired && s->ack_pending && !s->quiet_until) || s->writing) &&
        !s->final && Clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(AS_TUPLE);
    }
    s->finish(Ending{EndingKind::Closed, 0, {}});
    co_return *s->final;
}

} // namespace relay::client
