/*
 * Makes a single request over its own connection: connect, build the message, then write and read
 * at the same time. The write runs as a detached coroutine while the calling coroutine reads, and
 * the two share only the stream and the message. Failures come back as fields of the response: a
 * failed connect sets `failure`, a failed read sets just `error` and `timed_out`.
 */
#include "client/http1_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace relay::client {

namespace {

// Trigger answers are whatever the rpc client wrote, up to a message's size.
constexpr std::uint64_t ANSWER_LIMIT = 2 * 33'554'432;

using Request = http::request<http::string_body>;

// A refusal may close the connection before the body is sent: the answer,
// read meanwhile, is what counts, so the write's own result is not.
asio::awaitable<void> write_request(std::shared_ptr<Stream> stream,
                                    std::shared_ptr<Request> message) {
    // AS_TUPLE turns a write error into a discarded return value instead of an exception.
    co_await http::async_write(*stream, *message, AS_TUPLE);
}

} // namespace

asio::awaitable<HttpResponse> http1_request(const Connector& connector, HttpRequest request,
                                            Clock::duration limit) {
    HttpResponse response;
    std::vector<std::string> alpn{"http/1.1"};
    auto connected = co_await connector.connect(alpn, limit);
    if (!connected.stream) {
        response.timed_out = connected.failure == ConnectFailure::Timeout;
        response.failure = connected.failure;
        response.error = connected.error;
        co_return response;
    }
    // Shared with the writer, which may still be sending when the answer is in.
    std::shared_ptr<Stream> stream(connected.stream.release());
    auto message = std::make_shared<Request>(http::string_to_verb(request.method),
                                             connector.url().path(request.path), 11);
    message->set(http::field::host, connector.url().authority());
    // set() replaces, so of two headers with the same name the last wins, and a caller's "host"
    // overrides the one above.
    for (const auto& [name, value] : request.headers) {
        message->set(name, value);
    }
    message->body() = std::move(request.body);
    // Derives the length from the body, so the body must be in place first.
    message->prepare_payload();
    if (request.method == "GET" || request.method == "HEAD") {
        message->erase(http::field::content_length);
    }
    message->keep_alive(false);

    // Starts the limit anew after connecting; it now covers writing and reading together.
    stream->expire_after(limit);
    asio::co_spawn(co_await asio::this_coro::executor, write_request(stream, message),
                   asio::detached);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(ANSWER_LIMIT);
    // A HEAD answer may announce a Content-Length yet carry no body; without skip the read would
    // wait for those bytes.
    if (request.method == "HEAD") {
        parser.skip(true);
    }
    auto [ec, n] = co_await http::async_read(*stream, buffer, parser, AS_TUPLE);
    response.timed_out = stream->timed_out();
    stream->expire_never();
    stream->close();
    if (ec) {
        response.error = response.timed_out ? "no answer in time" : ec.message();
        co_return response;
    }
    auto& answer = parser.get();
    // Means complete, not successful: a 500 also gets here.
    response.ok = true;
    response.status = answer.result_int();
    response.content_type = std::string(answer[http::field::content_type]);
    response.body = std::move(answer.body());
    co_return response;
}

} // namespace relay::client
