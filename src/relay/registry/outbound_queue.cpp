#include "relay/registry/outbound_queue.hpp"

#include "relay/limits.hpp"

#include <boost/asio/buffer.hpp>

namespace relay::registry {

struct OutboundSender::Core {
    explicit Core(std::shared_ptr<QueueChannel> ch) : channel(std::move(ch)) {}
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    ~Core() { channel->close(); }

    std::shared_ptr<QueueChannel> channel;
};

WsMessage make_message(MessageKind kind, std::string_view bytes) {
    WsMessage message{kind, {}};
    auto space = message.payload.prepare(bytes.size());
    boost::asio::buffer_copy(space, boost::asio::buffer(bytes.data(), bytes.size()));
    message.payload.commit(bytes.size());
    return message;
}

bool OutboundSender::try_send(WsMessage& message) const {
    if (!core_) {
        return false;
    }
    // A failed try_send does not move from its argument, so the message stays
    // with the caller.
    return core_->channel->try_send(boost::system::error_code{}, std::move(message));
}

boost::asio::any_io_executor OutboundSender::executor() const {
    return core_->channel->get_executor();
}

OutboundReceiver& OutboundReceiver::operator=(OutboundReceiver&& other) noexcept {
    if (this != &other) {
        if (channel_) {
            channel_->close();
        }
        channel_ = std::move(other.channel_);
    }
    return *this;
}

OutboundReceiver::~OutboundReceiver() {
    if (channel_) {
        channel_->close();
    }
}

std::pair<OutboundSender, OutboundReceiver>
make_outbound_queue(const boost::asio::any_io_executor& executor) {
    auto channel = std::make_shared<QueueChannel>(executor, OUTBOUND_QUEUE_CAPACITY);
    return {OutboundSender(std::make_shared<OutboundSender::Core>(channel)),
            OutboundReceiver(channel)};
}

} // namespace relay::registry
