/*
 * Works out why a connection ended and puts the reason into words. classify_ending infers a kind
 * from timings and a frame count, while ending_name and ending_advice map a kind to a fixed label
 * and a hint for the next step. refusal_text cuts a body down to a short text. The functions share
 * no state and can be called in any order.
 */
#include <vostrel_relay_client/ending.hpp>

namespace relay::client {

// Network leaves the switch by break and shares the final return with values outside the
// enumeration, so the result is never empty.
std::string_view ending_name(EndingKind kind) {
    switch (kind) {
    case EndingKind::Closed:
        return "closed";
    case EndingKind::Refused:
        return "refused";
    case EndingKind::Rate:
        return "rate";
    case EndingKind::Idle:
        return "idle";
    case EndingKind::Lifetime:
        return "lifetime";
    case EndingKind::PeerGone:
        return "peer-gone";
    case EndingKind::Undeliverable:
        return "undeliverable";
    case EndingKind::Protocol:
        return "protocol";
    case EndingKind::PeerChanged:
        return "peer-changed";
    case EndingKind::Stranger:
        return "stranger";
    case EndingKind::Tampered:
        return "tampered";
    case EndingKind::Network:
        break;
    }
    return "network";
}

std::string refusal_text(std::string_view body) {
    constexpr std::size_t LONGEST = 256;
    // Cut before trimming, so the search is bounded too: text that starts after 256 bytes of
    // whitespace gives an empty result.
    body = body.substr(0, LONGEST);
    auto first = body.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    auto last = body.find_last_not_of(" \t\r\n");
    return std::string(body.substr(first, last - first + 1));
}

std::string_view ending_advice(EndingKind kind) {
    switch (kind) {
    case EndingKind::Closed:
        return "nothing: this side closed it";
    case EndingKind::Refused:
        return "by status: 503 back off with jitter and retry; 409 take the other slot or wait; "
               "400/404 fix the URL; 403 the front refused the access ticket (the detail says "
               "why): get a fresh one for this room and slot";
    case EndingKind::Rate:
        return "pace under the burst limit";
    case EndingKind::Idle:
        return "rejoin; keep the connection alive within the idle limit";
    case EndingKind::Lifetime:
        return "rejoin and resume";
    case EndingKind::PeerGone:
        return "rejoin and wait for the peer; a half-open old connection gets 409 up to the idle "
               "limit";
    case EndingKind::Undeliverable:
        return "rejoin; keep at most the queue's worth unacknowledged";
    case EndingKind::Protocol:
        return "the peer does not speak the framing: use raw mode";
    case EndingKind::PeerChanged:
        return "another client took the peer's slot: the sends it had not acknowledged failed; "
               "send them again if they are meant for the newcomer too";
    case EndingKind::Stranger:
        return "the client in the other slot does not hold the invitation's key: do not rejoin "
               "with this invitation; make a new one and hand it over again";
    case EndingKind::Tampered:
        return "something between the peers altered, dropped, replayed or reordered messages: "
               "do not trust this path; start over with a new invitation";
    case EndingKind::Network:
        break;
    }
    return "rejoin with backoff";
}

// The tests run from the firmest evidence to the weakest and the first match wins, so a connection
// that reached its lifetime while quiet is reported as Lifetime, not Idle. Closed, Refused and the
// kinds about the peer's identity or framing are never inferred here.
EndingKind classify_ending(const EndingFacts& facts) {
    using std::chrono::seconds;
    // Lets a limit count as reached slightly early, as seen by this side's clock. With a limit of
    // 60 s, 58.5 s is already enough.
    constexpr std::chrono::milliseconds SLACK{1500};
    const auto limits = limits_of(facts.endpoint);
    if (facts.ended_at - facts.opened_at >= seconds(limits.lifetime_seconds) - SLACK) {
        return EndingKind::Lifetime;
    }
    if (facts.ended_at - facts.last_activity >= seconds(limits.idle_seconds) - SLACK) {
        return EndingKind::Idle;
    }
    if (facts.recent_frames > limits.burst) {
        return EndingKind::Rate;
    }
    // Needs a channel, a binary message sent or received less than 2 s before the end, and no
    // reset. Without last_binary_at the test is skipped, so the dereference below is reached only
    // when it holds a value.
    if (facts.endpoint == Endpoint::Channel && facts.last_binary_at && !facts.reset &&
        facts.ended_at - *facts.last_binary_at < seconds(2)) {
        return facts.framed ? EndingKind::PeerGone : EndingKind::Undeliverable;
    }
    return EndingKind::Network;
}

} // namespace relay::client
