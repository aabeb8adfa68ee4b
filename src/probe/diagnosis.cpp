#include "probe/diagnosis.hpp"

#include <cmath>

#include "probe/report.hpp"

namespace relay::probe {

using client::ConnectFailure;

std::string connect_cause(ConnectFailure failure) {
    switch (failure) {
    case ConnectFailure::Resolve:
        return "the host name does not resolve: check DNS, or give the address with --connect";
    case ConnectFailure::Refused:
        return "nothing listens there: is the front (or the relay) running on that port?";
    case ConnectFailure::Timeout:
        return "no answer in time: a firewall drops the traffic, or the host is down";
    case ConnectFailure::Certificate:
        return "the certificate is not trusted for this host name: install the full chain in "
               "the front (nginx: ssl_certificate fullchain.pem), or give the CA with --cacert";
    case ConnectFailure::Tls:
        return "the TLS handshake failed: is TLS enabled on that port (https) and are TLS 1.2 "
               "or 1.3 allowed?";
    case ConnectFailure::Network:
    case ConnectFailure::None:
        break;
    }
    return "the connection failed: check the address and the network in between";
}

std::string status_cause(unsigned status, std::string_view body, std::string_view what) {
    std::string where(what);
    switch (status) {
    case 404:
        return "the front does not pass " + where +
               " on to the relay: add a location for it "
               "(see deploy/nginx/relay.conf)";
    case 413:
        return "the front's body limit is below the relay's 2 MiB (nginx: client_max_body_size "
               "2m)";
    case 502:
        return "the front cannot reach the relay: is the relay running, and does the front's "
               "upstream name its address?";
    case 503:
        return "unavailable: the relay is full (4 channel, 8 rpc rooms per instance) or the "
               "front has no instance to send " +
               where + " to";
    case 504:
        return "the front gave up waiting for the relay: its proxy timeouts are too short";
    default:
        break;
    }
    if (status >= 300 && status < 400) {
        return "the front redirects (" + std::to_string(status) +
               "): give the URL clients use, https:// if it redirects there";
    }
    if (body.find("nginx") != std::string_view::npos ||
        body.find("<html") != std::string_view::npos) {
        return "the front answered " + std::to_string(status) + " itself: it does not pass " +
               where + " on to the relay";
    }
    return "unexpected answer " + std::to_string(status) + " on " + where;
}

std::string handshake_cause(unsigned status, std::string_view body) {
    auto has = [&](std::string_view text) { return body.find(text) != std::string_view::npos; };
    if (status == 400 && has("`Upgrade` header")) {
        return "the front does not pass the Upgrade header to the relay (nginx: "
               "proxy_set_header Upgrade $http_upgrade;)";
    }
    if (status == 400 && has("Connection header")) {
        return "the front does not pass \"Connection: upgrade\" to the relay (nginx: "
               "proxy_set_header Connection $relay_connection_upgrade; with the map of "
               "deploy/nginx/relay.conf)";
    }
    if (status == 400 && has("Sec-WebSocket")) {
        return "the front drops the Sec-WebSocket-* headers of the handshake";
    }
    if (status == 426 || (status == 405 && has("CONNECT"))) {
        return "the front does not hand the connection over to the relay after the upgrade "
               "(nginx: proxy_http_version 1.1; with the Upgrade and Connection headers)";
    }
    if (status == 409) {
        return "the slot of a fresh random room is taken: the front sends the probe's two "
               "clients to one slot, or something replays requests";
    }
    if (status == 403 && body.starts_with("ticket")) {
        return "the front lets only clients with an access ticket in: give the probe the "
               "ticket key with --ticket-key FILE";
    }
    if (status == 200) {
        return "the front answered the handshake itself (200): it does not support WebSocket "
               "upgrades on this path";
    }
    return status_cause(status, body, "the WebSocket paths");
}

std::string split_room_cause() {
    return "the two slots of one room reached different instances: the front must pick the "
           "instance by the room id alone (nginx: hash $relay_room consistent; with the map of "
           "deploy/nginx/sharded.conf), not by the whole URI, the client or round robin";
}

std::string split_trigger_cause() {
    return "the trigger reached an instance without the room: triggers must be sharded by the "
           "room id like the WebSocket paths (nginx: the same hash $relay_room upstream)";
}

std::string no_h2_cause(bool tls) {
    if (tls) {
        return "the front does not offer HTTP/2: enable it on the TLS listener (nginx: listen "
               "443 ssl http2;)";
    }
    return "no HTTP/2 by prior knowledge on this cleartext port: the relay speaks it itself, "
           "so something else answers here";
}

std::string message_cut_cause(std::size_t size) {
    return "a " + std::to_string(size) +
           "-byte message did not get through: something in front caps WebSocket frames or "
           "messages below the relay's 32 MiB, or ends the connection on large writes";
}

std::string message_changed_cause() {
    return "a message arrived changed: something in front rewrites WebSocket payloads "
           "(compression or inspection); pass the connection through untouched";
}

std::string body_limit_cause(unsigned status) {
    if (status == 413) {
        return "the front refuses a 2,097,152-byte body that the relay accepts: raise its body "
               "limit to 2 MiB (nginx: client_max_body_size 2m;)";
    }
    return "the front's answer to a 2,097,152-byte body was " + std::to_string(status) +
           ": it must pass bodies up to 2 MiB to the relay (nginx: client_max_body_size 2m;)";
}

IdleVerdict judge_idle(std::optional<double> ended_after, unsigned close_code, unsigned asked,
                       unsigned limit, std::string_view endpoint) {
    IdleVerdict verdict;
    const std::string where(endpoint);
    const std::string by_code =
        close_code != 0 ? " with close code " + std::to_string(close_code) : "";
    if (!ended_after) {
        if (asked > limit + IDLE_MARGIN_SECONDS) {
            verdict.detail = "still open after " + std::to_string(asked) + " s idle";
            verdict.cause = "the relay ends an idle " + where + " connection after " +
                            std::to_string(limit) +
                            " s: something in front keeps it alive "
                            "(pings to the relay?) or this is not the relay";
            return verdict;
        }
        verdict.pass = true;
        verdict.detail = "open after " + std::to_string(asked) + " s idle (relay limit " +
                         std::to_string(limit) + " s)";
        return verdict;
    }
    // Tenths of a second: the timers of the relay and of a proxy are no finer.
    const double at = std::round(*ended_after * 10) / 10;
    if (at >= limit - IDLE_MARGIN_SECONDS) {
        verdict.pass = at <= limit + IDLE_MARGIN_SECONDS;
        verdict.detail = "ended after " + format_number(at) +
                         " s idle by the relay's idle limit (" + std::to_string(limit) + " s)" +
                         by_code;
        if (!verdict.pass) {
            verdict.cause = "ended later than the relay's idle limit: something in front keeps "
                            "the connection alive for a while";
        }
        return verdict;
    }
    verdict.detail = "cut after " + format_number(at) + " s idle" + by_code +
                     ", before the relay's idle limit of " + std::to_string(limit) + " s";
    verdict.cause = "the front ends idle WebSocket connections early: raise its read and send "
                    "timeouts above the rpc endpoint's 300 s (nginx: proxy_read_timeout 3700s; "
                    "proxy_send_timeout 3700s;)";
    return verdict;
}

} // namespace relay::probe
