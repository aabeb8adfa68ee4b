#include "relay/transport/http1_session.hpp"

#include "relay/http/upgrade.hpp"
#include "relay/limits.hpp"
#include "relay/runtime/asio_aliases.hpp"
#include "relay/transport/http1_close_watch.hpp"
#include "relay/transport/http1_head.hpp"
#include "relay/transport/http1_request.hpp"
#include "relay/transport/http1_write.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace relay::transport {

namespace {

// Consumes one empty line (CRLF, or a bare LF) at the start of the buffer.
bool skip_empty_line(beast::flat_buffer& buffer) {
    auto data = buffer.cdata();
    std::string_view text(static_cast<const char*>(data.data()), data.size());
    std::size_t length = text.rfind("\r\n", 0) == 0 ? 2 : text.rfind('\n', 0) == 0 ? 1 : 0;
    buffer.consume(length);
    return length != 0;
}

bool holds_lone_cr(const beast::flat_buffer& buffer) {
    auto data = buffer.cdata();
    return data.size() == 1 && *static_cast<const char*>(data.data()) == '\r';
}

// One HTTP/1.x connection: requests read, answered and finished one after
// another until the connection ends or is taken over.
class Http1Session {
public:
    Http1Session(tcp::socket socket, beast::flat_buffer buffer, const router::Router& router)
        : socket_(std::move(socket)), buffer_(std::move(buffer)), router_(router) {}

    asio::awaitable<void> run();

private:
    // One request and what its reading left for the answer.
    struct Exchange {
        http::Request request;
        bool keep_alive = true;
        BodyOutcome body;
        bool input_ended = false; // the caller half-closed while its handler waited
    };

    // What reading a request came to.
    enum class Read {
        Request, // a request to answer
        Again,   // nothing yet (an empty line was skipped): read again
        End,     // the connection ends (refused, failed or closed)
    };

    asio::awaitable<bool> read_more();
    asio::awaitable<Read> read_request(Exchange& exchange);
    asio::awaitable<Read> read_parsed_request(Exchange& exchange);
    asio::awaitable<Read> after_head_error(const boost::system::error_code& ec);
    asio::awaitable<void> refuse_and_close(unsigned status);
    asio::awaitable<std::optional<http::Response>> answer(Exchange& exchange);
    asio::awaitable<bool> finish(Exchange& exchange, http::Response response);

    tcp::socket socket_;
    beast::flat_buffer buffer_;
    const router::Router& router_;
    std::string out_; // an answer's head, reused from request to request
    bool skipped_line_ = false;
};

asio::awaitable<void> Http1Session::run() {
    for (;;) {
        if (buffer_.size() == 0) {
            // Nothing to answer when the connection ends (or fails) here.
            const bool got = co_await read_more();
            if (!got) {
                co_return;
            }
        }
        Exchange exchange;
        const auto read = co_await read_request(exchange);
        if (read == Read::Again) {
            continue;
        }
        if (read == Read::End) {
            co_return;
        }
        auto response = co_await answer(exchange);
        if (!response) {
            co_return; // the caller left while the handler waited
        }
        if (response->upgrade && exchange.request.upgradable) {
            auto rest = buffer_.cdata();
            response->upgrade->take_over(
                std::move(socket_),
                std::string(static_cast<const char*>(rest.data()), rest.size()));
            co_return;
        }
        const bool go_on = co_await finish(exchange, std::move(*response));
        if (!go_on) {
            co_return;
        }
    }
}

// Appends what the client has sent to the buffer; false when the connection
// ended or failed instead.
asio::awaitable<bool> Http1Session::read_more() {
    auto [ec, n] = co_await socket_.async_read_some(
        buffer_.prepare(beast::read_size(buffer_, HTTP1_READ_SIZE)), AS_TUPLE);
    if (ec) {
        co_return false;
    }
    buffer_.commit(n);
    co_return true;
}

asio::awaitable<Http1Session::Read> Http1Session::read_request(Exchange& exchange) {
    auto pending = buffer_.cdata();
    if (auto common = read_common_head(
            std::string_view(static_cast<const char*>(pending.data()), pending.size()))) {
        // The common head, whole in the buffer: no body, nothing more to read.
        buffer_.consume(common->length);
        exchange.request = std::move(common->request);
        exchange.keep_alive = common->keep_alive;
        skipped_line_ = false;
        co_return Read::Request;
    }
    co_return co_await read_parsed_request(exchange);
}

// Any other head, through Beast's parser, and the request's body if it has one.
asio::awaitable<Http1Session::Read> Http1Session::read_parsed_request(Exchange& exchange) {
    Parser parser;
    parser.header_limit(HTTP1_HEADER_LIMIT);
    // The body limit is applied once the request is routed (read_request_body).
    parser.body_limit(boost::none);
    auto [ec, n] = co_await bhttp::async_read_header(socket_, buffer_, parser, AS_TUPLE);
    if (ec) {
        co_return co_await after_head_error(ec);
    }
    skipped_line_ = false;
    // A body framed by a transfer coding other than chunked, or any transfer
    // coding in HTTP/1.0, has no end this server can find: a front that
    // reads it another way would take the rest for a request.
    if (!framing_is_sound(parser)) {
        co_await refuse_and_close(400);
        co_return Read::End;
    }
    if (has_unknown_coding(parser)) {
        co_await refuse_and_close(501);
        co_return Read::End;
    }

    auto& request = exchange.request;
    request = to_request(parser.get());
    exchange.keep_alive = keeps_alive(parser.get());
    // Most requests have no body: nothing to read, no coroutine to run.
    if (parser.is_done()) {
        co_return Read::Request;
    }
    // A path that cannot be decoded is refused before the body is read (and
    // without a 100 Continue); the body then ends the connection.
    if (auto refusal = router_.answer_before_body(request)) {
        co_await write_response(socket_, std::move(*refusal), request.version, false, out_);
        co_await close_unread(socket_);
        co_return Read::End;
    }
    request.body_reader = router_.body_reader(request);
    exchange.body = co_await read_request_body(socket_, buffer_, parser, request);
    co_return exchange.body.connection_usable ? Read::Request : Read::End;
}

asio::awaitable<Http1Session::Read>
Http1Session::after_head_error(const boost::system::error_code& ec) {
    // One empty line before a request is ignored (a client may end a body
    // with an extra CRLF); the request is then read again. A CR alone may be
    // the first half of that line: what follows it decides.
    if (!skipped_line_ && holds_lone_cr(buffer_)) {
        const bool got = co_await read_more();
        co_return got ? Read::Again : Read::End;
    }
    if (!skipped_line_ && skip_empty_line(buffer_)) {
        skipped_line_ = true;
        co_return Read::Again;
    }
    // The answer to a request the parser could not read; the connection
    // ends after it, its unread input drained first like a refused body's.
    if (is_http_error(ec) && ec != bhttp::error::end_of_stream &&
        ec != bhttp::error::partial_message) {
        const auto status = ec == bhttp::error::header_limit ? 431U : 400U;
        const bool written = co_await write_response(socket_, http::empty_response(status),
                                                     http::HttpVersion::Http11, false, out_);
        if (written) {
            co_await close_unread(socket_);
        }
    }
    co_return Read::End;
}

// A refusal of the request's framing, after which the connection ends.
asio::awaitable<void> Http1Session::refuse_and_close(unsigned status) {
    co_await write_response(socket_, http::empty_response(status), http::HttpVersion::Http11, false,
                            out_);
    co_await close_unread(socket_);
}

asio::awaitable<std::optional<http::Response>> Http1Session::answer(Exchange& exchange) {
    auto& request = exchange.request;
    if (auto at_once = router_.answer_at_once(request)) {
        co_return std::move(at_once);
    }
    if (router_.waits_long(request)) {
        auto watched = co_await dispatch_watched(router_, request, socket_, buffer_);
        exchange.input_ended = watched.input_ended;
        co_return std::move(watched.response);
    }
    co_return co_await router_.dispatch(request);
}

// Writes the answer; true when the connection carries another request.
asio::awaitable<bool> Http1Session::finish(Exchange& exchange, http::Response response) {
    const bool keep_alive =
        exchange.keep_alive && !exchange.body.body_unread && !exchange.input_ended;
    const bool written = co_await write_response(socket_, std::move(response),
                                                 exchange.request.version, keep_alive, out_);
    if (!written) {
        co_return false;
    }
    if (keep_alive) {
        co_return true;
    }
    if (exchange.body.body_unread && !exchange.input_ended) {
        co_await close_unread(socket_);
    } else {
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
    }
    co_return false;
}

} // namespace

asio::awaitable<void> run_http1(tcp::socket socket, beast::flat_buffer buffer,
                                const router::Router& router) {
    Http1Session session(std::move(socket), std::move(buffer), router);
    co_await session.run();
}

} // namespace relay::transport
