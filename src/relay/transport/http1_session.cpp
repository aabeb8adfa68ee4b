#include "relay/transport/http1_session.hpp"

#include "relay/http/upgrade.hpp"
#include "relay/limits.hpp"
#include "relay/runtime/asio_aliases.hpp"
#include "relay/transport/http1_head.hpp"
#include "relay/transport/http1_response.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <sys/socket.h>

namespace relay::transport {

namespace {

// A body is taken in pieces of this size and handed on; it is never kept whole.
constexpr std::size_t BODY_CHUNK = 16384;
// What one read of a request asks for at most (as Beast's own reads do).
constexpr std::size_t READ_SIZE = 65536;
// An answer's body up to this size is sent in one buffer with its head.
constexpr std::size_t SMALL_BODY = 2048;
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

// Writes the answer; false when the connection failed.
asio::awaitable<bool> write_response(tcp::socket& socket, http::Response response,
                                     http::HttpVersion version, bool keep_alive, std::string& out) {
    if (format_response_head(response, version, keep_alive, out)) {
        if (response.body.size() <= SMALL_BODY) {
            // One buffer, one send: a small body costs less copied than gathered.
            out.append(response.body);
            // Most answers fit the socket's send buffer: sent at once, with no
            // operation to queue and complete (a send that must not wait,
            // so the socket's own mode is left alone); what does not fit is
            // written as usual.
            std::size_t sent = 0;
            const auto result =
                ::send(socket.native_handle(), out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (result < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                co_return false;
            }
            if (result > 0) {
                sent = static_cast<std::size_t>(result);
            }
            if (sent == out.size()) {
                co_return true;
            }
            auto [failed, n] =
                co_await asio::async_write(socket, asio::buffer(out) + sent, AS_TUPLE);
            co_return !failed;
        }
        // One gather write: the head, then the body where it is (not copied).
        const std::array<asio::const_buffer, 2> parts{asio::buffer(out),
                                                      asio::buffer(response.body)};
        auto [ec, n] = co_await asio::async_write(socket, parts, AS_TUPLE);
        co_return !ec;
    }
    auto message = to_beast_response(std::move(response), version, keep_alive);
    auto [ec, n] = co_await bhttp::async_write(socket, message, AS_TUPLE);
    co_return !ec;
}

struct ReadOutcome {
    bool connection_usable = true; // false: nothing more can be read or answered
    bool body_unread = false;      // the connection cannot carry another request
};

// Reads the body (of a request whose parser is not done) under BODY_LIMIT,
// handing each piece to the request's body reader (or dropping it). A declared
// length over the limit is refused without reading it, so the caller gets its
// answer at once.
asio::awaitable<ReadOutcome> read_body(tcp::socket& socket, beast::flat_buffer& buffer,
                                       Parser& parser, http::Request& request) {
    if (auto length = parser.content_length(); length && *length > BODY_LIMIT) {
        request.body_state = http::BodyState::TooLarge;
        co_return ReadOutcome{true, true};
    }
    if (expects_continue(parser.get())) {
        auto [ec, n] = co_await asio::async_write(
            socket, asio::buffer(CONTINUE.data(), CONTINUE.size()), AS_TUPLE);
        if (ec) {
            co_return ReadOutcome{false, true};
        }
    }
    parser.body_limit(BODY_LIMIT);
    std::array<char, BODY_CHUNK> chunk{};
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
            co_return ReadOutcome{true, true};
        }
        if (is_http_error(ec) && ec != bhttp::error::partial_message &&
            ec != bhttp::error::end_of_stream) {
            request.body_state = http::BodyState::Failed;
            request.body_error = ec.message();
            co_return ReadOutcome{true, true};
        }
        co_return ReadOutcome{false, true};
    }
    co_return ReadOutcome{};
}

// Closing a socket with unread input makes the kernel send a reset, which can
// destroy the answer just written before the client reads it. So the unread
// rest of a refused body is read and dropped first, within a bound.
asio::awaitable<void> drain(tcp::socket& socket) {
    // The deadline cancels the read from a timer handler rather than racing it
    // in a parallel group, whose cancellation is not safe on this Asio version.
    auto active = std::make_shared<bool>(true);
    asio::steady_timer deadline(socket.get_executor(), DRAIN_TIME_LIMIT);
    deadline.async_wait([active, &socket](boost::system::error_code ec) {
        if (!ec && *active) {
            boost::system::error_code ignored;
            socket.cancel(ignored);
        }
    });
    std::array<char, 16384> sink{};
    for (std::size_t drained = 0; drained < 2 * BODY_LIMIT;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), AS_TUPLE);
        if (ec) {
            break;
        }
        drained += n;
    }
    *active = false;
    deadline.cancel();
}

// Ends a connection whose request was answered before its body was read.
asio::awaitable<void> close_unread(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_await drain(socket);
}

// The answer to a request the parser could not read; the connection ends
// after it, its unread input drained first like a refused body's.
asio::awaitable<void> refuse_malformed(tcp::socket& socket, const boost::system::error_code& ec,
                                       std::string& out) {
    auto status = ec == bhttp::error::header_limit ? 431U : 400U;
    if (co_await write_response(socket, http::empty_response(status), http::HttpVersion::Http11,
                                false, out)) {
        co_await close_unread(socket);
    }
}

// Watches the socket while a handler waits, so that a caller who closes or
// resets the connection is seen at once (the request is then abandoned).
// Bytes that arrive meanwhile (a pipelined next request) are kept, up to a
// bound, and handed back to the parser afterwards. An end of input that is
// only reported once the handler has answered (the read saw it before it
// could be cancelled) abandons nothing: a caller that half-closes after its
// request still gets an answer that was decided without waiting, and then
// the connection ends (the socket, once it has reported its end, is not
// read again: the reactor would wait for a readiness that never comes).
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
    std::array<char, 4096> chunk_{};
    std::string received_;
    bool pending_ = false;
    bool stopped_ = false;
    bool gone_ = false;
    bool ended_ = false;
};

struct Watched {
    std::optional<http::Response> response; // none when the caller has gone
    bool input_ended = false;               // the caller half-closed: answer, then end
};

// Runs a handler that may wait, watching for the caller leaving meanwhile.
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

} // namespace

asio::awaitable<void> run_http1(tcp::socket socket, beast::flat_buffer buffer,
                                const router::Router& router) {
    std::string out; // an answer's head, reused from request to request
    bool skipped_line = false;
    for (;;) {
        if (buffer.size() == 0) {
            // Nothing to answer when the connection ends (or fails) here.
            auto [ec, n] = co_await socket.async_read_some(
                buffer.prepare(beast::read_size(buffer, READ_SIZE)), AS_TUPLE);
            if (ec) {
                co_return;
            }
            buffer.commit(n);
        }
        http::Request request;
        bool keep_alive = true;
        ReadOutcome outcome;
        auto pending = buffer.cdata();
        if (auto common = read_common_head(
                std::string_view(static_cast<const char*>(pending.data()), pending.size()))) {
            // The common head, whole in the buffer: no body, nothing more to read.
            buffer.consume(common->length);
            request = std::move(common->request);
            keep_alive = common->keep_alive;
            skipped_line = false;
        } else {
            Parser parser;
            parser.header_limit(HTTP1_HEADER_LIMIT);
            // The body limit is applied once the request is routed (read_body).
            parser.body_limit(boost::none);
            auto [ec, n] = co_await bhttp::async_read_header(socket, buffer, parser, AS_TUPLE);
            if (ec) {
                // One empty line before a request is ignored (a client may end a
                // body with an extra CRLF); the request is then read again. A
                // CR alone may be the first half of that line: what follows
                // it decides.
                if (!skipped_line && holds_lone_cr(buffer)) {
                    auto [read_error, got] = co_await socket.async_read_some(
                        buffer.prepare(beast::read_size(buffer, READ_SIZE)), AS_TUPLE);
                    if (read_error) {
                        co_return;
                    }
                    buffer.commit(got);
                    continue;
                }
                if (!skipped_line && skip_empty_line(buffer)) {
                    skipped_line = true;
                    continue;
                }
                if (is_http_error(ec) && ec != bhttp::error::end_of_stream &&
                    ec != bhttp::error::partial_message) {
                    co_await refuse_malformed(socket, ec, out);
                }
                co_return;
            }
            skipped_line = false;
            // A body framed by a transfer coding other than chunked, or any
            // transfer coding in HTTP/1.0, has no end this server can find: a
            // front that reads it another way would take the rest for a request.
            if (!framing_is_sound(parser)) {
                co_await write_response(socket, http::empty_response(400),
                                        http::HttpVersion::Http11, false, out);
                co_await close_unread(socket);
                co_return;
            }
            if (has_unknown_coding(parser)) {
                co_await write_response(socket, http::empty_response(501),
                                        http::HttpVersion::Http11, false, out);
                co_await close_unread(socket);
                co_return;
            }

            request = to_request(parser.get());
            keep_alive = keeps_alive(parser.get());
            // Most requests have no body: nothing to read, no coroutine to run.
            if (!parser.is_done()) {
                // A path that cannot be decoded is refused before the body is read
                // (and without a 100 Continue); the body then ends the connection.
                if (auto refusal = router.answer_before_body(request)) {
                    co_await write_response(socket, std::move(*refusal), request.version, false,
                                            out);
                    co_await close_unread(socket);
                    co_return;
                }
                request.body_reader = router.body_reader(request);
                outcome = co_await read_body(socket, buffer, parser, request);
            }
            if (!outcome.connection_usable) {
                co_return;
            }
        }

        // (No co_await inside a conditional expression: GCC 12 miscompiles it.)
        std::optional<http::Response> dispatched;
        bool input_ended = false;
        if (auto answer = router.answer_at_once(request)) {
            dispatched = std::move(answer);
        } else if (router.waits_long(request)) {
            auto watched = co_await dispatch_watched(router, request, socket, buffer);
            dispatched = std::move(watched.response);
            input_ended = watched.input_ended;
        } else {
            dispatched = co_await router.dispatch(request);
        }
        if (!dispatched) {
            co_return; // the caller left while the handler waited
        }
        auto response = std::move(*dispatched);
        if (response.upgrade && request.upgradable) {
            auto rest = buffer.cdata();
            response.upgrade->take_over(
                std::move(socket), std::string(static_cast<const char*>(rest.data()), rest.size()));
            co_return;
        }

        keep_alive = keep_alive && !outcome.body_unread && !input_ended;
        if (!co_await write_response(socket, std::move(response), request.version, keep_alive,
                                     out)) {
            co_return;
        }
        if (!keep_alive) {
            if (outcome.body_unread && !input_ended) {
                co_await close_unread(socket);
            } else {
                boost::system::error_code ignored;
                socket.shutdown(tcp::socket::shutdown_send, ignored);
            }
            co_return;
        }
    }
}

} // namespace relay::transport
