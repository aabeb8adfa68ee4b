#pragma once

// From what a check saw to what is most likely wrong in front of the relay,
// and how to fix it. Pure: every cause the probe names comes from here.

#include <optional>
#include <string>
#include <string_view>

#include "client/stream.hpp"

namespace relay::probe {

// A connection that could not be made (TCP or TLS).
std::string connect_cause(client::ConnectFailure failure);

// An HTTP answer other than the expected one, on the path kind named by
// `what` ("/health", "the WebSocket paths", "the trigger path").
std::string status_cause(unsigned status, std::string_view body, std::string_view what);

// A refused WebSocket opening handshake.
std::string handshake_cause(unsigned status, std::string_view body);

// Both slots joined, but "peer-ready" did not come.
std::string split_room_cause();
// A trigger answered 503 although the probe's client holds slot "a".
std::string split_trigger_cause();

// HTTP/2 could not be spoken: over TLS no "h2" by ALPN, or over cleartext
// no answer to the prior-knowledge preface.
std::string no_h2_cause(bool tls);

// A relayed message of `size` bytes ended the connection or never arrived.
std::string message_cut_cause(std::size_t size);
std::string message_changed_cause();

// The largest body the relay takes was refused: `status` is what came back.
std::string body_limit_cause(unsigned status);

// How an idle pair ended. `ended_after`: seconds until the connection ended,
// none when it was still open after `asked` seconds; `limit`: the relay's idle
// limit on that endpoint.
struct IdleVerdict {
    bool pass = false;
    std::string detail;
    std::string cause;
};
IdleVerdict judge_idle(std::optional<double> ended_after, unsigned close_code, unsigned asked,
                       unsigned limit, std::string_view endpoint);

// The margin within which an end counts as the relay's own idle limit.
inline constexpr double IDLE_MARGIN_SECONDS = 2.0;

} // namespace relay::probe
