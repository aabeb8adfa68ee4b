#pragma once

// A client in one slot of one room (docs/protocol.md): joins, resolves at
// "peer-ready", then exchanges messages with its peer within the relay's
// rules. Framed mode (both sides use a library of this project, C++ or
// JavaScript): messages of any size are cut into chunks, acknowledged,
// paced, and taken up again after the peer rejoins; raw mode: payloads
// unchanged, paced and kept alive only.
//
// Coroutines of one io_context; a Peer is used from that context only. No
// Beast or OpenSSL in this header.
//
// Memory stays bounded whatever the application does: the receiver
// acknowledges frames only while the messages it holds are within
// `receive_buffer_bytes` (so the sender's window of 6 frames stops the
// sender), and send() waits before taking a message while the unacknowledged
// ones are at `send_buffer_bytes` or `send_buffer_messages`.
//
// Cancellation is Asio's per-operation cancellation: a co_await of join(),
// send(), receive() or close() cancelled through its cancellation slot (for
// example `op || timer` with asio::experimental::awaitable_operators) throws
// boost::system::system_error(operation_aborted) promptly. A cancelled
// receive() leaves the message for the next one; a cancelled send() whose
// first byte has not been written is withdrawn (one already under way is
// still delivered, and the Peer keeps it until acknowledged); a cancelled
// join() or close() ends the connection at once. The `within` overloads
// throw system_error(timed_out) when the bound passes, with the same effects.
//
// Encrypted mode (an invitation: PeerOptions::invitation, or the join()
// taking one): after every "peer-ready" the two sides run a Noise_NNpsk0
// handshake with the invitation's key (slot "a" starts it), and every frame
// then travels encrypted and authenticated (docs/protocol.md). A peer without
// the key ends the connection as Stranger, an altered, dropped, replayed or
// reordered message as Tampered; neither is rejoined, and nothing of either is
// ever delivered. Framed mode only.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ending.hpp"
#include "invitation.hpp"
#include "protocol.hpp"

namespace relay::client {

// What a Peer reports through PeerOptions::on_event.
enum class PeerEventKind {
    PeerReady,       // "peer-ready": a pairing began (`resumed`: not the first one)
    PeerChanged,     // the new pairing's peer is another client (sends failed: PeerChanged)
    PeerGone,        // the peer fell silent, or a connection ended so
    ConnectionEnded, // a connection ended (`ending` says how); a rejoin may follow
    Rejoined,        // a rejoin's connection is open (its "peer-ready" comes as PeerReady)
};

struct PeerEvent {
    PeerEventKind kind = PeerEventKind::PeerReady;
    bool resumed = false;         // PeerReady
    std::optional<Ending> ending; // ConnectionEnded
};

std::string_view peer_event_name(PeerEventKind kind); // "peer-ready", "peer-changed", ...

struct PeerOptions {
    Endpoint endpoint = Endpoint::Channel;
    bool raw = false;
    std::size_t chunk_bytes = 16 << 20; // at most 32 MiB - 22
    std::chrono::milliseconds heartbeat{5000};
    // The peer is silent after this long without a frame from it. Without
    // `reconnect` the connection then ends (PeerGone).
    std::chrono::milliseconds peer_timeout{20000};
    std::chrono::milliseconds keepalive{15000};
    // Rejoin the same slot after an ending that is not this side's close nor
    // a protocol fault, and resume; the first join then also retries 502,
    // 503 and 504 with backoff (docs/protocol.md, "Reconnecting, and
    // half-open connections").
    bool reconnect = false;
    // With reconnect: how long a rejoin retries 409, 502-504 and handshakes
    // without an answer (and the first join 502-504). Zero: twice the
    // endpoint's idle limit + 10 s (130 s channel, 610 s rpc), longer than a
    // half-open connection of ours holds the slot.
    std::chrono::milliseconds rejoin_within{0};
    // With reconnect: after a rejoin, rejoin again when no "peer-ready" came
    // within this (times a random 0.75-1.25): the peer may be waiting on
    // another relay instance.
    std::chrono::milliseconds pair_within{30000};
    // With reconnect: a peer silent for `peer_timeout` gets no more frames
    // (this side stays joined, text keepalives only) until it speaks again or
    // a new "peer-ready" comes; after this long (times a random 1-1.25) this
    // side rejoins. Zero: the endpoint's idle limit + 10 s (70 s channel,
    // 310 s rpc). Keep it above the idle limit: the relay then has freed a
    // half-open peer connection that nothing was written to.
    std::chrono::milliseconds quiet_rejoin{0};
    std::string ca_file; // TLS: a CA file instead of the system's trust store
    // The front's access ticket (deploy/README.md, "Access tickets"), sent in
    // the query of every handshake; with slot "auto" it must name both slots
    // ("ab"). A front refuses a missing or wrong one with 403, and the
    // Ending's detail has its text ("ticket expired", ...).
    std::string ticket;
    // Receiving: frames are acknowledged only while complete-but-unread
    // messages plus the one being assembled are within this (a message
    // larger than it is still taken when nothing else is unread); raw mode
    // stops reading the socket above it. Receive memory stays within this
    // plus the sender's window (6 frames of its chunk size).
    std::size_t receive_buffer_bytes = 32 << 20;
    // Sending: send() waits before taking a message while the messages not yet
    // acknowledged hold this many bytes, or are this many; a message larger
    // than the bound goes when nothing else is pending.
    std::size_t send_buffer_bytes = 64 << 20;
    std::size_t send_buffer_messages = 64;
    // join() gives up after this long (zero: no bound of its own), throwing
    // system_error(timed_out).
    std::chrono::milliseconds join_within{0};
    // Called from the Peer's coroutines as things happen (before join()
    // resolves, too); it must not destroy the Peer.
    std::function<void(const PeerEvent&)> on_event;
    // Encrypted mode with this invitation's key (the room joined is the
    // prologue's). join() throws std::invalid_argument with `raw`.
    std::optional<noise::Invitation> invitation;
};

// What a Peer holds, and the most it has held.
struct PeerBuffered {
    std::size_t receive_bytes = 0; // unread messages and the one being assembled
    std::size_t send_bytes = 0;    // taken messages not yet acknowledged
    std::size_t send_messages = 0;
    std::size_t waiting_sends = 0; // send() calls waiting to be taken
    std::size_t peak_receive_bytes = 0, peak_send_bytes = 0, peak_send_messages = 0;
};

class Peer {
public:
    struct Joined {
        std::unique_ptr<Peer> peer; // set once "peer-ready" arrived
        Ending ending;              // otherwise why not
    };

    // `slot`: "a", "b" or "auto" ("a", then "b" on 409). `base_url`: http(s)://host[:port].
    // With `options.reconnect` the Peer rejoins by itself; without it, join
    // again after an ending (the framing takes a transfer up where it stopped).
    // (No default argument: GCC 12 destroys a coroutine's defaulted class
    // parameter twice.)
    static boost::asio::awaitable<Joined> join(std::string base_url, std::string room,
                                               std::string slot, PeerOptions options);
    static boost::asio::awaitable<Joined> join(std::string base_url, std::string room,
                                               std::string slot) {
        return join(std::move(base_url), std::move(room), std::move(slot), PeerOptions{});
    }
    // Encrypted mode: the invitation's room, with its key.
    static boost::asio::awaitable<Joined> join(std::string base_url, noise::Invitation invitation,
                                               std::string slot, PeerOptions options) {
        auto room = invitation.room;
        options.invitation = std::move(invitation);
        return join(std::move(base_url), std::move(room), std::move(slot), std::move(options));
    }

    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer(); // ends the connection at once

    // Framed: resolves once the peer's library has the whole message. Raw: at
    // most 32 MiB, resolves once written. Empty on success; PeerChanged when
    // another client took the peer's slot before it acknowledged it.
    boost::asio::awaitable<std::optional<Ending>> send(std::string message);
    boost::asio::awaitable<std::optional<Ending>> send(std::string message,
                                                       std::chrono::milliseconds within);
    // The next message, or the ending once the connection has ended.
    boost::asio::awaitable<std::variant<std::string, Ending>> receive();
    boost::asio::awaitable<std::variant<std::string, Ending>>
    receive(std::chrono::milliseconds within);
    // Waits (at most `drain`) for sent messages to be acknowledged, then closes.
    boost::asio::awaitable<Ending>
    close(std::chrono::milliseconds drain = std::chrono::seconds(10));

    char slot() const;
    PeerBuffered buffered() const;
    // Joined with an invitation.
    bool encrypted() const;

    struct State;

private:
    friend struct PeerAccess;
    explicit Peer(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

} // namespace relay::client
