/*
 * Opens a TCP connection, wraps it in TLS for https, and hands it on as one Stream that closes
 * itself when a deadline passes. Connector prepares the TLS context once; connect() then resolves,
 * connects and shakes hands, reporting network failures as a ConnectFailure with a text. Until a
 * Stream exists, connect() keeps its own timer and Guard; afterwards the Stream relies on its
 * Watch. Both enforce a deadline by closing the socket, which makes the pending operation fail,
 * and both clear a shared socket pointer so that a late handler finds nothing to close.
 */
#include "client/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace relay::client {

namespace {

ConnectFailure classify_socket_error(const boost::system::error_code& ec) {
    if (ec == asio::error::connection_refused) {
        return ConnectFailure::Refused;
    }
    // Timeouts do not get this far: connect() looks at its guard before it asks for a
    // classification.
    return ConnectFailure::Network;
}

// ALPN's wire format: each protocol name prefixed by its length.
std::string alpn_wire(const std::vector<std::string>& protocols) {
    std::string wire;
    for (const auto& name : protocols) {
        // The length takes one byte, so a name must have 1 to 255 bytes. {"h2", "http/1.1"}
        // becomes 2, h2, 8, http/1.1: 12 bytes in all.
        wire.push_back(static_cast<char>(name.size()));
        wire += name;
    }
    return wire;
}

} // namespace

Stream::Stream(std::unique_ptr<tcp::socket> socket)
    : tcp_(std::move(socket)), watch_(std::make_shared<Watch>()),
      timer_(std::make_unique<asio::steady_timer>(tcp_->get_executor())) {
    // The socket is a heap object of its own, so this pointer stays valid when the Stream is
    // moved.
    watch_->socket = tcp_.get();
}

Stream::Stream(std::unique_ptr<TlsStream> tls)
    : tls_(std::move(tls)), watch_(std::make_shared<Watch>()),
      timer_(std::make_unique<asio::steady_timer>(tls_->get_executor())) {
    watch_->socket = &tls_->next_layer();
}

Stream::~Stream() {
    // A moved-from Stream has given its Watch away, so there is nothing to disarm.
    if (watch_) {
        // A deadline handler already queued must not reach the closed socket.
        watch_->socket = nullptr;
        ++watch_->generation;
    }
}

std::string Stream::alpn() const {
    if (!tls_) {
        return {};
    }
    const unsigned char* data = nullptr;
    unsigned int length = 0;
    // OpenSSL only lends these bytes and does not terminate them, hence the copy by length.
    // Without an agreed protocol the length is 0 and the result empty.
    SSL_get0_alpn_selected(const_cast<TlsStream&>(*tls_).native_handle(), &data, &length);
    return std::string(reinterpret_cast<const char*>(data), length);
}

void Stream::expire_after(Clock::duration limit) {
    // Cancelling a timer cannot recall a handler that is already queued as expired, so each one
    // remembers the generation it was armed with. Armed as 1 and followed by expire_never(), it
    // finds 2 and returns.
    auto generation = ++watch_->generation;
    timer_->expires_after(limit);
    // Holds the shared Watch and not `this`, because the handler may run after the Stream was
    // moved or destroyed.
    timer_->async_wait([watch = watch_, generation](boost::system::error_code ec) {
        if (ec || watch->generation != generation || watch->socket == nullptr) {
            return;
        }
        // Nothing resets this flag: once a deadline has closed the socket, timed_out() holds for
        // good.
        watch->fired = true;
        boost::system::error_code ignored;
        watch->socket->close(ignored);
    });
}

void Stream::expire_never() {
    ++watch_->generation;
    timer_->cancel();
}

void Stream::close() {
    boost::system::error_code ignored;
    // Shutdown fails on a socket that is no longer connected; the close must follow all the same.
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
}

Connector::Connector(BaseUrl url, std::optional<HostPort> connect_to, TlsSettings tls)
    : url_(std::move(url)), connect_to_(std::move(connect_to)) {
    // For http the context stays null; connect() dereferences it only past a check of the same
    // flag.
    if (!url_.tls) {
        return;
    }
    context_ = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    context_->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                          asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                          asio::ssl::context::no_tlsv1_1);
    if (tls.insecure) {
        context_->set_verify_mode(asio::ssl::verify_none);
    } else {
        context_->set_verify_mode(asio::ssl::verify_peer);
        if (tls.ca_file.empty()) {
            context_->set_default_verify_paths();
        } else {
            context_->load_verify_file(tls.ca_file); // throws when unreadable
        }
    }
}

asio::awaitable<Connected> Connector::connect(std::vector<std::string> alpn,
                                              Clock::duration limit) const {
    Connected result;
    auto executor = co_await asio::this_coro::executor;
    // A reference into this Connector, which therefore has to outlive the coroutine.
    const std::string& host = connect_to_ ? connect_to_->host : url_.host;
    const std::uint16_t port = connect_to_ ? connect_to_->port : url_.port;

    tcp::resolver resolver(executor);
    auto [resolve_ec, endpoints] =
        co_await resolver.async_resolve(host, std::to_string(port), AS_TUPLE);
    if (resolve_ec) {
        result.failure = ConnectFailure::Resolve;
        result.error = "cannot resolve " + host + ": " + resolve_ec.message();
        co_return result;
    }

    // The deadline closes whichever socket is current; `guard->socket` is
    // cleared before this frame ends, so a late handler touches nothing.
    struct Guard {
        tcp::socket* socket = nullptr;
        bool fired = false;
    };
    auto guard = std::make_shared<Guard>();
    asio::steady_timer timer(executor);
    // One limit spans the TCP connect and the TLS handshake: of 10 seconds, a connect that takes 4
    // leaves 6.
    timer.expires_after(limit);
    timer.async_wait([guard](boost::system::error_code ec) {
        if (!ec && guard->socket != nullptr) {
            guard->fired = true;
            boost::system::error_code ignored;
            guard->socket->close(ignored);
        }
    });
    // A destructor covers each co_return and an exception alike.
    struct Disarm {
        Guard& guard;
        ~Disarm() { guard.socket = nullptr; }
    } disarm{*guard};

    auto socket = std::make_unique<tcp::socket>(executor);
    guard->socket = socket.get();
    auto [connect_ec, endpoint] = co_await asio::async_connect(*socket, endpoints, AS_TUPLE);
    if (connect_ec) {
        // A deadline shows up as an ordinary error from the closed socket; only the guard tells
        // the two apart.
        result.failure = guard->fired ? ConnectFailure::Timeout : classify_socket_error(connect_ec);
        result.error = "cannot connect to " + host + ":" + std::to_string(port) + ": " +
                       (guard->fired ? std::string("no answer in time") : connect_ec.message());
        co_return result;
    }
    boost::system::error_code ignored;
    socket->set_option(tcp::no_delay(true), ignored);
    if (!url_.tls) {
        guard->socket = nullptr;
        result.stream = std::make_unique<Stream>(std::move(socket));
        co_return result;
    }

    auto tls = std::make_unique<TlsStream>(std::move(*socket), *context_);
    // The move emptied the old socket object, so the guard must follow to the one inside the TLS
    // stream. Nothing suspends in between, so the timer handler cannot see the gap.
    guard->socket = &tls->next_layer();
    SSL* ssl = tls->native_handle();
    // Server name indication carries names, not addresses, and OpenSSL compares an address with
    // other certificate entries than a name.
    if (!url_.host_is_address()) {
        SSL_set_tlsext_host_name(ssl, url_.host.c_str());
        X509_VERIFY_PARAM_set1_host(SSL_get0_param(ssl), url_.host.c_str(), 0);
    } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url_.host.c_str());
    }
    auto wire = alpn_wire(alpn);
    if (!wire.empty()) {
        SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
    }
    auto [handshake_ec] = co_await tls->async_handshake(TlsStream::client, AS_TUPLE);
    guard->socket = nullptr;
    if (handshake_ec) {
        // A rejected certificate ends the handshake with a general error; the reason is kept in
        // the verify result.
        long verify = SSL_get_verify_result(ssl);
        if (guard->fired) {
            result.failure = ConnectFailure::Timeout;
            result.error = "TLS handshake with " + url_.host + ": no answer in time";
        } else if (verify != X509_V_OK) {
            result.failure = ConnectFailure::Certificate;
            result.error = "certificate of " + url_.host +
                           " not accepted: " + X509_verify_cert_error_string(verify);
        } else {
            result.failure = ConnectFailure::Tls;
            result.error = "TLS handshake with " + url_.host + ": " + handshake_ec.message();
        }
        co_return result;
    }
    result.stream = std::make_unique<Stream>(std::move(tls));
    co_return result;
}

} // namespace relay::client
