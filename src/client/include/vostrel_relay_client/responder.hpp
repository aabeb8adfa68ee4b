#pragma once

// Answers automation triggers as the client in slot "a" of an rpc room of its
// own (docs/protocol.md, "Triggers"): checks each trigger's bearer token with
// the application's callback, runs its handler, and never answers after the
// deadline, since a late answer would be taken as the answer of the room's
// next trigger. Rejoins when its connection ends. No Beast in this header.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "ending.hpp"

namespace relay::client {

// The "request" member of a trigger envelope, and (set by respond() for the
// handler) when its answer stops counting: after `deadline` no answer is
// sent, and `stop` is then requested (the handler's pending Asio operations
// are cancelled too), so that late work can stop.
struct TriggerRequest {
    std::string asset, id, op, source, token, vault;
    std::chrono::steady_clock::time_point deadline{};
    std::stop_token stop;
};

// The request of an envelope as the relay writes it; nothing for anything else.
std::optional<TriggerRequest> parse_trigger_envelope(std::string_view bytes);

// Compares tokens in time that depends on their lengths only; an empty
// expected token never matches.
bool token_matches(std::string_view expected, std::string_view given);

// {"error":{"code":CODE,"message":MESSAGE},"ok":false}
std::string failure_answer(std::string_view code, std::string_view message);

struct ResponderOptions {
    // No answer after this long from the envelope's arrival (at most 14 s).
    std::chrono::milliseconds answer_within{12000};
    // A Ping after this long without traffic; a Ping not answered by the next
    // one ends the connection as dead, and the responder rejoins.
    std::chrono::milliseconds keepalive{15000};
    // How long a rejoin retries 409, 502-504 and handshakes without an answer
    // (the first connection 502-504; a 409 then returns at once). Zero:
    // twice the rpc idle limit + 10 s (610 s): our dead connection holds the
    // slot until the relay's idle limit, and triggers written into it
    // meanwhile count as traffic there.
    std::chrono::milliseconds rejoin_within{0};
    std::size_t max_triggers = 0; // return after this many (0: never)
    std::string ca_file;
    // The front's access ticket for slot "a" (or "ab") of the room, sent with
    // every handshake, rejoins too: it must outlast the responder, or the
    // rejoin after a lifetime is refused 403 and respond() returns with it.
    std::string ticket;
};

using TokenCheck = std::function<bool(std::string_view token, const TriggerRequest&)>;
// The answer as JSON text.
using TriggerHandler = std::function<boost::asio::awaitable<std::string>(TriggerRequest)>;
// What happened: "joined" (slot "a" held, request empty), "connection-ended"
// (it rejoins next, request empty), and for each trigger "answered", "late"
// or "unauthorized".
using ResponderEvent = std::function<void(std::string_view what, const TriggerRequest&)>;

// Holds slot "a" of rpc room `room` and answers its triggers until the slot
// cannot be had again or `max_triggers` were handled. Cancelled through its
// cancellation slot (Asio's per-operation cancellation), it ends its
// connection and throws system_error(operation_aborted).
// (All arguments: GCC 12 destroys a coroutine's defaulted class parameter twice.)
boost::asio::awaitable<Ending> respond(std::string base_url, std::string room, TokenCheck check,
                                       TriggerHandler handle, ResponderOptions options,
                                       ResponderEvent on_event);

} // namespace relay::client
