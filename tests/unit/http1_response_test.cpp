#include "relay/transport/http1_response.hpp"

#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include <sstream>

namespace {

using relay::http::HttpVersion;
using relay::http::Response;
using relay::transport::format_response_head;
using relay::transport::to_beast_response;

std::string beast_bytes(const Response& response, HttpVersion version, bool keep_alive) {
    std::ostringstream out;
    out << to_beast_response(response, version, keep_alive);
    return out.str();
}

Response make(unsigned status, std::vector<relay::http::Header> headers, std::string body,
              std::optional<std::size_t> head_length = std::nullopt) {
    Response response;
    response.status = status;
    response.headers = std::move(headers);
    response.body = std::move(body);
    response.head_content_length = head_length;
    return response;
}

// The hand-written heads, followed by the body, are byte for byte what
// Beast's serializer writes, across statuses, header lists, bodies, HEAD
// lengths, versions and keep-alive.
TEST(Http1Response, WritesWhatTheSerializerWrites) {
    const Response responses[] = {
        make(200, {{"content-type", "text/plain; charset=utf-8"}}, "ok"),
        make(200, {{"content-type", "application/json"}}, "{\"ok\":true}"),
        make(200, {{"content-type", "text/plain; charset=utf-8"}}, "", 2), // HEAD
        make(400, {}, ""),
        make(404, {}, ""),
        make(405, {{"allow", "GET, HEAD"}, {"content-type", "text/plain"}}, "nope"),
        make(413, {{"content-type", "text/plain; charset=utf-8"}}, "too large"),
        make(503, {}, ""),
        make(504, {{"content-type", "application/json"}}, std::string(70000, 'x')),
        make(299, {{"x-a", "1"}, {"x-a", "2"}}, "unknown status"),
        make(500, {{"x-empty", ""}}, "\r\n\r\n"),
    };
    for (const auto& response : responses) {
        for (HttpVersion version : {HttpVersion::Http10, HttpVersion::Http11}) {
            for (bool keep_alive : {false, true}) {
                SCOPED_TRACE(std::to_string(response.status) + " HTTP/" +
                             std::to_string(relay::http::version_number(version)) +
                             (keep_alive ? " keep-alive" : " close"));
                std::string out = "leftover";
                ASSERT_TRUE(format_response_head(response, version, keep_alive, out));
                EXPECT_EQ(out + response.body, beast_bytes(response, version, keep_alive));
            }
        }
    }
}

// Answers whose framing the handler shapes itself, or that carry no body by
// rule, are left to the serializer.
TEST(Http1Response, LeavesSpecialAnswersToTheSerializer) {
    const Response responses[] = {
        make(101, {}, ""),
        make(204, {}, ""),
        make(304, {}, ""),
        make(200, {{"Connection", "close"}}, "x"),
        make(200, {{"content-length", "1"}}, "x"),
        make(200, {{"transfer-encoding", "chunked"}}, "x"),
    };
    for (const auto& response : responses) {
        SCOPED_TRACE(response.status);
        std::string out = "untouched";
        EXPECT_FALSE(format_response_head(response, HttpVersion::Http11, true, out));
        EXPECT_EQ(out, "untouched");
    }
}

} // namespace
