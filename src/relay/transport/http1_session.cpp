#include "relay/transport/http1_session.hpp"

#include "relay/http/upgrade.hpp"
#include "relay/limits.hpp"
#include "relay/runtime/asio_aliases.hpp"
#include "relay/transport/http1_close_watch.hpp"
#include "relay/transport/http1_head.hpp"
#include "relay/transport/http1_write.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace relay::transport {

namespace {

constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";

bool is_http_error(const boost::system::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

// Requests are parsed with a body type that hands over each piece of the
// body into a buffer of the session's: nothing of a body is stored by Beast.
using Parser = bhttp::request_parser<bhttp::buffer_body>;

http::Request to_request(const Parser::value_type& message) {
    http::Request request;
    request.method = std::string(message.method_string());
    request.version = static_cast<http::HttpVersion>(message.version());
    request.target = std::string(message.target());
    request.headers.reserve(8);
    for (const auto& field : message) {
        std::string name(field.name_string());
        for (auto& c : name) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        request.headers.push_back({std::move(name), std::string(field.value())});
    }
    request.upgradable = request.version == http::HttpVersion::Http11;
    return request;
}

// Whether the connection persists after the answer. The Connection lines are
// one list, so a close in any of them ends it (Beast's keep_alive() reads only
// the first line); HTTP/1.0 persists only when asked to.
bool keeps_alive(const Parser::value_type& message) {
    bool close = false;
    bool keep_alive = false;
    auto [first, last] = message.equal_range(bhttp::field::connection);
    for (auto it = first; it != last; ++it) {
        bhttp::token_list tokens(it->value());
        close = close || tokens.exists("close");
        keep_alive = keep_alive || tokens.exists("keep-alive");
    }
    return !close && (message.version() >= 11 || keep_alive);
}

bool expects_continue(const Parser::value_type& message) {
    auto expect = message[bhttp::field::expect];
    return message.version() == 11 && beast::iequals(expect, "100-continue");
}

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

// Whether the request's body can be delimited: a Transfer-Encoding must end
// in chunked and may only come with HTTP/1.1.
bool framing_is_sound(const Parser& parser) {
    const auto& message = parser.get();
    if (message.find(bhttp::field::transfer_encoding) == message.end()) {
        return true;
    }
    return message.version() >= 11 && parser.chunked();
}

// Whether a chunked body also carries a coding this server cannot undo
// (`gzip, chunked`): its content would reach the route still encoded.
bool has_unknown_coding(const Parser& parser) {
    const auto& message = parser.get();
    for (const auto& field : message) {
        if (field.name() != bhttp::field::transfer_encoding) {
            continue;
        }
        for (const auto& coding : bhttp::token_list(field.value())) {
            if (!beast::iequals(coding, "chunked")) {
                return true;
            }
        }
    }
    return false;
}

struct BodyOutcome {
    bool connection_usable = true; // false: nothing more can be read or answered
    bool body_unread = false;      // the connection cannot carry another request
};

// Reads the body (of a request whose parser is not done) under BODY_LIMIT,
// handing each piece to the request's body reader (or dropping it). A declared
// length over the limit is refused without reading it, so the caller gets its
// answer at once.
asio::awaitable<BodyOutcome> read_request_body(tcp::socket& socket, beast::flat_buffer& buffer,
                                               Parser& parser, http::Request& request) {
    if (auto length = parser.content_length(); length && *length > BODY_LIMIT) {
        request.body_state = http::BodyState::TooLarge;
        co_return BodyOutcome{true, true};
    }
    if (expects_continue(parser.get())) {
        auto [ec, n] = co_await asio::async_write(
            socket, asio::buffer(CONTINUE.data(), CONTINUE.size()), AS_TUPLE);
        if (ec) {
            co_return BodyOutcome{false, true};
        }
    }
    parser.body_limit(BODY_LIMIT);
    std::array<char, HTTP1_BODY_CHUNK> chunk{};
    auto& body = parser.get().body();
    while (!parser.is_done()) {
        body.data = chunk.data();
        body.size = chunk.size();
        auto [ec, n] = co_await bhttp::async_read(socket, buffer, parser, AS_TUPLE);
        const auto got = chunk.size() - body.size;
        request.body_length += got;
        if (got != 0 && request.body_reader) {
            request.body_reader->write(std::string_view(chunk.data(), got));
        }
        if (!ec || ec == bhttp::error::need_buffer) {
            continue;
        }
        if (ec == bhttp::error::body_limit) {
            request.body_state = http::BodyState::TooLarge;
            co_return BodyOutcome{true, true};
        }
        if (is_http_error(ec) && ec != bhttp::error::partial_message &&
            ec != bhttp::error::end_of_stream) {
            request.body_state = http::BodyState::Failed;
            request.body_error = ec.message();
            co_return BodyOutcome{true, true};
        }
        co_return BodyOutcome{false, true};
    }
    co_return BodyOutcome{};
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
