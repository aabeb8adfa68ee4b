#include "relay/trigger/trigger_endpoint.hpp"

#include "relay/runtime/asio_aliases.hpp"
#include "relay/trigger/bearer_token.hpp"
#include "relay/trigger/hook_reader.hpp"
#include "relay/trigger/messages.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>

namespace relay::trigger {

namespace {

// A webhook body, read for its hook id as it arrives.
struct HookBody final : http::BodyReader {
    HookIdReader reader;

    void write(std::string_view piece) override { reader.write(piece); }
    std::size_t held() const override { return reader.held(); }
};

http::Response json_text_response(unsigned status, std::string text) {
    http::Response response;
    response.status = status;
    response.headers.push_back({"content-type", "application/json"});
    response.body = std::move(text);
    return response;
}

// Removes this trigger's own pending entry however the request ends, a
// cancelled wait included; a later trigger's entry for the room is left alone.
class PendingEntryGuard {
public:
    PendingEntryGuard(registry::PendingTriggerTable& table, std::string_view room,
                      const registry::AnswerChannel& channel)
        : table_(table), room_(room), channel_(channel) {}
    PendingEntryGuard(const PendingEntryGuard&) = delete;
    PendingEntryGuard& operator=(const PendingEntryGuard&) = delete;
    ~PendingEntryGuard() { registry::withdraw_trigger(table_, room_, channel_); }

private:
    registry::PendingTriggerTable& table_;
    std::string_view room_;
    const registry::AnswerChannel& channel_;
};

// The answer, or none when the deadline passed or the channel closed first.
// The deadline cancels the receive from a timer handler: no per-operation
// cancellation is involved, which on this Asio version is not safe to mix
// with coroutines that complete on their own.
asio::awaitable<std::optional<std::string>>
wait_for_answer(registry::AnswerReceiver& receiver, std::chrono::steady_clock::duration timeout) {
    asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
    deadline.async_wait([channel = receiver.channel](boost::system::error_code ec) {
        if (!ec) {
            channel->cancel();
        }
    });
    auto [ec, answer] = co_await receiver.channel->async_receive(AS_TUPLE);
    deadline.cancel();
    if (ec) {
        co_return std::nullopt;
    }
    co_return std::move(answer);
}

} // namespace

std::shared_ptr<http::BodyReader> make_body_reader() {
    return std::make_shared<HookBody>();
}

http::Response json_response(unsigned status, const json::Value& value) {
    return json_text_response(status, json::write_json(value));
}

asio::awaitable<http::Response> handle_trigger(registry::RelayState state, std::string room,
                                               std::string vault, std::string persona,
                                               const http::Request& request, Settings settings) {
    if (auto refusal = http::body_refusal(request)) {
        co_return std::move(*refusal);
    }
    if (!registry::is_valid_room_id(room)) {
        co_return http::empty_response(400);
    }
    auto token = bearer_token(request.header("authorization"));
    if (token.empty()) {
        co_return http::empty_response(401);
    }
    // The body was read for its hook id as it arrived.
    auto* body = dynamic_cast<HookBody*>(request.body_reader.get());
    auto hook_id = body != nullptr ? body->reader.finish() : std::nullopt;
    if (!hook_id || !is_acceptable_segment(vault) || !is_acceptable_segment(persona)) {
        co_return json_response(400, hook_error_body());
    }

    auto target = registry::find_trigger_target(*state.rpc_rooms, room);
    using Status = registry::TriggerTarget::Status;
    switch (target.status) {
    case Status::RoomAbsent:
    case Status::SlotAEmpty:
        co_return http::empty_response(503);
    case Status::SlotBTaken:
        co_return json_response(409, failure_body("CONFLICT", "relay client slot is in use"));
    case Status::Ready:
        break;
    }

    auto envelope = encode_trigger_envelope(vault, persona, *hook_id, token);
    auto [sender, receiver] = registry::make_answer_channel(co_await asio::this_coro::executor);
    auto& triggers = *state.pending_triggers;
    if (registry::register_trigger(triggers, room, std::move(sender)) ==
        registry::RegisterOutcome::AlreadyPending) {
        co_return json_response(409, failure_body("CONFLICT", "relay webhook is in flight"));
    }
    PendingEntryGuard guard(triggers, room, *receiver.channel);

    if (!target.slot_a.try_send(registry::make_message(registry::MessageKind::Binary, envelope))) {
        co_return http::empty_response(503);
    }
    target.slot_a = registry::OutboundSender{}; // do not keep slot "a"'s queue open while waiting

    // A caller that leaves ends the wait at once; the guard then withdraws the entry.
    if (request.abandonment) {
        request.abandonment->on_abandon([channel = receiver.channel] { channel->cancel(); });
    }
    auto answer = co_await wait_for_answer(receiver, settings.answer_timeout);
    if (request.abandonment) {
        request.abandonment->clear();
    }
    if (!answer) {
        co_return http::empty_response(503);
    }
    auto reply = rewrite_answer(*answer);
    answer.reset();
    co_return json_text_response(reply.status, std::move(reply.body));
}

} // namespace relay::trigger
