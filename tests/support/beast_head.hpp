#pragma once

// Holds the common request-head reader to Beast's parser: what the reader
// takes, Beast's parser must read as the same request. Shared by the unit
// test and the fuzz target.

#include "relay/transport/http1_head.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <cctype>
#include <optional>
#include <string>
#include <string_view>

namespace relay::test {

// Whether the connection persists after the answer to `message`
// (RFC 9112, 9.3 and 9.6). Its Connection lines are one field (RFC 9110,
// 5.3): a close in any of them ends the connection, and HTTP/1.0 persists
// only with a keep-alive and no close. Beast's message::keep_alive() reads
// only the first line, so it cannot be the reference here.
template <class Message> bool keeps_alive(const Message& message) {
    namespace bhttp = boost::beast::http;
    bool close = false;
    bool keep_alive = false;
    for (const auto& field : message) {
        if (field.name() == bhttp::field::connection) {
            bhttp::token_list tokens(field.value());
            close = close || tokens.exists("close");
            keep_alive = keep_alive || tokens.exists("keep-alive");
        }
    }
    return !close && (message.version() >= 11 || keep_alive);
}

// Why the reader and Beast's parser disagree on `input`, or none when they
// agree (or the reader leaves the head alone).
inline std::optional<std::string> head_disagreement(std::string_view input) {
    auto common = transport::read_common_head(input);
    if (!common) {
        return std::nullopt;
    }
    namespace bhttp = boost::beast::http;
    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(16384);
    parser.eager(false);
    boost::system::error_code ec;
    auto used = parser.put(boost::asio::buffer(input.data(), input.size()), ec);
    if (ec || !parser.is_header_done()) {
        return "taken by the reader, refused by Beast: " + ec.message();
    }
    const auto& message = parser.get();
    const auto& request = common->request;
    if (request.method != message.method_string()) {
        return "method " + request.method;
    }
    if (request.target != message.target()) {
        return "target " + request.target;
    }
    if (http::version_number(request.version) != message.version() ||
        request.upgradable != (message.version() == 11)) {
        return "version";
    }
    if (common->keep_alive != keeps_alive(message)) {
        return "keep-alive";
    }
    if (common->length != used) {
        return "length " + std::to_string(common->length) + " against " + std::to_string(used);
    }
    std::size_t i = 0;
    for (const auto& field : message) {
        if (i == request.headers.size()) {
            return "Beast has more headers";
        }
        std::string name(field.name_string());
        for (auto& c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        const auto& header = request.headers[i++];
        if (header.name != name || header.value != field.value()) {
            return "header " + header.name + ": " + header.value;
        }
    }
    if (i != request.headers.size()) {
        return "the reader has more headers";
    }
    return std::nullopt;
}

} // namespace relay::test
