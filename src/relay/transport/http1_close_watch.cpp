#include "relay/transport/http1_close_watch.hpp"

#include "relay/limits.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <memory>
#include <string>

namespace relay::transport {

namespace {

// The watch: one read kept outstanding on the socket until stopped.
class CloseWatch : public std::enable_shared_from_this<CloseWatch> {
public:
    CloseWatch(tcp::socket& socket, std::shared_ptr<http::Abandonment> abandonment)
        : socket_(socket), abandonment_(std::move(abandonment)), idle_(socket.get_executor()) {}

    void start() { arm(); }

    enum class Outcome { Open, InputEnded, Gone };

    // Stops watching and waits until the outstanding read has finished; then
    // appends what it read to `buffer`.
    asio::awaitable<Outcome> stop(beast::flat_buffer& buffer) {
        stopped_ = true;
        if (pending_) {
            boost::system::error_code ignored;
            socket_.cancel(ignored);
        }
        while (pending_) {
            idle_.expires_at(asio::steady_timer::time_point::max());
            co_await idle_.async_wait(AS_TUPLE);
        }
        auto space = buffer.prepare(received_.size());
        asio::buffer_copy(space, asio::buffer(received_));
        buffer.commit(received_.size());
        co_return gone_ ? Outcome::Gone : ended_ ? Outcome::InputEnded : Outcome::Open;
    }

private:
    void arm() {
        if (stopped_ || gone_ || received_.size() >= HTTP1_HEADER_LIMIT) {
            return;
        }
        pending_ = true;
        socket_.async_read_some(
            asio::buffer(chunk_),
            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                self->pending_ = false;
                if (!ec) {
                    self->received_.append(self->chunk_.data(), n);
                    self->arm();
                } else if (ec != asio::error::operation_aborted) {
                    if (self->stopped_) {
                        self->ended_ = true;
                    } else {
                        self->gone_ = true;
                        self->abandonment_->abandon();
                    }
                }
                self->idle_.cancel();
            });
    }

    tcp::socket& socket_;
    std::shared_ptr<http::Abandonment> abandonment_;
    asio::steady_timer idle_;
    std::array<char, HTTP1_WATCH_CHUNK> chunk_{};
    std::string received_;
    bool pending_ = false;
    bool stopped_ = false;
    bool gone_ = false;
    bool ended_ = false;
};

} // namespace

asio::awaitable<Watched> dispatch_watched(const router::Router& router, http::Request& request,
                                          tcp::socket& socket, beast::flat_buffer& buffer) {
    request.abandonment = std::make_shared<http::Abandonment>();
    auto watch = std::make_shared<CloseWatch>(socket, request.abandonment);
    watch->start();
    auto response = co_await router.dispatch(request);
    auto outcome = co_await watch->stop(buffer);
    if (outcome == CloseWatch::Outcome::Gone) {
        co_return Watched{};
    }
    co_return Watched{std::move(response), outcome == CloseWatch::Outcome::InputEnded};
}

} // namespace relay::transport
