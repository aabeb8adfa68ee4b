#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <memory>
#include <utility>

namespace relay::registry {

enum class MessageKind { Text, Binary };

// One whole WebSocket message on its way to a client. The payload buffer is
// moved from reader to writer; forwarding never copies it.
struct WsMessage {
    MessageKind kind = MessageKind::Binary;
    boost::beast::flat_buffer payload;
};

WsMessage make_message(MessageKind kind, std::string_view bytes);

using QueueChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, WsMessage)>;

// The sending end of a connection's bounded queue. Copies share one core; when
// the last copy is gone the channel is closed, so the receiver sees the end.
// Thread-safe: any task may call try_send at any time.
class OutboundSender {
public:
    OutboundSender() = default;

    // Non-waiting send. On failure (queue full or receiver gone) the message is
    // left with the caller untouched and false is returned.
    bool try_send(WsMessage& message) const;
    bool try_send(WsMessage&& message) const { return try_send(message); }

    explicit operator bool() const { return core_ != nullptr; }

    // The executor the receiving end runs on: its connection's worker.
    boost::asio::any_io_executor executor() const;

private:
    struct Core;
    friend std::pair<OutboundSender, class OutboundReceiver>
    make_outbound_queue(const boost::asio::any_io_executor& executor);
    explicit OutboundSender(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    std::shared_ptr<Core> core_;
};

// The receiving end, owned by the connection's socket pump. Dropping it closes
// the queue: buffered messages are discarded and later sends fail.
class OutboundReceiver {
public:
    OutboundReceiver() = default;
    OutboundReceiver(OutboundReceiver&&) noexcept = default;
    OutboundReceiver& operator=(OutboundReceiver&&) noexcept;
    ~OutboundReceiver();

    // Call only from the executor the queue was made with.
    QueueChannel& channel() { return *channel_; }

private:
    friend std::pair<OutboundSender, OutboundReceiver>
    make_outbound_queue(const boost::asio::any_io_executor& executor);
    explicit OutboundReceiver(std::shared_ptr<QueueChannel> channel)
        : channel_(std::move(channel)) {}

    std::shared_ptr<QueueChannel> channel_;
};

// A queue of OUTBOUND_QUEUE_CAPACITY messages whose receive completes on `executor`.
std::pair<OutboundSender, OutboundReceiver>
make_outbound_queue(const boost::asio::any_io_executor& executor);

} // namespace relay::registry
