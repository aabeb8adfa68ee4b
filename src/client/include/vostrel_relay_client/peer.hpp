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

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "ending.hpp"
#include "protocol.hpp"

namespace relay::client {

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

    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer(); // ends the connection at once

    // Framed: resolves once the peer's library has the whole message. Raw: at
    // most 32 MiB, resolves once written. Empty on success.
    boost::asio::awaitable<std::optional<Ending>> send(std::string message);
    // The next message, or the ending once the connection has ended.
    boost::asio::awaitable<std::variant<std::string, Ending>> receive();
    // Waits (at most `drain`) for sent messages to be acknowledged, then closes.
    boost::asio::awaitable<Ending>
    close(std::chrono::milliseconds drain = std::chrono::seconds(10));

    char slot() const;

    struct State;

private:
    friend struct PeerAccess;
    explicit Peer(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

} // namespace relay::client
