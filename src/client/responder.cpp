#include "client/responder.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <random>

#include "client/pacing.hpp"
#include "client/ws_client.hpp"

namespace relay::client {

namespace {

constexpr auto AS_TUPLE = asio::as_tuple(asio::use_awaitable);
constexpr auto HANDSHAKE_LIMIT = std::chrono::seconds(10);
constexpr auto WRITE_LIMIT = std::chrono::seconds(10);
constexpr auto LATEST_ANSWER = ANSWER_TIMEOUT - std::chrono::seconds(1);

// One connection's writer side: answers and keepalives, one at a time, paced.
struct Link {
    explicit Link(std::unique_ptr<WsClient> client, asio::any_io_executor executor)
        : ws(std::move(client)), pause(executor), pacer(limits_of(Endpoint::Rpc).burst) {}

    asio::awaitable<bool> write(std::string data, bool binary) {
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
        if (binary) {
            error = co_await ws->send_binary(data, WRITE_LIMIT);
        } else {
            error = co_await ws->send_text(data, WRITE_LIMIT);
        }
        busy = false;
        co_return error.empty();
    }

    std::unique_ptr<WsClient> ws;
    asio::steady_timer pause;
    Pacer pacer;
    bool busy = false;
    bool ended = false;
    Clock::time_point last_activity = Clock::now();
};

asio::awaitable<void> keep_alive(std::shared_ptr<Link> link, std::chrono::milliseconds every) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!link->ended) {
        timer.expires_after(std::chrono::seconds(1));
        co_await timer.async_wait(AS_TUPLE);
        if (!link->ended && Clock::now() - link->last_activity >= every) {
            co_await link->write("keepalive", false);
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

// Slot "a", retrying 409 (our own half-open connection may hold it until the
// idle limit) and 503 with jittered backoff within `patience`.
asio::awaitable<WsClient::Opened> take_slot(const Connector& connector, const std::string& path,
                                            Clock::duration patience) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    thread_local std::minstd_rand jitter{std::random_device{}()};
    auto deadline = Clock::now() + patience;
    auto backoff = std::chrono::milliseconds(250);
    for (;;) {
        auto opened = co_await WsClient::open(connector, path, HANDSHAKE_LIMIT);
        bool retry = opened.status == 409 || opened.status == 503 || opened.status == 0;
        if (opened.client || !retry || Clock::now() >= deadline) {
            co_return opened;
        }
        auto wait = backoff / 2 + std::chrono::milliseconds(jitter() % (backoff.count() + 1));
        timer.expires_after(wait);
        co_await timer.async_wait(AS_TUPLE);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(8000));
    }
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
    auto within = std::min<Clock::duration>(options.answer_within, LATEST_ANSWER);
    auto path = ws_path(Endpoint::Rpc, room, 'a', options.ticket);
    auto report = [&](std::string_view what, const TriggerRequest& request) {
        if (on_event) {
            on_event(what, request);
        }
    };
    std::size_t handled = 0;
    Clock::duration patience = Clock::duration::zero();
    asio::steady_timer poll(executor);
    for (;;) {
        auto opened = co_await take_slot(*connector, path, patience);
        if (!opened.client) {
            Ending ending{EndingKind::Network, opened.status,
                          opened.body.empty() ? opened.error : refusal_text(opened.body)};
            if (opened.status != 0) {
                ending.kind = EndingKind::Refused;
            }
            co_return ending;
        }
        patience = std::chrono::seconds(limits_of(Endpoint::Rpc).idle_seconds + 10);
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
            auto deadline = Clock::now() + within;
            auto outcome = std::make_shared<Outcome>();
            bool authorized = check(request->token, *request);
            if (authorized) {
                asio::co_spawn(executor, run_handler(handle, *request, outcome), asio::detached);
                while (!outcome->done && Clock::now() < deadline) {
                    poll.expires_after(std::chrono::milliseconds(10));
                    co_await poll.async_wait(AS_TUPLE);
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
                co_await link->write(std::move(outcome->answer), true);
            }
            if (options.max_triggers && ++handled >= options.max_triggers) {
                link->ended = true;
                link->ws->close();
                co_return Ending{EndingKind::Closed, 0, {}};
            }
        }
        link->ended = true;
        link->ws->close();
    }
}

} // namespace relay::client
