#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <random>
#include <stdexcept>
#include <vector>

#include <vostrel_relay_client/framing.hpp>
#include <vostrel_relay_client/peer.hpp>

#include "client/pacing.hpp"
#include "client/retry.hpp"
#include "client/secure_channel.hpp"
#include "client/ws_client.hpp"

namespace relay::client {

namespace {

constexpr auto WRITE_LIMIT = std::chrono::seconds(60);
constexpr auto TICK = std::chrono::milliseconds(250);
constexpr std::size_t MAX_CHUNK = MESSAGE_LIMIT - DATA_HEADER_BYTES;
// Encrypted: the type byte and a tag per segment fit in the message too.
constexpr std::size_t MAX_SECURE_CHUNK = largest_sealed_frame(MESSAGE_LIMIT) - DATA_HEADER_BYTES;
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
    std::uint32_t number = 0; // given when its first chunk is written

    std::string data;
    std::uint64_t next_offset = 0;
    bool sent_last = false;
    bool done = false;
    std::optional<Ending> ending;
};

// What the writer sends next: `head` then, for data, `body` (which points into
// `owner`'s bytes, kept alive by it while written).
struct Out {
    std::string head;
    std::shared_ptr<Outgoing> owner;
    std::string_view body;
    bool binary = true;
    bool handshake = false; // encrypted mode: a handshake message, written as it is
};

// Waits on `notifier`; false once the awaiting operation has been cancelled
// (the signal may also come between two waits, and a wait started after it
// throws operation_aborted).
asio::awaitable<bool> wait_uncancelled(Notifier& notifier) {
    try {
        co_await notifier.wait();
    } catch (const boost::system::system_error&) {
        co_return false;
    }
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none;
}

[[noreturn]] void throw_error(boost::system::error_code ec) {
    throw boost::system::system_error(ec);
}

// `op`, or system_error(timed_out) once `within` has passed (`op` is then
// cancelled, with the effects its own cancellation has).
template <class T> asio::awaitable<std::optional<T>> wrapped(asio::awaitable<T> op) {
    co_return co_await std::move(op);
}

template <class T>
asio::awaitable<T> bounded(asio::awaitable<T> op, std::chrono::milliseconds within) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, within);
    // Wrapped: `||` would flatten a variant result into its own.
    auto result = co_await (wrapped(std::move(op)) || timer.async_wait(asio::use_awaitable));
    if (result.index() == 1) {
        throw_error(asio::error::timed_out);
    }
    co_return std::move(*std::get<0>(result));
}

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
          read_wake(executor), pause(executor) {
        options.chunk_bytes = std::clamp<std::size_t>(
            options.chunk_bytes, 1, options.invitation ? MAX_SECURE_CHUNK : MAX_CHUNK);
        if (options.invitation) {
            secure.emplace(options.invitation->key, noise::e2e_prologue(options.endpoint, room),
                           slot == 'a');
        }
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
    Notifier read_wake;       // raw: the application read a message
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
    // The receive bound: frames up to ack_seq may be acknowledged; ack_sent
    // is the ack field last written.
    std::uint32_t ack_seq = 0, ack_sent = 0;
    bool ack_pending = false, resume_sent = false, peer_resumed = false;
    bool writing = false;
    bool gone_reported = false; // PeerGone reported for this connection
    std::deque<InFlight> inflight;

    std::string session = random_session();
    std::string peer_session = ZERO_SESSION;
    std::deque<std::shared_ptr<Outgoing>> outgoing; // taken, not acknowledged
    std::deque<std::shared_ptr<Outgoing>> waiting;  // send() calls not taken yet
    std::size_t outgoing_bytes = 0;
    std::size_t unread_bytes = 0;
    PeerBuffered peaks;
    std::uint32_t next_message = 1;
    std::uint32_t in_message = 0; // 0: take the next message that starts
    std::uint64_t in_offset = 0;
    std::string in_parts;
    std::deque<std::string> delivered;

    std::optional<Ending> closing;
    std::optional<Ending> final;

    // Encrypted mode: the handshake and ciphers of the current pairing, and
    // the last frame decrypted (its buffer kept for the next one).
    std::optional<SecureChannel> secure;
    std::string opened;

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
        gone_reported = false;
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
        fail_sends(ending);
        writer_wake.notify();
        receive_wake.notify();
        event_wake.notify();
        read_wake.notify();
    }

    void fail_sends(const Ending& ending) {
        for (auto* queue : {&outgoing, &waiting}) {
            for (auto& message : *queue) {
                message->done = true;
                message->ending = ending;
            }
            queue->clear();
        }
        outgoing_bytes = 0;
        inflight.clear();
        event_wake.notify();
    }

    void emit(const PeerEvent& event) {
        if (options.on_event) {
            options.on_event(event);
        }
    }

    // Takes waiting sends while the unacknowledged ones are under both
    // bounds; with nothing pending, one is taken whatever its size.
    void admit() {
        while (!waiting.empty()) {
            bool full = !outgoing.empty() && (outgoing_bytes >= options.send_buffer_bytes ||
                                              outgoing.size() >= options.send_buffer_messages);
            if (full) {
                break;
            }
            outgoing.push_back(std::move(waiting.front()));
            waiting.pop_front();
            outgoing_bytes += outgoing.back()->data.size();
            peaks.peak_send_bytes = std::max(peaks.peak_send_bytes, outgoing_bytes);
            peaks.peak_send_messages = std::max(peaks.peak_send_messages, outgoing.size());
        }
        writer_wake.notify();
    }

    // Settles a taken message (acknowledged, or written in raw mode) and
    // takes the waiting ones that now fit.
    void untake(const std::shared_ptr<Outgoing>& taken) {
        // A copy: `taken` may be outgoing's own element, erased below.
        auto message = taken; // NOLINT(performance-unnecessary-copy-initialization)
        auto at = std::find(outgoing.begin(), outgoing.end(), message);
        if (at != outgoing.end()) {
            outgoing.erase(at);
            outgoing_bytes -= message->data.size();
        }
        message->done = true;
        event_wake.notify();
        admit();
    }

    // A cancelled send: withdrawn unless its first byte has been written.
    void withdraw(const std::shared_ptr<Outgoing>& message) {
        auto at = std::find(waiting.begin(), waiting.end(), message);
        if (at != waiting.end()) {
            waiting.erase(at);
            return;
        }
        bool unstarted = message->number == 0 && message->next_offset == 0 && !message->sent_last;
        if (unstarted && !options.raw) {
            auto taken = std::find(outgoing.begin(), outgoing.end(), message);
            if (taken != outgoing.end()) {
                outgoing.erase(taken);
                outgoing_bytes -= message->data.size();
                admit();
            }
        }
    }

    std::size_t receive_held() const { return unread_bytes + in_parts.size(); }

    // Acknowledges what has been received while the unread bytes are within
    // the receive bound (or nothing complete is unread: a message larger than
    // the bound is still taken). Held frames stop the peer's window; they are
    // acknowledged together once the application has read enough.
    void release() {
        if (!paired || ack_seq == recv_seq) {
            return;
        }
        if (unread_bytes == 0 || receive_held() <= options.receive_buffer_bytes) {
            ack_seq = recv_seq;
            writer_wake.notify();
        }
    }

    // The ack field of a frame being written.
    std::uint32_t ack_field() {
        ack_sent = ack_seq;
        if (ack_seq == recv_seq) {
            ack_pending = false;
        }
        return ack_seq;
    }

    void end_connection(EndingKind kind) {
        if (!closing) {
            closing = Ending{kind, 0, {}};
        }
        ws->close();
    }

    void new_pairing() {
        bool resumed = ever_paired;
        paired = true;
        ever_paired = true;
        pair_by = Clock::time_point::max();
        quiet_until.reset();
        send_seq = 1;
        peer_ack = 0;
        recv_seq = 0;
        ack_seq = 0;
        ack_sent = 0;
        ack_pending = false;
        resume_sent = false;
        peer_resumed = options.raw;
        inflight.clear();
        last_peer_frame = Clock::now();
        for (auto& message : outgoing) {
            message->sent_last = false;
        }
        if (secure && !secure->restart()) {
            closing = Ending{EndingKind::Network, 0, "libsodium could not start"};
            ws->close();
        }
        event_wake.notify();
        writer_wake.notify();
        emit(PeerEvent{PeerEventKind::PeerReady, resumed, std::nullopt});
    }

    void deliver(std::string bytes) {
        unread_bytes += bytes.size();
        peaks.peak_receive_bytes = std::max(peaks.peak_receive_bytes, unread_bytes);
        delivered.push_back(std::move(bytes));
        receive_wake.notify();
    }

    std::string take_delivered() {
        auto message = std::move(delivered.front());
        delivered.pop_front();
        unread_bytes -= message.size();
        if (options.raw) {
            read_wake.notify();
        } else {
            release();
        }
        return message;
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
                untake(message);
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
        if (in_parts.empty() && frame.last) {
            in_parts.assign(frame.payload); // whole in one chunk: no growth
        } else {
            // A message of many chunks grows fourfold: fewer copies of what
            // is already here and fewer fresh pages than doubling.
            auto needed = in_parts.size() + frame.payload.size();
            if (needed > in_parts.capacity()) {
                in_parts.reserve(std::max(needed, 4 * in_parts.capacity()));
            }
            in_parts.append(frame.payload);
        }
        in_offset += frame.payload.size();
        peaks.peak_receive_bytes = std::max(peaks.peak_receive_bytes, receive_held());
        if (frame.last) {
            in_message = frame.message + 1;
            in_offset = 0;
            deliver(std::exchange(in_parts, std::string{}));
        }
    }

    void resume(const Frame& frame) {
        peer_resumed = true;
        if (frame.session != peer_session) {
            // Another client (not a resume): what the previous peer did not
            // acknowledge was meant for it, so those sends fail instead of
            // going to the newcomer, and its partly received message goes.
            bool changed = peer_session != ZERO_SESSION;
            peer_session = std::string(frame.session);
            in_message = 0;
            in_offset = 0;
            in_parts = std::string{};
            if (changed) {
                fail_sends(Ending{EndingKind::PeerChanged, 0, {}});
                emit(PeerEvent{PeerEventKind::PeerChanged, true, std::nullopt});
            }
        }
        bool knows_us = frame.peer_session == session && frame.message != 0;
        while (knows_us && !outgoing.empty() && outgoing.front()->number != 0 &&
               outgoing.front()->number < frame.message) {
            untake(outgoing.front());
        }
        for (auto& message : outgoing) {
            message->next_offset = knows_us && message->number == frame.message ? frame.offset : 0;
            message->sent_last = false;
        }
    }

    // `data` points into the connection's read buffer.
    void received(WsMessage::Kind kind, std::string_view data) {
        last_activity = Clock::now();
        if (kind == WsMessage::Kind::Text) {
            if (data == PEER_READY) {
                new_pairing();
            }
            return;
        }
        if (options.raw) {
            deliver(std::string(data));
            return;
        }
        std::string_view plain = data;
        if (secure) {
            if (!paired || closing) {
                return; // before this pairing (as below), or after its end
            }
            switch (secure->open(data, opened)) {
            case SecureChannel::Verdict::Drop:
                return;
            case SecureChannel::Verdict::Stranger:
                end_connection(EndingKind::Stranger);
                return;
            case SecureChannel::Verdict::Tampered:
                end_connection(EndingKind::Tampered);
                return;
            case SecureChannel::Verdict::Progress:
                last_peer_frame = last_activity;
                quiet_until.reset();
                writer_wake.notify();
                return;
            case SecureChannel::Verdict::Frame:
                plain = opened;
                break;
            }
        }
        auto frame = decode_frame(plain);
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
        release();
        writer_wake.notify();
    }

    // What to write next; with `take`, the frame is built and counted.
    std::optional<Out> next_frame(bool take) {
        auto now = Clock::now();
        if (!connected) {
            return std::nullopt;
        }
        auto keepalive = [&]() -> std::optional<Out> {
            if (now - last_activity < options.keepalive) {
                return std::nullopt;
            }
            // Text: counted as activity, never forwarded.
            return Out{std::string("keepalive"), nullptr, {}, false};
        };
        if (!paired || quiet_until || (options.raw && outgoing.empty())) {
            return keepalive();
        }
        if (secure && secure->has_handshake()) {
            if (take) {
                return Out{*secure->take_handshake(), nullptr, {}, true, true};
            }
            return Out{};
        }
        if (secure && !secure->ready()) {
            return keepalive(); // the peer's handshake message is due
        }
        if (options.raw) {
            if (!take) {
                return Out{};
            }
            auto message = outgoing.front();
            untake(message);
            return Out{{}, message, message->data, true};
        }
        auto unacked = send_seq - 1 - peer_ack;
        if (!resume_sent) {
            if (take) {
                resume_sent = true;
                return Out{encode_resume(send_seq++, ack_field(), session, peer_session, in_message,
                                         in_message == 0 ? 0 : in_offset),
                           nullptr,
                           {},
                           true};
            }
            return Out{};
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
                return Out{};
            }
            if (message->number == 0) {
                message->number = next_message++;
            }
            auto from = message->next_offset;
            auto end = std::min<std::uint64_t>(message->data.size(), from + options.chunk_bytes);
            bool last = end == message->data.size();
            auto seq = send_seq++;
            // The header alone; the chunk is written from the message itself.
            auto head = encode_data(seq, ack_field(), message->number, from, last, {});
            message->next_offset = end;
            message->sent_last = last;
            inflight.push_back({seq, message, end});
            return Out{std::move(head), message,
                       std::string_view(message->data).substr(from, end - from), true};
        }
        if (ack_pending && ack_seq > ack_sent && unacked < WINDOW_FRAMES) {
            if (take) {
                return Out{
                    encode_control(FrameType::Ack, send_seq++, ack_field()), nullptr, {}, true};
            }
            return Out{};
        }
        if (now - last_sent >= options.heartbeat && unacked < WINDOW_ELICITING) {
            if (take) {
                return Out{encode_control(FrameType::Heartbeat, send_seq++, ack_field()),
                           nullptr,
                           {},
                           true};
            }
            return Out{};
        }
        // Nothing may go to the peer (its window is full, or held by it):
        // the relay connection is kept alive all the same.
        return keepalive();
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
            // Raw: the socket is not read while the unread messages are over
            // the receive bound (framed mode holds acknowledgements instead).
            while (s->options.raw && s->unread_bytes > s->options.receive_buffer_bytes &&
                   !s->final) {
                co_await s->read_wake.wait();
            }
            std::string_view data;
            auto message = co_await ws->next_view(NO_LIMIT, data);
            if (s->final) {
                co_return;
            }
            if (message.kind == WsMessage::Kind::Ended ||
                message.kind == WsMessage::Kind::TimedOut) {
                break;
            }
            s->received(message.kind, data);
        }
        auto why = s->why_ended();
        s->connected = false;
        if (why.kind == EndingKind::PeerGone && !s->gone_reported) {
            s->emit(PeerEvent{PeerEventKind::PeerGone, false, std::nullopt});
        }
        s->emit(PeerEvent{PeerEventKind::ConnectionEnded, false, why});
        bool rejoins = s->options.reconnect && s->ever_paired && why.kind != EndingKind::Closed &&
                       why.kind != EndingKind::Protocol && why.kind != EndingKind::Stranger &&
                       why.kind != EndingKind::Tampered;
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
        s->emit(PeerEvent{PeerEventKind::Rejoined, false, std::nullopt});
    }
}

asio::awaitable<void> write_loop(StatePtr s) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    std::string sealed; // encrypted mode: the frame being written, its buffer kept
    while (!s->final) {
        if (!s->next_frame(false)) {
            co_await s->writer_wake.wait();
            continue;
        }
        auto delay = s->pacer.delay(Clock::now());
        if (delay > Clock::duration::zero()) {
            pause.expires_after(delay);
            co_await pause.async_wait(AS_TUPLE);
            continue;
        }
        auto frame = s->next_frame(true);
        if (!frame) {
            continue;
        }
        auto now = Clock::now();
        s->pacer.record(now);
        s->last_sent = s->last_activity = now;
        if (frame->binary) {
            s->last_binary = now;
        }
        auto ws = s->ws;
        std::string error;
        if (frame->binary && s->secure && !frame->handshake) {
            // Sealed at once, so that nonces follow the order frames are taken in.
            if (!s->secure->seal(frame->head, frame->body, sealed)) {
                s->end_connection(EndingKind::Network);
                continue;
            }
            frame->head = std::move(sealed);
            frame->body = {};
        }
        s->writing = true;
        if (frame->binary) {
            error = co_await ws->send_binary(frame->head, frame->body, WRITE_LIMIT);
        } else {
            error = co_await ws->send_text(frame->head, WRITE_LIMIT);
        }
        s->writing = false;
        if (frame->binary && s->secure && !frame->handshake) {
            sealed = std::move(frame->head);
        }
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
        // Our doing, not the peer's silence: we hold its frames (the receive
        // bound), or our full window keeps us from acknowledging the frames
        // that filled its window, so it can send nothing more (the holding
        // side's next acknowledgement frees both windows).
        bool holding = s->ack_seq < s->recv_seq;
        bool owing = s->recv_seq - s->ack_sent >= WINDOW_ELICITING &&
                     s->send_seq - 1 - s->peer_ack >= WINDOW_FRAMES;
        if (holding || owing) {
            s->last_peer_frame = now;
        }
        if (s->paired && !s->options.raw && !s->quiet_until &&
            now - s->last_peer_frame > s->options.peer_timeout) {
            s->gone_reported = true;
            s->emit(PeerEvent{PeerEventKind::PeerGone, false, std::nullopt});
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
        if (!co_await wait_uncancelled(state->event_wake)) {
            state->finish(Ending{EndingKind::Closed, 0, {}});
            throw_error(asio::error::operation_aborted);
        }
    }
    if (state->final) {
        joined.ending = *state->final;
    } else {
        joined.peer = PeerAccess::make(state);
    }
    co_return joined;
}

asio::awaitable<Peer::Joined> join_unbounded(std::string base_url, std::string room,
                                             std::string slot, PeerOptions options);

} // namespace

std::string_view peer_event_name(PeerEventKind kind) {
    switch (kind) {
    case PeerEventKind::PeerReady:
        return "peer-ready";
    case PeerEventKind::PeerChanged:
        return "peer-changed";
    case PeerEventKind::PeerGone:
        return "peer-gone";
    case PeerEventKind::ConnectionEnded:
        return "connection-ended";
    case PeerEventKind::Rejoined:
        break;
    }
    return "rejoined";
}

asio::awaitable<Peer::Joined> Peer::join(std::string base_url, std::string room, std::string slot,
                                         PeerOptions options) {
    if (options.invitation && options.raw) {
        throw std::invalid_argument("encryption sits on the library's framing: not with raw");
    }
    auto within = options.join_within;
    auto op =
        join_unbounded(std::move(base_url), std::move(room), std::move(slot), std::move(options));
    if (within == std::chrono::milliseconds::zero()) {
        co_return co_await std::move(op);
    }
    co_return co_await bounded(std::move(op), within);
}

namespace {

// Slot "auto": "a", then "b" when "a" is taken. With reconnect, 502-504 are
// retried with backoff.
asio::awaitable<Peer::Joined> join_unbounded(std::string base_url, std::string room,
                                             std::string slot, PeerOptions options) {
    using Joined = Peer::Joined;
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

} // namespace

Peer::Peer(std::shared_ptr<State> state) : state_(std::move(state)) {}

Peer::~Peer() {
    state_->finish(Ending{EndingKind::Closed, 0, {}});
}

char Peer::slot() const {
    return state_->slot;
}

bool Peer::encrypted() const {
    return state_->secure.has_value();
}

PeerBuffered Peer::buffered() const {
    const auto& s = *state_;
    auto result = s.peaks;
    result.receive_bytes = s.receive_held();
    result.send_bytes = s.outgoing_bytes;
    result.send_messages = s.outgoing.size();
    result.waiting_sends = s.waiting.size();
    return result;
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
    item->data = std::move(message);
    s->waiting.push_back(item);
    s->admit();
    while (!item->done) {
        if (!co_await wait_uncancelled(s->event_wake) && !item->done) {
            s->withdraw(item);
            throw_error(asio::error::operation_aborted);
        }
    }
    co_return item->ending;
}

asio::awaitable<std::optional<Ending>> Peer::send(std::string message,
                                                  std::chrono::milliseconds within) {
    co_return co_await bounded(send(std::move(message)), within);
}

asio::awaitable<std::variant<std::string, Ending>> Peer::receive() {
    auto s = state_;
    while (s->delivered.empty() && !s->final) {
        if (!co_await wait_uncancelled(s->receive_wake)) {
            throw_error(asio::error::operation_aborted); // what arrives stays for the next
        }
    }
    if (!s->delivered.empty()) {
        co_return s->take_delivered();
    }
    co_return *s->final;
}

asio::awaitable<std::variant<std::string, Ending>> Peer::receive(std::chrono::milliseconds within) {
    co_return co_await bounded(receive(), within);
}

asio::awaitable<Ending> Peer::close(std::chrono::milliseconds drain) {
    auto s = state_;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto deadline = Clock::now() + drain;
    // Our own messages acknowledged, and the peer's acknowledged too, so that
    // its sender does not wait for an acknowledgement that never comes (held
    // back by the receive bound: nothing to acknowledge yet).
    auto acking = [&] {
        return s->paired && s->ack_pending && s->ack_seq > s->ack_sent && !s->quiet_until;
    };
    while ((!s->outgoing.empty() || !s->waiting.empty() || acking() || s->writing) && !s->final &&
           Clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(20));
        bool cancelled = false;
        try {
            co_await timer.async_wait(AS_TUPLE);
        } catch (const boost::system::system_error&) {
            cancelled = true;
        }
        if (cancelled) {
            s->finish(Ending{EndingKind::Closed, 0, {}});
            throw_error(asio::error::operation_aborted);
        }
    }
    s->finish(Ending{EndingKind::Closed, 0, {}});
    co_return *s->final;
}

} // namespace relay::client
