#pragma once

#include "relay/registry/room_table.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace relay::registry {

using AnswerChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// The sending half of a one-shot answer channel. Dropping it unsent closes the
// channel so the waiting side wakes; a send whose receiver is gone fails quietly.
class AnswerSender {
public:
    explicit AnswerSender(std::shared_ptr<AnswerChannel> channel) : channel_(std::move(channel)) {}
    AnswerSender(AnswerSender&&) noexcept = default;
    AnswerSender& operator=(AnswerSender&&) noexcept = delete;
    AnswerSender(const AnswerSender&) = delete;
    ~AnswerSender();

    // Never waits. Returns false when the receiver is already gone.
    bool send(std::string answer);

    // Whether this sender belongs to the given channel (a trigger finds its own entry).
    bool belongs_to(const AnswerChannel& channel) const { return channel_.get() == &channel; }

private:
    std::shared_ptr<AnswerChannel> channel_;
    bool sent_ = false;
};

// The waiting half. Dropping it closes the channel, so a later send fails.
struct AnswerReceiver {
    std::shared_ptr<AnswerChannel> channel;

    AnswerReceiver(AnswerReceiver&&) noexcept = default;
    AnswerReceiver& operator=(AnswerReceiver&&) noexcept = default;
    explicit AnswerReceiver(std::shared_ptr<AnswerChannel> ch) : channel(std::move(ch)) {}
    ~AnswerReceiver();
};

std::pair<AnswerSender, AnswerReceiver>
make_answer_channel(const boost::asio::any_io_executor& executor);

// At most one waiting trigger per room. Same locking rule as RoomTable: a plain
// mutex held only for one map operation (and, for the pump, one non-waiting
// hand-over); never held together with a room table's lock.
class PendingTriggerTable {
public:
    PendingTriggerTable() = default;
    PendingTriggerTable(const PendingTriggerTable&) = delete;
    PendingTriggerTable& operator=(const PendingTriggerTable&) = delete;

    std::mutex mutex;
    std::unordered_map<std::string, AnswerSender, RoomKeyHash, std::equal_to<>> entries;
};

enum class RegisterOutcome { Registered, AlreadyPending };

// Each takes the table's lock for its one map operation.
RegisterOutcome register_trigger(PendingTriggerTable& table, std::string_view room,
                                 AnswerSender sender);
std::optional<AnswerSender> take_trigger(PendingTriggerTable& table, std::string_view room);
bool has_trigger(PendingTriggerTable& table, std::string_view room);

// The pump's hand-over: takes the room's entry and, if there is one, sends a copy
// of `payload` through it before the lock is released. Returns whether an entry
// was taken (the message is then consumed, whether or not its waiter was still there).
bool answer_trigger(PendingTriggerTable& table, std::string_view room, std::string_view payload);

// Removes the room's entry only if it still belongs to `channel`: a trigger that
// gives up must never remove a later trigger's entry.
void withdraw_trigger(PendingTriggerTable& table, std::string_view room,
                      const AnswerChannel& channel);

} // namespace relay::registry
