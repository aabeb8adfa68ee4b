#pragma once

// One client connection to a deployment, over TCP or TLS, as a single stream
// type: the WebSocket, HTTP/1.1 and HTTP/2 clients are written once over it
// instead of once per transport. Single-threaded: one io_context runs every
// operation of a stream.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/asio_aliases.hpp"
#include "client/failure.hpp"
#include "client/url.hpp"

namespace relay::client {

using Clock = std::chrono::steady_clock;
using TlsStream = asio::ssl::stream<tcp::socket>;

// now + limit, saturated instead of overflowing for very long limits.
inline Clock::time_point deadline_after(Clock::duration limit) {
    auto now = Clock::now();
    return limit > Clock::time_point::max() - now ? Clock::time_point::max() : now + limit;
}

class Stream {
public:
    using executor_type = asio::any_io_executor;

    explicit Stream(std::unique_ptr<tcp::socket> socket);
    explicit Stream(std::unique_ptr<TlsStream> tls);
    Stream(Stream&&) noexcept = default;
    Stream& operator=(Stream&&) noexcept = default;
    ~Stream();

    executor_type get_executor() { return socket().get_executor(); }
    tcp::socket& socket() { return tls_ ? tls_->next_layer() : *tcp_; }
    bool is_tls() const { return tls_ != nullptr; }
    // The protocol the TLS handshake agreed on ("h2", "http/1.1"), empty if none.
    std::string alpn() const;

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                if (tls_) {
                    tls_->async_read_some(b, std::move(handler));
                } else {
                    tcp_->async_read_some(b, std::move(handler));
                }
            },
            token, buffers);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                if (tls_) {
                    tls_->async_write_some(b, std::move(handler));
                } else {
                    tcp_->async_write_some(b, std::move(handler));
                }
            },
            token, buffers);
    }

    // A deadline for whatever runs next: when it passes, the socket is closed,
    // so every pending operation on the stream fails and timed_out() holds.
    // Closing is the one cancellation that works the same for TCP, TLS and a
    // WebSocket above them (cancelling a WebSocket read ends it anyway).
    void expire_after(Clock::duration limit);
    void expire_never();
    bool timed_out() const { return watch_ && watch_->fired; }
    void close();

private:
    struct Watch {
        tcp::socket* socket = nullptr;
        unsigned generation = 0;
        bool fired = false;
    };

    std::unique_ptr<tcp::socket> tcp_;
    std::unique_ptr<TlsStream> tls_;
    std::shared_ptr<Watch> watch_;
    std::unique_ptr<asio::steady_timer> timer_;
};

// Ends a WebSocket on a Stream (found by Beast through argument-dependent
// lookup): the client simply closes the connection after the close handshake.
template <class Handler>
void async_teardown(boost::beast::role_type, Stream& stream, Handler&& handler) {
    stream.close();
    auto executor = stream.get_executor();
    asio::post(executor, [h = std::forward<Handler>(handler)]() mutable {
        std::move(h)(boost::system::error_code{});
    });
}
inline void teardown(boost::beast::role_type, Stream& stream, boost::system::error_code& ec) {
    stream.close();
    ec = {};
}

// How Beast closes a Stream when its own timers fire (found by lookup too).
inline void beast_close_socket(Stream& stream) {
    stream.close();
}

struct TlsSettings {
    std::string ca_file; // empty: the system's trust store
    bool insecure = false;
};

struct Connected {
    std::unique_ptr<Stream> stream;
    ConnectFailure failure = ConnectFailure::None;
    std::string error; // what failed, for a message
};

// Opens connections to one deployment: TCP to the URL's host (or to
// `connect_to`), then TLS with the URL's host for SNI and the certificate check.
class Connector {
public:
    Connector(BaseUrl url, std::optional<HostPort> connect_to, TlsSettings tls);

    const BaseUrl& url() const { return url_; }
    // `alpn`: protocols to offer over TLS, in order of preference.
    asio::awaitable<Connected> connect(std::vector<std::string> alpn, Clock::duration limit) const;

private:
    BaseUrl url_;
    std::optional<HostPort> connect_to_;
    std::shared_ptr<asio::ssl::context> context_;
};

} // namespace relay::client
