#pragma once

// Every way a relay connection ends, typed. The relay never says why (it
// closes without a Close frame), so the kind is inferred from what the client
// knows. The same kinds as the JavaScript library (docs/protocol.md, "How a
// connection ends"). Pure.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "protocol.hpp"

namespace relay::client {

enum class EndingKind {
    Closed,        // this side closed it
    Refused,       // the handshake was refused; `status` says how
    Rate,          // more frames in a second than the burst limit
    Idle,          // nothing in either direction for the idle limit
    Lifetime,      // the connection's lifetime ran out
    PeerGone,      // the peer's heartbeat stopped, or (channel) a frame found no peer
    Undeliverable, // raw mode, channel: no peer or its queue was full
    Protocol,      // the peer does not speak the framing
    Network,       // anything else
    // Not a connection's ending: a send the previous peer had not
    // acknowledged when another client took its slot (never resent to it).
    PeerChanged,
    // Encrypted mode (an invitation): final, never rejoined.
    Stranger, // the handshake failed: the peer does not hold the invitation's key
    Tampered, // a message from the peer failed authentication or was out of place
};

struct Ending {
    EndingKind kind = EndingKind::Network;
    unsigned status = 0; // Refused: the HTTP status (0: none came)
    std::string detail;
};

std::string_view ending_name(EndingKind kind);
// What a client should do about it.
std::string_view ending_advice(EndingKind kind);
// A refused handshake's body as an Ending's detail: its start, trimmed. The
// relay's refusals are empty; a front's 403 says what was wrong with the
// ticket ("ticket expired", ...).
std::string refusal_text(std::string_view body);

struct EndingFacts {
    using Clock = std::chrono::steady_clock;
    Endpoint endpoint = Endpoint::Channel;
    Clock::time_point opened_at;
    Clock::time_point last_activity;
    Clock::time_point ended_at;
    unsigned recent_frames = 0; // written in the last rate window
    std::optional<Clock::time_point> last_binary_at;
    bool framed = true;
    // The connection was reset (a read or write failed so): the network or a
    // front, never the relay ending a sender whose message found no peer.
    bool reset = false;
};

EndingKind classify_ending(const EndingFacts& facts);

} // namespace relay::client
