/*
 * Drives a live relay through ordinary traffic, vanishing clients, slow readers, trigger faults,
 * admission races and descriptor exhaustion. Scenarios work in fresh rooms and return nothing: a
 * broken expectation goes to the shared Figures as a violation, and completed steps raise its
 * counters. Most are built from open_pair, which yields two peers that can talk, send_flow, which
 * pushes numbered messages and waits for them, and slot_comes_free, which probes whether the relay
 * has released a slot. A scenario that cannot open its first clients gives up early.
 */
#include "soak/scenarios.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace relay::soak {

namespace {

constexpr std::size_t FLOW_WINDOW = 4; // messages in flight per direction when none may be lost

std::string path_of(Endpoint endpoint, const std::string& room, char slot) {
    return endpoint == Endpoint::Channel ? channel_path(room, slot) : rpc_path(room, slot);
}

std::string name_of(Endpoint endpoint) {
    return endpoint == Endpoint::Channel ? "channel" : "rpc";
}

// Spacing between one client's messages, under the endpoint's burst limit.
Clock::duration pace(Endpoint endpoint) {
    // Senders sleep this long after each message, so a channel client stays at or below about 11
    // messages a second and an rpc client at or below 40.
    return endpoint == Endpoint::Channel ? Clock::duration(90ms) : Clock::duration(25ms);
}

std::size_t pick_body(std::size_t largest) {
    // About 70 % of bodies are below 4 KiB, 25 % below 256 KiB, and 5 % range up to `largest`
    // itself, which is why one is added there.
    auto roll = random_below(100);
    std::size_t size = roll < 70   ? random_below(4096)
                       : roll < 95 ? random_below(256 * 1024)
                                   : random_below(largest + 1);
    // The first two ranges ignore `largest`, so the result is clamped: with a limit of 8192, a
    // draw of 100000 becomes 8192. Small limits are therefore hit exactly quite often.
    return std::min(size, largest);
}

// Lets the two ends of a room depart in different ways, so one run covers both a close and a
// reset.
Leave other(Leave how) {
    return how == Leave::Close ? Leave::Reset : Leave::Close;
}

// When open_pair returns a Pair, both peers are set, so callers use them without a null check.
struct Pair {
    std::string room;
    std::unique_ptr<Peer> a;
    std::unique_ptr<Peer> b;
};

// Both slots of a fresh room, each announced to the other.
std::optional<Pair> open_pair(const Target& target, Endpoint endpoint, const std::string& tag,
                              Clock::time_point deadline, bool b_reads = true,
                              int b_receive_buffer = 0) {
    Pair pair;
    pair.room = fresh_room(tag);
    auto& figures = *target.figures;
    // Slot a is opened first and is already reading when b arrives, so it can see the
    // announcement. On an early return the peers are simply destroyed, which stops their readers
    // but does not count them as vanished clients.
    pair.a =
        Peer::open(figures, target.port, path_of(endpoint, pair.room, 'a'), tag + "/a", deadline);
    if (!pair.a) {
        return std::nullopt;
    }
    pair.b = Peer::open(figures, target.port, path_of(endpoint, pair.room, 'b'), tag + "/b",
                        deadline, b_reads, b_receive_buffer);
    if (!pair.b) {
        return std::nullopt;
    }
    // This wait has its own five seconds, independent of `deadline`, which covers only the
    // opening.
    bool announced = Peer::wait_for([&] { return pair.a->announcements() >= 1; }, after(5s));
    if (!announced) {
        figures.violation(tag + ": slot a was not told peer-ready");
        return std::nullopt;
    }
    // A b that does not read never counts its announcement, so waiting for it would always time
    // out; the text stays unread in its connection.
    if (b_reads && !Peer::wait_for([&] { return pair.b->announcements() >= 1; }, after(5s))) {
        figures.violation(tag + ": slot b was not told peer-ready");
        return std::nullopt;
    }
    return pair;
}

// Sends checked messages from `from` to `to` with at most FLOW_WINDOW in
// flight, until `count` are sent or `deadline`; then waits for all to arrive.
std::uint64_t send_flow(const Target& target, const std::string& tag, Peer& from, Peer& to,
                        Endpoint endpoint, Clock::time_point deadline, std::size_t largest_body,
                        std::uint64_t count) {
    auto& figures = *target.figures;
    // A new stream id for each flow makes the count of arrivals start at zero, even when the same
    // two peers have exchanged messages before.
    const auto stream = fresh_stream_id();
    // The receiver must know the stream before the first message is sent, because its inbox flags
    // deliveries it does not expect. The flag is true here, where nothing may be lost, and false
    // in the rpc cases that may drop messages.
    to.inbox().expect(stream, true);
    std::uint64_t sent = 0;
    while (sent < count && Clock::now() < deadline) {
        // With 7 sent and 4 arrived, 3 are in flight and the next may go; with only 3 arrived, the
        // flow waits. The check on to.ended() cuts the wait short, so a lost connection is
        // reported as such and not as a stall of 20 seconds.
        if (!Peer::wait_for(
                [&] { return sent - to.inbox().received_from(stream) < FLOW_WINDOW || to.ended(); },
                after(20s))) {
            figures.violation(tag + ": messages stopped arriving (" + std::to_string(sent) +
                              " sent, " + std::to_string(to.inbox().received_from(stream)) +
                              " arrived)");
            return sent;
        }
        if (to.ended() || from.ended()) {
            figures.violation(tag + ": the relay ended a well-behaved client");
            return sent;
        }
        // Sequence numbers start at 1, and `sent` grows only after a successful send, so it always
        // equals the last number sent.
        if (!from.send(stream, sent + 1, pick_body(largest_body), after(20s))) {
            figures.violation(tag + ": sending failed");
            return sent;
        }
        ++sent;
        std::this_thread::sleep_for(pace(endpoint));
    }
    // `deadline` only stops new messages from starting; those in flight still get up to 20
    // seconds. A shortfall is recorded here, and the caller still receives the number sent.
    if (!Peer::wait_for([&] { return to.inbox().received_from(stream) == sent; }, after(20s))) {
        figures.violation(tag + ": " + std::to_string(sent) + " sent but only " +
                          std::to_string(to.inbox().received_from(stream)) + " arrived");
    }
    return sent;
}

// Whether `path` comes free within `limit`: a client is admitted there (and
// leaves again at once).
bool slot_comes_free(const Target& target, const std::string& path, Clock::duration limit) {
    // The limit decides whether another attempt starts; one begun just before it may still take up
    // to five seconds.
    auto deadline = after(limit);
    for (int attempt = 0; attempt < 2000 && Clock::now() < deadline; ++attempt) {
        auto opened = WsClient::open(target.port, path, after(5s));
        if (opened.client) {
            // The probe itself held the slot for a moment, so a caller that opens the same path
            // next may meet a 409 and should retry, as Peer::open does.
            opened.client->leave(Leave::Close);
            return true;
        }
        // 409: still held; 503: the room is gone and its table is full for now.
        if (opened.status != 409 && opened.status != 503) {
            // Any other status cannot mean "not yet", so waiting longer is pointless. No violation
            // is recorded here; the caller reports it with its own context.
            return false;
        }
        std::this_thread::sleep_for(25ms);
    }
    return false;
}

// The caller's side of a trigger: sends it now, reads the answer later.
struct TriggerCall {
    // Empty when connecting or sending failed; answer() then returns nothing, which callers treat
    // like a missing answer.
    std::optional<Socket> socket;

    TriggerCall(const Target& target, const std::string& room, const std::string& hook) {
        socket = Socket::connect(target.port, after(5s));
        if (socket && !socket->send_all(trigger_request(room, hook), after(5s))) {
            socket.reset();
        }
    }
    // Good for one use, since the socket is closed after the read. Until this is called the answer
    // simply waits in the connection, which lets a scenario act between the request and its
    // answer.
    std::optional<HttpAnswer> answer(Clock::time_point deadline) {
        if (!socket) {
            return std::nullopt;
        }
        auto got = read_http_answer(*socket, deadline);
        socket->close();
        return got;
    }
};

// The hook id of an envelope, which is compact JSON with "id" in "request".
std::string hook_of(const std::string& envelope) {
    // The first match is taken: {"request":{"id":"wait-1"}} gives wait-1. An envelope without an
    // id gives an empty string, which matches none of the hooks the scenarios send.
    auto at = envelope.find("\"id\":\"");
    if (at == std::string::npos) {
        return {};
    }
    // Skips the six characters of the search text, so `at` points to the first character of the
    // id.
    at += 6;
    return envelope.substr(at, envelope.find('"', at) - at);
}

// Compared byte for byte with the body of a refusal, so any change to the relay's wording, spacing
// or key order shows up as a failed check.
const std::string IN_FLIGHT =
    R"({"error":{"code":"CONFLICT","message":"relay webhook is in flight"},"ok":false})";

} // namespace

// ---- exchange ----

void exchange_pair(const Target& target, Endpoint endpoint, Clock::time_point deadline,
                   std::size_t largest_body, Leave how) {
    const std::string tag = "xchg-" + name_of(endpoint);
    auto pair = open_pair(target, endpoint, tag, after(10s));
    if (!pair) {
        return;
    }
    // The count or the deadline ends a flow, whichever comes first. At the channel's 90 ms
    // spacing, 120 messages take at least 10.8 seconds; on rpc, at 25 ms, at least 3.
    const std::uint64_t most = target.long_run ? 400 : 120;
    // Both directions run at once, so each peer sends from one thread while its reader checks what
    // the other flow delivers.
    std::thread back([&] {
        send_flow(target, tag + " b->a", *pair->b, *pair->a, endpoint, deadline, largest_body,
                  most);
    });
    send_flow(target, tag + " a->b", *pair->a, *pair->b, endpoint, deadline, largest_body, most);
    // The thread refers to `pair` and the tag on this stack, so it must finish before the peers
    // leave or the function returns.
    back.join();
    pair->a->leave(how);
    pair->b->leave(other(how));
}

// ---- vanishing clients ----

void vanish_at_every_stage(const Target& target, Endpoint endpoint, Leave how) {
    auto& figures = *target.figures;
    const std::string tag = "vanish-" + name_of(endpoint);
    const std::string room = fresh_room("vanish");
    // Every vanishing client uses slot b while the stayer holds a. The room therefore persists,
    // and each stage tests the release of a slot rather than the removal of a room.
    const std::string free_path = path_of(endpoint, room, 'b');
    auto stayer =
        Peer::open(figures, target.port, path_of(endpoint, room, 'a'), tag + "/stayer", after(10s));
    if (!stayer) {
        return;
    }
    auto check_free = [&](const char* stage) {
        if (!slot_comes_free(target, free_path, 5s)) {
            figures.violation(tag + ": slot b not free again after a client vanished " + stage);
        }
    };
    // For stages that use a bare socket or WsClient. Peer::leave does this counting itself, so the
    // stages with a Peer must not call it as well.
    auto count_vanish = [&] {
        ++figures.vanished_clients;
        if (how == Leave::Reset) {
            ++figures.resets;
        }
    };

    // Mid-handshake: half of the upgrade request.
    if (auto socket = Socket::connect(target.port, after(5s))) {
        // Half a request lacks the blank line that ends an HTTP head, so the relay is left waiting
        // for the rest when the client goes.
        auto request = upgrade_request(free_path);
        socket->send_all(std::string_view(request).substr(0, request.size() / 2), after(5s));
        socket->leave(how);
        count_vanish();
    }
    check_free("mid-handshake");

    // The whole request, gone before the 101 is read.
    if (auto socket = Socket::connect(target.port, after(5s))) {
        // Here the relay can complete the upgrade and admit a client that is already gone; slot b
        // must still come free.
        socket->send_all(upgrade_request(free_path), after(5s));
        socket->leave(how);
        count_vanish();
    }
    check_free("before reading the 101");

    // Right after the 101.
    if (auto opened = WsClient::open(target.port, free_path, after(5s)); opened.client) {
        // The client is fully admitted but has sent no frame, so only the loss of the connection
        // can release its slot.
        opened.client->leave(how);
        count_vanish();
    }
    check_free("right after the 101");

    // Mid-frame of a large message: nothing of it may reach the stayer (its
    // inbox expects no stream from this client, so any delivery is flagged).
    if (auto vanisher =
            Peer::open(figures, target.port, free_path, tag + "/mid-frame", after(10s))) {
        // The frame header announces the full 4 MiB message, but only about 2 MiB follow. The
        // relay can thus never have a complete message to pass on.
        const std::string whole = client_frame(OP_BINARY, stamped_payload(1, 1, 4U << 20));
        // send_raw goes around Peer::send, which would build a complete frame and count a message
        // as sent.
        vanisher->client().send_raw(std::string_view(whole).substr(0, whole.size() / 2),
                                    after(10s));
        // Gives the relay time to take in part of the frame before the connection goes; an
        // immediate reset could discard bytes it had not read yet.
        std::this_thread::sleep_for(50ms);
        vanisher->leave(how);
    }
    check_free("mid-frame");

    // While its queue is full: it does not read, the stayer sends more than
    // fits. rpc drops what does not fit; channel ends the stayer instead.
    if (auto vanisher = Peer::open(figures, target.port, free_path, tag + "/full-queue", after(10s),
                                   /*reading=*/false, /*receive_buffer=*/16384)) {
        const auto stream = fresh_stream_id();
        // More than the kernel's socket buffers and the queue together hold.
        const int burst = 20;
        for (int i = 1; i <= burst && !stayer->ended(); ++i) {
            // The result is ignored on purpose: on channel the relay may end the stayer in the
            // middle of the burst, and the loop condition then stops it.
            stayer->send(stream, static_cast<std::uint64_t>(i), 1U << 20, after(10s));
            std::this_thread::sleep_for(endpoint == Endpoint::Channel ? 70ms : 20ms);
        }
        // Lets the relay work on the last messages while slot b is still held, so that the client
        // leaves with its backlog in place.
        std::this_thread::sleep_for(200ms);
        vanisher->leave(how);
    }
    check_free("with a full queue");

    if (endpoint == Endpoint::Channel) {
        // The stayer may have been ended for an undeliverable message; a new
        // pair must work in the same room either way.
        stayer->leave(how);
        if (!slot_comes_free(target, path_of(endpoint, room, 'a'), 5s)) {
            figures.violation(tag + ": slot a not free again");
        }
        return;
    }
    // The rpc stayer is still there and still relays to a newcomer.
    if (stayer->ended()) {
        // On rpc a full queue costs messages but never the sender, so an ended stayer is a
        // violation here, unlike on channel above.
        figures.violation(tag + ": the relay ended the rpc client that stayed");
        return;
    }
    auto newcomer = Peer::open(figures, target.port, free_path, tag + "/newcomer", after(10s));
    if (newcomer) {
        // The newcomer's own count is checked. The stayer's would prove nothing, as it has been
        // growing with the earlier clients in slot b.
        if (!Peer::wait_for([&] { return newcomer->announcements() >= 1; }, after(5s))) {
            figures.violation(tag + ": the newcomer was not told peer-ready");
        }
        send_flow(target, tag + " stayer->newcomer", *stayer, *newcomer, endpoint, after(20s),
                  64 * 1024, 5);
        newcomer->leave(how);
    }
    stayer->leave(other(how));
}

void vanish_while_trigger_waits(const Target& target, Leave how) {
    auto& figures = *target.figures;
    const std::string room = fresh_room("trgwait");
    // A plain WsClient is used because the scenario must take the envelope itself; a Peer's reader
    // thread would consume it as ordinary traffic.
    auto opened = WsClient::open(target.port, rpc_path(room, 'a'), after(10s));
    if (!opened.client) {
        figures.violation("trigger-wait: slot a refused with " + std::to_string(opened.status));
        return;
    }
    // Taken before the call connects, so the measured time covers the whole wait as the caller
    // sees it.
    auto started = Clock::now();
    TriggerCall call(target, room, "wait-1");
    // The envelope is awaited before leaving, so that the trigger has been handed to the client
    // when it vanishes.
    auto envelope = opened.client->next_message(after(10s));
    if (envelope.kind != WsEvent::Kind::Binary || hook_of(envelope.data) != "wait-1") {
        figures.violation("trigger-wait: no envelope for the trigger");
    }
    opened.client->leave(how);
    ++figures.vanished_clients;
    // Nobody answers: the caller gets 503 at the answer limit (15 s).
    auto answer = call.answer(after(25s));
    auto waited = Clock::now() - started;
    // Reading goes on for 25 seconds although anything over 20 is a violation, so a late answer is
    // reported as late and not as missing.
    if (!answer || answer->status != 503) {
        figures.violation("trigger-wait: caller got " +
                          (answer ? std::to_string(answer->status) : std::string("no answer")) +
                          " instead of 503");
    } else if (waited > 20s) {
        figures.violation("trigger-wait: the answer limit was far exceeded");
    } else {
        ++figures.triggers_timed_out;
    }
    // The room is free for a new slot "a" and a new trigger.
    auto again = WsClient::open(target.port, rpc_path(room, 'a'), after(10s));
    // Only 409 is retried, since it means the slot is still held. The pauses add up to two seconds
    // at most; any other refusal falls through to the violation below.
    for (int i = 0; i < 200 && !again.client && again.status == 409; ++i) {
        std::this_thread::sleep_for(10ms);
        again = WsClient::open(target.port, rpc_path(room, 'a'), after(10s));
    }
    if (!again.client) {
        figures.violation("trigger-wait: slot a not free afterwards");
        return;
    }
    TriggerCall second(target, room, "wait-2");
    auto envelope2 = again.client->next_message(after(10s));
    if (envelope2.kind != WsEvent::Kind::Binary || hook_of(envelope2.data) != "wait-2") {
        figures.violation("trigger-wait: the room took no new trigger");
    }
    again.client->send_binary(R"({"ok":true,"n":2})", after(5s));
    auto answer2 = second.answer(after(10s));
    // The client sent "ok" before "n", but the expected body has the keys in alphabetical order:
    // the relay's answer is compared in its own compact form, not as the client wrote it.
    if (!answer2 || answer2->status != 200 || answer2->body != R"({"n":2,"ok":true})") {
        figures.violation("trigger-wait: the new trigger was not answered");
    } else {
        ++figures.triggers_answered;
    }
    again.client->leave(other(how));
}

// ---- slow and stalled ----

void slow_and_stalled(const Target& target) {
    auto& figures = *target.figures;

    // A reader that stops: ended at the write limit (10 s), its slot freed;
    // the rpc sender stays and relays to the next client.
    {
        // With b not reading and a receive buffer of 16 KiB, the relay's writes to it soon block,
        // which is what starts the write limit.
        auto pair = open_pair(target, Endpoint::Rpc, "stalled", after(10s), /*b_reads=*/false,
                              /*b_receive_buffer=*/16384);
        if (pair) {
            const auto stream = fresh_stream_id();
            // The write that stalls starts no earlier than the first message.
            const auto first_sent = Clock::now();
            // Twelve messages of 1 MiB are sent on rpc, where what does not fit is dropped, so the
            // sender is expected to get through the burst unharmed.
            for (int i = 1; i <= 12; ++i) {
                pair->a->send(stream, static_cast<std::uint64_t>(i), 1U << 20, after(10s));
                std::this_thread::sleep_for(30ms);
            }
            // The probe gets 409 as long as the stalled reader is held, so its success marks when
            // the relay let go. Release after 10.2 seconds passes; after 4 seconds it is too
            // early. The bound of 9.5 leaves half a second of tolerance.
            if (!slot_comes_free(target, rpc_path(pair->room, 'b'), 25s)) {
                figures.violation("stalled: the stalled reader's slot never came free");
            } else if (Clock::now() - first_sent < 9500ms) {
                figures.violation("stalled: the stalled reader was ended before the write limit");
            }
            // What the stalled client finally reads is intact, then the end.
            pair->b->inbox().expect(stream, false);
            // This peer never had a reader; resuming works all the same, as stopping skips a
            // thread that was not started.
            pair->b->resume_reading(after(10s));
            if (Peer::wait_for([&] { return pair->b->ended(); }, after(10s))) {
                ++figures.stalled_clients_ended;
            } else {
                figures.violation("stalled: the stalled reader's connection was not ended");
            }
            if (pair->a->ended()) {
                figures.violation("stalled: the rpc sender was ended");
            }
            // The sender kept the room alive, so a new client can take slot b there and show that
            // the old backlog does not hinder fresh traffic.
            auto next = Peer::open(figures, target.port, rpc_path(pair->room, 'b'), "stalled/next",
                                   after(10s));
            if (next) {
                send_flow(target, "stalled a->next", *pair->a, *next, Endpoint::Rpc, after(20s),
                          4096, 3);
                next->leave(Leave::Close);
            }
            // The relay has normally ended this connection already; leaving still joins the reader
            // and counts the client.
            pair->b->leave(Leave::Reset);
            pair->a->leave(Leave::Close);
        }
    }

    // Slow readers: small receive buffer, a pause after every message.
    for (auto endpoint : {Endpoint::Rpc, Endpoint::Channel}) {
        const std::string tag = "slow-" + name_of(endpoint);
        auto pair = open_pair(target, endpoint, tag, after(10s), /*b_reads=*/false,
                              /*b_receive_buffer=*/32768);
        if (!pair) {
            continue;
        }
        const auto stream = fresh_stream_id();
        // Channel must deliver without loss to a reader that is merely slow, whereas rpc may drop
        // messages, so gaps are allowed only there.
        pair->b->inbox().expect(stream, endpoint == Endpoint::Channel);
        std::atomic<bool> done{false};
        // The peer was opened without its own reader, so this thread is the only one that takes
        // events from the client. It must stay that way until it is joined.
        std::thread slow([&] {
            // Reads one message, then pauses a quarter of a second.
            auto& client = pair->b->client();
            auto stop = after(15s);
            while (!done.load() && Clock::now() < stop) {
                // The short wait lets the loop notice `done` soon after the sender has finished.
                auto event = client.next(after(100ms));
                if (event.kind == WsEvent::Kind::Binary) {
                    pair->b->inbox().accept(event.data);
                    // At most four messages a second are taken, while the sender offers up to
                    // about 11 on channel and 40 on rpc, so a backlog is certain to form.
                    std::this_thread::sleep_for(250ms);
                } else if (event.kind == WsEvent::Kind::Ended) {
                    figures.violation(tag + ": the relay ended the slow reader");
                    break;
                }
            }
        });
        std::uint64_t sent = 0;
        for (int i = 1; i <= 40 && !pair->a->ended(); ++i) {
            if (!pair->a->send(stream, static_cast<std::uint64_t>(i), 512 * 1024, after(10s))) {
                break;
            }
            // Records the last number that was sent successfully, which the wait below uses as its
            // target.
            sent = static_cast<std::uint64_t>(i);
            std::this_thread::sleep_for(pace(endpoint));
        }
        // Whatever arrives is checked; on rpc the sender must have survived.
        Peer::wait_for([&] { return pair->b->inbox().received_from(stream) >= sent; }, after(3s));
        done = true;
        // The thread uses b's client and inbox, so it is joined before either peer leaves.
        slow.join();
        if (endpoint == Endpoint::Rpc && pair->a->ended()) {
            figures.violation(tag + ": the rpc sender was ended");
        }
        pair->a->leave(Leave::Close);
        pair->b->leave(Leave::Reset);
    }

    // A writer that stalls mid-frame still receives; nothing partial travels.
    for (auto endpoint : {Endpoint::Rpc, Endpoint::Channel}) {
        const std::string tag = "half-frame-" + name_of(endpoint);
        auto pair = open_pair(target, endpoint, tag, after(10s));
        if (!pair) {
            continue;
        }
        // Stream 7 is never announced to b's inbox, so if any of this message were relayed, the
        // inbox would flag it.
        const std::string frame = client_frame(OP_BINARY, stamped_payload(7, 1, 1U << 20));
        // Only 100 KiB of a frame of just over 1 MiB are sent. Slot a must send nothing more after
        // this, since further bytes would count as the rest of that frame.
        pair->a->client().send_raw(std::string_view(frame).substr(0, 100 * 1024), after(5s));
        // Traffic towards the stalled writer must go on: an unfinished frame in one direction may
        // not block the other.
        send_flow(target, tag + " b->a", *pair->b, *pair->a, endpoint, after(20s), 64 * 1024, 6);
        if (target.long_run && endpoint == Endpoint::Channel) {
            // The idle limit (60 s) ends the stalled writer, which neither
            // completes a message nor receives any more.
            auto since = Clock::now();
            // Timing starts after the last message to the writer has arrived, so its idle time
            // begins at about this point. An end between 50 and 90 seconds is accepted around the
            // limit of 60.
            if (!Peer::wait_for([&] { return pair->a->ended(); }, after(90s))) {
                figures.violation(tag + ": the stalled writer outlived the idle limit");
            } else if (Clock::now() - since < 50s) {
                figures.violation(tag + ": the stalled writer was ended before the idle limit");
            } else {
                ++figures.stalled_clients_ended;
            }
        }
        pair->a->leave(Leave::Reset);
        // The writer leaves with its frame still unfinished, and the slot must come free although
        // the message never completed.
        if (!slot_comes_free(target, path_of(endpoint, pair->room, 'a'), 5s)) {
            figures.violation(tag + ": the stalled writer's slot never came free");
        }
        pair->b->leave(Leave::Close);
    }
}

// ---- triggers ----

void trigger_faults(const Target& target, Leave how) {
    auto& figures = *target.figures;
    const std::string room = fresh_room("trigger");
    auto opened = WsClient::open(target.port, rpc_path(room, 'a'), after(10s));
    if (!opened.client) {
        figures.violation("triggers: slot a refused with " + std::to_string(opened.status));
        return;
    }
    // Refers to the client owned by `opened`, which serves both the abandoned and the overlapping
    // part.
    auto& slot_a = *opened.client;

    // Abandoned: the caller leaves while slot "a" holds the envelope; the
    // room takes the next trigger at once.
    {
        TriggerCall first(target, room, "abandoned");
        // Taking the envelope first makes sure the trigger is in flight when its caller leaves.
        auto envelope = slot_a.next_message(after(10s));
        if (envelope.kind != WsEvent::Kind::Binary || hook_of(envelope.data) != "abandoned") {
            figures.violation("triggers: no envelope for the abandoned trigger");
        }
        if (first.socket) {
            first.socket->leave(how);
        }
        ++figures.triggers_abandoned;
        std::optional<HttpAnswer> refused;
        std::optional<TriggerCall> next;
        // The relay may need a moment to notice that the caller has gone, so a 409 is retried, up
        // to 100 times.
        for (int attempt = 0; attempt < 100; ++attempt) {
            next.emplace(target, room, "after-abandon");
            // No envelope within 200 ms is taken as a sign of refusal, and the answer read below
            // must then confirm it with a 409.
            auto envelope2 = slot_a.next_message(after(200ms));
            if (envelope2.kind == WsEvent::Kind::Binary) {
                if (hook_of(envelope2.data) != "after-abandon") {
                    figures.violation("triggers: wrong envelope after an abandoned trigger");
                }
                break;
            }
            // Not delivered: the previous entry was still there (409).
            refused = next->answer(after(5s));
            if (!refused || refused->status != 409) {
                figures.violation("triggers: a trigger after an abandoned one got " +
                                  (refused ? std::to_string(refused->status) : std::string("-")));
                break;
            }
            // A call refused with 409 is dropped here, so the answering step after the loop never
            // runs on it.
            next.reset();
            std::this_thread::sleep_for(10ms);
        }
        if (next) {
            slot_a.send_binary(R"({"ok":true,"hook":"after-abandon"})", after(5s));
            auto answer = next->answer(after(10s));
            if (!answer || answer->status != 200 ||
                answer->body != R"({"hook":"after-abandon","ok":true})") {
                figures.violation("triggers: the trigger after an abandoned one was not answered");
            } else {
                ++figures.triggers_answered;
            }
        }
    }

    // Overlapping: six at once; one envelope, five refusals, one answer.
    {
        constexpr int CALLERS = 6;
        std::vector<std::unique_ptr<TriggerCall>> calls;
        for (int i = 0; i < CALLERS; ++i) {
            // The constructor sends the request and does not wait for an answer, so all six are
            // under way before the first answer is read.
            calls.push_back(
                std::make_unique<TriggerCall>(target, room, "overlap-" + std::to_string(i)));
        }
        auto envelope = slot_a.next_message(after(10s));
        // Which call wins is up to the relay, so the winner is identified from the envelope and
        // not assumed to be the first one created.
        const std::string hook = hook_of(envelope.data);
        if (envelope.kind != WsEvent::Kind::Binary || !hook.starts_with("overlap-")) {
            figures.violation("triggers: no envelope for overlapping triggers");
        }
        int refused = 0;
        TriggerCall* waiting = nullptr;
        for (auto& call : calls) {
            // The position in the vector gives back the number in the hook id: the element at
            // index 3 was created as "overlap-3".
            if ("overlap-" + std::to_string(&call - calls.data()) == hook) {
                waiting = call.get();
                // The winner is skipped because its answer comes only after slot a has replied
                // further down; reading it here would wait in vain.
                continue;
            }
            auto answer = call->answer(after(10s));
            if (answer && answer->status == 409 && answer->body == IN_FLIGHT) {
                ++refused;
            }
        }
        if (refused != CALLERS - 1) {
            figures.violation("triggers: " + std::to_string(refused) + " of " +
                              std::to_string(CALLERS - 1) + " overlapping triggers refused");
        }
        figures.triggers_refused_in_flight += static_cast<std::uint64_t>(refused);
        // Any event other than a timeout counts as a violation, since a refused trigger must leave
        // no trace at slot a.
        auto extra = slot_a.next_message(after(100ms));
        if (extra.kind != WsEvent::Kind::Timeout) {
            figures.violation("triggers: a second envelope while one was in flight");
        }
        // A failure reported by the client must also reach the caller: the code LOCKED is expected
        // as status 423, with the keys in alphabetical order.
        slot_a.send_binary(R"({"ok":false,"error":{"code":"LOCKED"}})", after(5s));
        if (waiting != nullptr) {
            auto answer = waiting->answer(after(10s));
            if (!answer || answer->status != 423 ||
                answer->body != R"({"error":{"code":"LOCKED"},"ok":false})") {
                figures.violation("triggers: the overlapping trigger in flight was not answered");
            } else {
                ++figures.triggers_answered;
            }
        }
    }
    // Ends the first room's client; the races below use rooms of their own.
    slot_a.leave(how);

    // Racing a reconnecting slot "a": the old client resets while the
    // trigger arrives; the new one answers until the caller is done.
    for (int round = 0; round < 3; ++round) {
        const std::string race_room = fresh_room("trgrace");
        auto old_a = WsClient::open(target.port, rpc_path(race_room, 'a'), after(10s));
        if (!old_a.client) {
            figures.violation("triggers: race room refused");
            continue;
        }
        std::atomic<bool> answered{false};
        // Written by the caller thread without a lock, so it is read only after the join. The
        // loops in between look at the atomic `answered` instead.
        std::optional<HttpAnswer> result;
        std::thread caller([&] {
            // Both sides wait a random 0 to 14 ms, so over several rounds the trigger may come
            // before, during or after the reset.
            std::this_thread::sleep_for(std::chrono::milliseconds(random_below(15)));
            TriggerCall call(target, race_room, "race");
            result = call.answer(after(20s));
            answered = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(random_below(15)));
        old_a.client->leave(Leave::Reset);
        // Counted by hand, since this is a plain WsClient and not a Peer.
        ++figures.vanished_clients;
        ++figures.resets;
        std::unique_ptr<WsClient> new_a;
        // Retries while the old client still holds the slot, and gives up once the caller has its
        // answer, as a new client is then of no use.
        for (int attempt = 0; attempt < 500 && !new_a && !answered.load(); ++attempt) {
            auto opened_again = WsClient::open(target.port, rpc_path(race_room, 'a'), after(5s));
            new_a = std::move(opened_again.client);
            if (!new_a) {
                std::this_thread::sleep_for(5ms);
            }
        }
        for (int i = 0; new_a && i < 200 && !answered.load(); ++i) {
            // The new client does not read, so it cannot tell when the trigger reaches it. It
            // offers the same answer every 100 ms until the caller is done, up to 200 times, which
            // matches the caller's limit of 20 seconds.
            new_a->send_binary(R"({"from":"new","ok":true})", after(5s));
            std::this_thread::sleep_for(100ms);
        }
        caller.join();
        // The race may go either way, so two results are accepted: 200 with exactly the new
        // client's body, or 503. Any other body would be an answer that belongs to someone else.
        if (!result) {
            figures.violation("triggers: a trigger racing a reconnect got no answer");
        } else if (result->status == 200) {
            if (result->body != R"({"from":"new","ok":true})") {
                figures.violation("triggers: a racing trigger got a foreign answer: " +
                                  result->body.substr(0, 100));
            }
            ++figures.triggers_answered;
        } else if (result->status != 503) {
            figures.violation("triggers: a trigger racing a reconnect got " +
                              std::to_string(result->status));
        }
        // Still null if the caller was answered before a new client got in.
        if (new_a) {
            new_a->leave(how);
        }
    }
}

// ---- admission ----

void admission_races(const Target& target, int rounds) {
    auto& figures = *target.figures;
    constexpr int RACERS = 12;
    for (int round = 0; round < rounds; ++round) {
        const std::string room = fresh_room("race");
        // Even rounds send all 12 racers to slot a; odd rounds split them, six to each slot.
        const bool both_slots = round % 2 == 1;
        std::atomic<int> ready{0};
        std::atomic<int> winners[2] = {0, 0};
        std::atomic<int> refused{0};
        std::mutex mutex;
        std::vector<std::unique_ptr<Peer>> won;
        std::vector<std::thread> racers;
        for (int i = 0; i < RACERS; ++i) {
            racers.emplace_back([&, i] {
                const char slot = both_slots && i % 2 == 1 ? 'b' : 'a';
                // Connecting happens before the common start, so the requests themselves race and
                // not the TCP handshakes.
                auto socket = Socket::connect(target.port, after(5s));
                auto request = upgrade_request(rpc_path(room, slot));
                // Raised even when connecting failed; otherwise one failure would hold all the
                // others for the full five seconds.
                ++ready;
                Peer::wait_for([&] { return ready.load() == RACERS; }, after(5s));
                if (!socket || !socket->send_all(request, after(5s))) {
                    figures.violation("race: could not send");
                    return;
                }
                std::string head;
                std::array<char, 4096> chunk{};
                // Reads up to the blank line that ends the head. If the connection closes or times
                // out first, the partial head is judged below as it is.
                while (head.find("\r\n\r\n") == std::string::npos) {
                    auto n = socket->receive_some(chunk.data(), chunk.size(), after(5s));
                    if (n <= 0) {
                        break;
                    }
                    head.append(chunk.data(), static_cast<std::size_t>(n));
                }
                if (head.starts_with("HTTP/1.1 101 ")) {
                    ++winners[slot == 'a' ? 0 : 1];
                    // One read can return frames behind the 101 head, for example an early
                    // "peer-ready". They are passed to the client, or the announcement would be
                    // lost.
                    auto rest = head.substr(head.find("\r\n\r\n") + 4);
                    auto client = std::make_unique<WsClient>(std::move(*socket), rest);
                    // Racers finish in parallel and share the vector, so adding a winner needs the
                    // lock. After the joins it is used without one.
                    std::lock_guard lock(mutex);
                    won.push_back(std::make_unique<Peer>(figures, "race-winner", std::move(client),
                                                         after(20s)));
                } else if (head.starts_with("HTTP/1.1 409 ")) {
                    ++refused;
                } else {
                    figures.violation("race: answer " + head.substr(0, 12));
                }
            });
        }
        for (auto& racer : racers) {
            racer.join();
        }
        ++figures.admission_races;
        // With one slot, 1 winner and 11 refusals are expected; with both, one winner in each slot
        // and 10 refusals.
        if (winners[0] != 1 || winners[1] != (both_slots ? 1 : 0) ||
            refused != RACERS - 1 - (both_slots ? 1 : 0)) {
            figures.violation("race: " + std::to_string(winners[0]) + " + " +
                              std::to_string(winners[1]) + " won, " + std::to_string(refused) +
                              " refused");
        }
        // Only two winners can announce each other; in a round with one slot there is nobody to
        // wait for.
        if (both_slots && won.size() == 2) {
            Peer::wait_for(
                [&] { return won[0]->announcements() >= 1 && won[1]->announcements() >= 1; },
                after(5s));
            // Leaves a little time for repeated announcements to arrive, so that they are counted
            // below.
            std::this_thread::sleep_for(50ms);
            for (auto& peer : won) {
                if (peer->announcements() < 1) {
                    figures.violation("race: a winner was not told peer-ready");
                }
                // A peer told three times adds 2. Repeats are only counted, not treated as
                // violations; max() keeps a peer that was never told from giving a negative
                // number.
                figures.repeated_announcements +=
                    static_cast<std::uint64_t>(std::max(0, peer->announcements() - 1));
            }
        }
        for (auto& peer : won) {
            // Every third round, starting with the first, ends in resets; the others close.
            peer->leave(round % 3 == 0 ? Leave::Reset : Leave::Close);
        }
    }
}

void fill_and_empty(const Target& target, int rounds) {
    auto& figures = *target.figures;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::unique_ptr<Peer>> held;
        // The numbers must match the room capacities the relay runs with. Channel rooms stay held
        // while the rpc rooms fill, so the two are expected to be limited separately.
        for (auto [endpoint, capacity] : {std::pair{Endpoint::Channel, 4}, {Endpoint::Rpc, 8}}) {
            std::string first_room;
            for (int i = 0; i < capacity; ++i) {
                auto room = fresh_room("fill");
                if (i == 0) {
                    first_room = room;
                }
                // Peer::open retries 503, which matters from the second round on, when rooms from
                // the round before may still be on their way out.
                auto peer = Peer::open(figures, target.port, path_of(endpoint, room, 'a'), "fill",
                                       after(10s));
                if (!peer) {
                    return;
                }
                held.push_back(std::move(peer));
            }
            // WsClient::open is called directly because Peer::open would retry the 503 that is
            // expected here.
            auto over =
                WsClient::open(target.port, path_of(endpoint, fresh_room("over"), 'a'), after(5s));
            if (over.status != 503) {
                figures.violation("fill: a room past " + name_of(endpoint) + " capacity got " +
                                  std::to_string(over.status));
            }
            // A room that exists still takes its other slot.
            auto second = Peer::open(figures, target.port, path_of(endpoint, first_room, 'b'),
                                     "fill/b", after(5s));
            if (second) {
                held.push_back(std::move(second));
            }
        }
        ++figures.capacity_rounds;
        // All peers leave only after both tables have been full, in a mix of closes and resets.
        for (std::size_t i = 0; i < held.size(); ++i) {
            held[i]->leave(i % 2 == 0 ? Leave::Close : Leave::Reset);
        }
    }
}

void connect_cycles(const Target& target, Clock::time_point deadline, int threads) {
    auto& figures = *target.figures;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int cycle = 0; cycle < 1'000'000 && Clock::now() < deadline; ++cycle) {
                // A third of the cycles use channel. Adding the thread number shifts the pattern:
                // with three threads on the same cycle, one uses channel and two use rpc.
                const auto endpoint = (cycle + t) % 3 == 0 ? Endpoint::Channel : Endpoint::Rpc;
                const auto how = random_below(2) == 0 ? Leave::Close : Leave::Reset;
                const auto room = fresh_room("cycle");
                // The draw gives the two short cases a quarter of the cycles each and the full
                // pair the remaining half.
                switch (random_below(4)) {
                case 0: { // connect and leave without a word
                    if (auto socket = Socket::connect(target.port, after(5s))) {
                        socket->leave(how);
                    }
                    break;
                }
                case 1: { // one slot, then leave
                    auto opened =
                        WsClient::open(target.port, path_of(endpoint, room, 'a'), after(5s));
                    if (opened.client) {
                        opened.client->leave(how);
                    } else if (opened.status != 503) {
                        figures.violation("cycles: a fresh room answered " +
                                          std::to_string(opened.status));
                    }
                    break;
                }
                default: { // a pair, one checked message, both leave
                    auto pair = open_pair(target, endpoint, "cycle", after(10s));
                    if (pair) {
                        // One message is enough to show that the pair relays; the point here is
                        // the turnover of connections.
                        send_flow(target, "cycle", *pair->a, *pair->b, endpoint, after(10s), 8192,
                                  1);
                        pair->a->leave(how);
                        pair->b->leave(other(how));
                    }
                    break;
                }
                }
                // Counts each cycle, including those in which nothing could be opened.
                ++figures.connect_cycles;
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
}

// ---- descriptors ----

void descriptor_exhaustion(const Target& target, int limit) {
    auto& figures = *target.figures;
    // Opened while descriptors are still to be had, because it must show later that existing
    // connections survive the shortage.
    auto pair = open_pair(target, Endpoint::Rpc, "exhaust", after(10s));
    if (!pair) {
        return;
    }
    // Idle connections until the relay holds `limit` descriptors.
    std::vector<Socket> idle;
    bool exhausted = false;
    // The relay already holds some descriptors, so fewer than `limit` connections should do; the
    // 64 extra allow for some that fail or are not counted.
    for (int i = 0; i < limit + 64 && !exhausted; ++i) {
        if (auto socket = Socket::connect(target.port, after(2s))) {
            idle.push_back(std::move(*socket));
        }
        // Reading /proc for each connection would be slow, so it happens on every 16th and then on
        // each one from 32 below the limit. With a limit of 256 that means at 15, 31 and so on,
        // and always from 224.
        if (i % 16 == 15 || i >= limit - 32) {
            // A connect can succeed before the relay has accepted it, so its own descriptor count
            // decides. Up to `limit` connections this is a single look; after that it waits up to
            // two seconds for the relay to catch up.
            Peer::wait_for([&] { return view_process(target.pid).descriptors >= limit; },
                           after(i >= limit ? 2s : 0s));
            exhausted = view_process(target.pid).descriptors >= limit;
        }
    }
    if (!exhausted) {
        figures.violation("exhaustion: the relay never ran out of descriptors (" +
                          std::to_string(view_process(target.pid).descriptors) + ")");
    }
    // Still running, and what it holds still relays.
    if (::kill(target.pid, 0) != 0) {
        figures.violation("exhaustion: the relay is gone");
        return;
    }
    // The idle connections are still held at this point, so both directions are tested while the
    // relay is short of descriptors.
    send_flow(target, "exhaust a->b", *pair->a, *pair->b, Endpoint::Rpc, after(20s), 65536, 4);
    send_flow(target, "exhaust b->a", *pair->b, *pair->a, Endpoint::Rpc, after(20s), 65536, 4);

    for (std::size_t i = 0; i < idle.size(); ++i) {
        idle[i].leave(i % 2 == 0 ? Leave::Close : Leave::Reset);
    }
    // Drops the sockets, so that none of them keeps a descriptor busy during the recovery check.
    idle.clear();
    // It serves again (it pauses a second after running out, then accepts).
    std::optional<HttpAnswer> health;
    // A request may fail while the relay is still pausing, so a missing answer is retried after
    // 100 ms, up to 100 attempts.
    for (int attempt = 0; attempt < 100 && !(health && health->status == 200); ++attempt) {
        health = http_roundtrip(target.port, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", after(3s));
        if (!health) {
            std::this_thread::sleep_for(100ms);
        }
    }
    if (!health || health->status != 200 || health->body != "ok") {
        figures.violation("exhaustion: no health answer once descriptors were free");
    }
    // A new pair needs new descriptors in the relay, so it shows that WebSocket clients are
    // admitted again and not just that the health check works.
    auto fresh = open_pair(target, Endpoint::Rpc, "exhaust-after", after(10s));
    if (fresh) {
        send_flow(target, "exhaust-after", *fresh->a, *fresh->b, Endpoint::Rpc, after(20s), 65536,
                  4);
        fresh->a->leave(Leave::Close);
        fresh->b->leave(Leave::Reset);
    }
    // The first pair leaves last, having stayed connected through the shortage and the recovery.
    pair->a->leave(Leave::Reset);
    pair->b->leave(Leave::Close);
    ++figures.exhaustion_rounds;
}

} // namespace relay::soak
