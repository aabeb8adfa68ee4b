#include "relay/transport/http1_response.hpp"

#include "relay/runtime/asio_aliases.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include <charconv>

namespace relay::transport {

bhttp::response<bhttp::string_body> to_beast_response(http::Response response,
                                                      http::HttpVersion version, bool keep_alive) {
    bhttp::response<bhttp::string_body> message;
    message.version(version == http::HttpVersion::Http10 ? 10 : 11);
    message.result(response.status);
    for (auto& header : response.headers) {
        message.insert(header.name, header.value);
    }
    message.body() = std::move(response.body);
    if (response.head_content_length) {
        message.content_length(*response.head_content_length);
    } else {
        message.prepare_payload();
    }
    message.keep_alive(keep_alive);
    return message;
}

namespace {

void append_number(std::string& out, std::size_t value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

} // namespace

bool format_response_head(const http::Response& response, http::HttpVersion version,
                          bool keep_alive, std::string& out) {
    auto status = response.status;
    if (status < 200 || status == 204 || status == 304 || status > 999) {
        return false;
    }
    for (const auto& header : response.headers) {
        if (boost::beast::iequals(header.name, "content-length") ||
            boost::beast::iequals(header.name, "transfer-encoding") ||
            boost::beast::iequals(header.name, "connection")) {
            return false;
        }
    }
    const bool http10 = version == http::HttpVersion::Http10;
    out.clear();
    out.append(http10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    append_number(out, status);
    out.push_back(' ');
    auto reason = bhttp::obsolete_reason(bhttp::int_to_status(status));
    out.append(reason.data(), reason.size());
    out.append("\r\n");
    for (const auto& header : response.headers) {
        out.append(header.name).append(": ").append(header.value).append("\r\n");
    }
    out.append("Content-Length: ");
    append_number(out, response.head_content_length.value_or(response.body.size()));
    out.append("\r\n");
    if (!http10 && !keep_alive) {
        out.append("Connection: close\r\n");
    } else if (http10 && keep_alive) {
        out.append("Connection: keep-alive\r\n");
    }
    out.append("\r\n");
    return true;
}

} // namespace relay::transport
