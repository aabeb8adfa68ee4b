#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <random>

#include <vostrel_relay_client/responder.hpp>

#include "client/pacing.hpp"
#include "client/retry.hpp"
#include "client/ws_client.hpp"

namespace relay::client {

namespace {

constexpr auto WRITE_LIMIT = std::chrono::seconds(10);
constexpr auto LATEST_ANSWER = ANSWER_TIMEOUT - std::chrono::seconds(1);

enum class Write { Text, Binary, Ping };

// One connection's writer side: answers and keepalives, one at a time, paced.
struct Link {
    explicit Link(std::unique_ptr<WsClient> client, asio::any_io_executor executor)
        : ws(std::move(client)), pause(executor), pacer(limits_of(Endpoint::Rpc).burst) {
        ws->on_control([this](WsClient::Control kind, std::string_view) {
            pongs += kind == WsClient::Control::Pong ? 1 : 0;
        });
    }

    asio::awaitable<bool> write(std::string data, Write kind) {
        while (busy) {
            pause.expires_after(std::chrono::milliseconds(5));
            co_await pause.async_wait(AS_TUPLE);
        }
        busy = true;
        auto delay = pacer.delay(Clock::now());
        if (delay > Clock::duration::zero()) {
            pause.expires_after(delay);
            co_await pause.async_wait(AS_TUPLE);
        }
        pacer.record(Clock::now());
        last_activity = Clock::now();
        std::string error;
        if (kind == Write::Binary) {
            error = co_await ws->send_binary(data, WRITE_LIMIT);
        } else if (kind == Write::Text) {
            error = co_await ws->send_text(data, WRITE_LIMIT);
        } else {
            error = co_await ws->ping(data, WRITE_LIMIT);
        }
        busy = false;
        co_return error.empty();
    }

    std::unique_ptr<WsClient> ws;
    asio::steady_timer pause;
    Pacer pacer;
    bool busy = false;
    bool ended = false;
    bool handling = false; // a trigger's handler runs: no read is pending to see a Pong
    unsigned pongs = 0;    // Pongs seen (the relay answers every Ping)
    Clock::time_point last_activity = Clock::now();
};

// A Ping after `every` without traffic. A Ping not answered by the next one
// means nothing comes back: triggers would be written into a dead connection
// and their callers answered 503, so the connection is ended and rejoined.
asio::awaitable<void> keep_alive(std::shared_ptr<Link> link, std::chrono::milliseconds every) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::optional<Clock::time_point> pinged_at;
    unsigned pongs_then = 0;
    auto tick = std::min<Clock::duration>(std::chrono::seconds(1), every / 3);
    while (!link->ended) {
        timer.expires_after(tick);
        co_await timer.async_wait(AS_TUPLE);
        auto now = Clock::now();
        if (link->ended) {
            break;
        }
        if (link->handling || (pinged_at && link->pongs != pongs_then)) {
            pinged_at.reset();
        }
        if (pinged_at && now - *pinged_at >= every) {
            link->ws->close();
            break;
        }
        if (!link->handling && now - link->last_activity >= every) {
            if (!pinged_at) {
                pinged_at = now;
                pongs_then = link->pongs;
            }
            co_await link->write("keepalive", Write::Ping);
        }
    }
}

struct Outcome {
    bool done = false;
    std::string answer;
};

asio::awaitable<void> run_handler(TriggerHandler handle, TriggerRequest request,
                                  std::shared_ptr<Outcome> outcome) {
    try {
        outcome->answer = co_await handle(std::move(request));
    } catch (const std::exception& error) {
        outcome->answer = failure_answer("INTERNAL", error.what());
    }
    outcome->done = true;
}

} // namespace

asio::awaitable<Ending> respond(std::string base_url, std::string room, TokenCheck check,
                                TriggerHandler handle, ResponderOptions options,
                                ResponderEvent on_event) {
    std::optional<Connector> connector;
    try {
        connector.emplace(parse_base_url(base_url), std::nullopt,
                          TlsSettings{options.ca_file, false});
    } catch (const std::exception& error) {
        co_return Ending{EndingKind::Network, 0, error.what()};
    }
    auto executor = co_await asio::this_coro::executor;
    auto answer_within = std::min<Clock::duration>(options.answer_within, LATEST_ANSWER);
    auto path = ws_path(Endpoint::Rpc, room, 'a', options.ticket);
    auto report = [&](std::string_view what, const TriggerRequest& request) {
        if (on_event) {
            on_event(what, request);
        }
    };
    std::size_t handled = 0;
    Clock::duration within = options.rejoin_within;
    if (within == Clock::duration::zero()) {
        within = 2 * std::chrono::seconds(limits_of(Endpoint::Rpc).idle_seconds) +
                 std::chrono::seconds(10);
    }
    // The first connection waits out 502-504 only: a 409 means the slot is
    // someone's. A rejoin waits out 409 too (our dead connection's, until
    // the relay's idle limit frees it) and handshakes without an answer.
    auto retried = busy_status;
    asio::steady_timer poll(executor);
    std::function<bool()> never = [] { return false; };
    for (;;) {
        auto give_up_at = Clock::now() + within;
        auto opened = co_await open_retrying(*connector, path, retried, give_up_at, poll, never);
        if (!opened.client) {
            co_return refusal_ending(opened);
        }
        retried = rejoin_status;
        report("joined", TriggerRequest{});
        auto link = std::make_shared<Link>(std::move(opened.client), executor);
        asio::co_spawn(executor, keep_alive(link, options.keepalive), asio::detached);
        for (;;) {
            auto message = co_await link->ws->next(NO_LIMIT);
            if (message.kind != WsMessage::Kind::Binary && message.kind != WsMessage::Kind::Text) {
                break;
            }
            link->last_activity = Clock::now();
            std::optional<TriggerRequest> request;
            if (message.kind == WsMessage::Kind::Binary) {
                request = parse_trigger_envelope(message.data);
            }
            if (!request) {
                continue;
            }
            auto deadline = Clock::now() + answer_within;
            auto outcome = std::make_shared<Outcome>();
            bool authorized = check(request->token, *request);
            if (authorized) {
                std::stop_source stop;
                // Owned by the completion handler: it outlives the handler's coroutine.
                auto cancel = std::make_shared<asio::cancellation_signal>();
                request->deadline = deadline;
                request->stop = stop.get_token();
                asio::co_spawn(executor, run_handler(handle, *request, outcome),
                               asio::bind_cancellation_slot(
                                   cancel->slot(), [cancel](const std::exception_ptr&) {}));
                link->handling = true;
                while (!outcome->done && Clock::now() < deadline) {
                    poll.expires_after(std::chrono::milliseconds(10));
                    co_await poll.async_wait(AS_TUPLE);
                }
                link->handling = false;
                if (!outcome->done) {
                    // Too late to count: the handler's work may stop.
                    stop.request_stop();
                    cancel->emit(asio::cancellation_type::terminal);
                }
            } else {
                outcome->answer = failure_answer("UNAUTHORIZED", "the token does not match");
                outcome->done = true;
                report("unauthorized", *request);
            }
            if (!outcome->done || Clock::now() >= deadline) {
                // The caller is answered 503 by the relay; a late answer would
                // become the answer of the room's next trigger.
                report("late", *request);
            } else {
                if (authorized) {
                    report("answered", *request);
                }
                co_await link->write(std::move(outcome->answer), Write::Binary);
            }
            if (options.max_triggers && ++handled >= options.max_triggers) {
                link->ended = true;
                link->ws->close();
                co_return Ending{EndingKind::Closed, 0, {}};
            }
        }
        link->ended = true;
        link->ws->close();
        report("connection-ended", TriggerRequest{});
    }
}

} // namespace relay::client
