#include "relay/registry/pending_triggers.hpp"

namespace relay::registry {

AnswerSender::~AnswerSender() {
    // Closing discards a buffered value, so only an unsent sender closes.
    if (channel_ && !sent_) {
        channel_->close();
    }
}

bool AnswerSender::send(std::string answer) {
    if (!channel_ || sent_) {
        return false;
    }
    sent_ = channel_->try_send(boost::system::error_code{}, std::move(answer));
    return sent_;
}

AnswerReceiver::~AnswerReceiver() {
    if (channel) {
        channel->close();
    }
}

std::pair<AnswerSender, AnswerReceiver>
make_answer_channel(const boost::asio::any_io_executor& executor) {
    auto channel = std::make_shared<AnswerChannel>(executor, 1);
    return {AnswerSender(channel), AnswerReceiver(channel)};
}

RegisterOutcome register_trigger(PendingTriggerTable& table, std::string_view room,
                                 AnswerSender sender) {
    std::lock_guard lock(table.mutex);
    if (table.entries.find(room) != table.entries.end()) {
        return RegisterOutcome::AlreadyPending;
    }
    table.entries.emplace(std::string(room), std::move(sender));
    return RegisterOutcome::Registered;
}

std::optional<AnswerSender> take_trigger(PendingTriggerTable& table, std::string_view room) {
    std::lock_guard lock(table.mutex);
    auto found = table.entries.find(room);
    if (found == table.entries.end()) {
        return std::nullopt;
    }
    std::optional<AnswerSender> sender(std::move(found->second));
    table.entries.erase(found);
    return sender;
}

bool has_trigger(PendingTriggerTable& table, std::string_view room) {
    std::lock_guard lock(table.mutex);
    return table.entries.find(room) != table.entries.end();
}

bool answer_trigger(PendingTriggerTable& table, std::string_view room, std::string_view payload) {
    std::lock_guard lock(table.mutex);
    auto found = table.entries.find(room);
    if (found == table.entries.end()) {
        return false;
    }
    AnswerSender sender(std::move(found->second));
    table.entries.erase(found);
    // The one copy a payload ever gets: the answer outlives the socket's buffer.
    sender.send(std::string(payload));
    return true;
}

void withdraw_trigger(PendingTriggerTable& table, std::string_view room,
                      const AnswerChannel& channel) {
    std::optional<AnswerSender> withdrawn;
    std::lock_guard lock(table.mutex);
    auto found = table.entries.find(room);
    if (found != table.entries.end() && found->second.belongs_to(channel)) {
        withdrawn.emplace(std::move(found->second));
        table.entries.erase(found);
    }
}

} // namespace relay::registry
