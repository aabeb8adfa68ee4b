#include "relay/transport/http1_request.hpp"

#include "relay/limits.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <array>
#include <string>
#include <string_view>

namespace relay::transport {

namespace {

constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";

bool expects_continue(const Parser::value_type& message) {
    auto expect = message[bhttp::field::expect];
    return message.version() == 11 && beast::iequals(expect, "100-continue");
}

} // namespace

bool is_http_error(const boost::system::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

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

bool framing_is_sound(const Parser& parser) {
    const auto& message = parser.get();
    if (message.find(bhttp::field::transfer_encoding) == message.end()) {
        return true;
    }
    return message.version() >= 11 && parser.chunked();
}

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

} // namespace relay::transport
