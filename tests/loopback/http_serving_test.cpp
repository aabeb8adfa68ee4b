// HTTP/1.1 serving of the real service in-process, checked byte for byte with a
// raw client.

#include "relay/transport/connection.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <utility>
#include <vector>

#include "support/raw_http.hpp"
#include "support/test_server.hpp"

namespace relay::testing {
namespace {

const std::string TRIGGER = "/v1/persona/" + std::string(43, 'A') + "/v/p/automation/trigger";

class HttpServing : public ::testing::Test {
protected:
    TestServer server_;
};

TEST_F(HttpServing, HealthAnswersExactly) {
    auto response = roundtrip(server_.port(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200U);
    EXPECT_EQ(response->header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response->header("content-length"), "2");
    EXPECT_EQ(response->body, "ok");
}

TEST_F(HttpServing, KeepAliveAndPipelining) {
    RawConnection connection(server_.port());
    // Three requests in one write: a GET, a HEAD whose answer must carry no
    // body bytes, and a 404. Each answer must come back in order.
    connection.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
                    "HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n"
                    "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n");
    auto first = connection.read_response();
    auto second = connection.read_response(/*head=*/true);
    auto third = connection.read_response();
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->body, "ok");
    EXPECT_EQ(second->status, 200U);
    EXPECT_EQ(second->header("content-length"), "2");
    EXPECT_EQ(third->status, 404U);
    EXPECT_EQ(third->header("content-length"), "0");
    EXPECT_FALSE(third->has_header("content-type"));

    connection.send("GET /health?probe=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    auto fourth = connection.read_response();
    ASSERT_TRUE(fourth);
    EXPECT_EQ(fourth->body, "ok");
}

TEST_F(HttpServing, BodyLimit) {
    const std::string limit_text = "Failed to buffer the request body: length limit exceeded";
    struct Case {
        std::string name;
        std::string request;
        unsigned status;
    };
    std::string exact(2'097'152, 'x');
    std::string chunked_over =
        "POST " + TRIGGER + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 3; ++i) {
        chunked_over += "100000\r\n" + std::string(0x100000, 'y') + "\r\n";
    }
    chunked_over += "0\r\n\r\n";
    const std::vector<Case> cases = {
        {"declared length over the limit",
         "POST " + TRIGGER + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2097153\r\n\r\n", 413},
        {"chunked body over the limit", chunked_over, 413},
        {"exactly the limit",
         "POST " + TRIGGER + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n" + exact,
         401}, // read whole, then refused for the missing token
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = roundtrip(server_.port(), c.request);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        if (c.status == 413) {
            EXPECT_EQ(response->body, limit_text);
            EXPECT_EQ(response->header("content-type"), "text/plain; charset=utf-8");
        }
    }
}

TEST_F(HttpServing, UnreadableBodyIsRefusedWithReason) {
    auto response =
        roundtrip(server_.port(), "POST " + TRIGGER +
                                      " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                      "zz\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400U);
    EXPECT_EQ(response->body.rfind("Failed to buffer the request body: ", 0), 0U) << response->body;
}

TEST_F(HttpServing, MalformedRequestEndsOnlyThatConnection) {
    RawConnection broken(server_.port());
    broken.send("NOT A REQUEST\r\n\r\n");
    auto answer = broken.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400U);
    EXPECT_TRUE(broken.closed_by_peer());

    auto healthy = roundtrip(server_.port(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(healthy);
    EXPECT_EQ(healthy->status, 200U);
}

// Requests whose end cannot be found the way a front would find it are
// refused, and whatever follows them is never read as a request.
TEST_F(HttpServing, UnsoundFramingIsRefusedAndEndsTheConnection) {
    const std::string smuggled = "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a coding other than chunked",
         "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled},
        {"chunked not last",
         "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + smuggled},
        {"any coding in HTTP/1.0",
         "GET /health HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
         "0\r\n\r\n" +
             smuggled},
    };
    for (const auto& [name, request] : cases) {
        SCOPED_TRACE(name);
        RawConnection connection(server_.port());
        connection.send(request);
        auto answer = connection.read_response();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 400U);
        EXPECT_TRUE(connection.closed_by_peer()) << "one answer, then the end";
    }
}

// A chunked body that also carries a coding this server cannot undo is not
// handed on still encoded: 501, and the rest is drained before the end.
TEST_F(HttpServing, UnknownTransferCodingIsNotImplemented) {
    RawConnection connection(server_.port());
    connection.send("POST " + TRIGGER +
                    " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\r\n"
                    "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    auto answer = connection.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 501U);
    EXPECT_TRUE(connection.closed_by_peer());
}

// Heads the parser refuses are answered, and the input that follows is read
// and dropped before the close: closing with unread input would send a reset
// that can erase the answer before the client reads it.
TEST_F(HttpServing, RefusedHeadsDrainBeforeTheClose) {
    const std::string more(256 * 1024, 'z');
    const std::vector<std::pair<std::string, unsigned>> cases = {
        {"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n" + more, 400},
        {"GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20'000, 'b') + more, 431},
    };
    for (const auto& [request, status] : cases) {
        SCOPED_TRACE(status);
        RawConnection connection(server_.port());
        connection.send(request);
        auto answer = connection.read_response();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, status);
        ::shutdown(connection.fd(), SHUT_WR);
        EXPECT_TRUE(connection.closed_by_peer()) << "an orderly end, not a reset";
    }
}

// An answer decided without waiting reaches a caller that half-closed right
// after its request, and the connection then ends. The half-close races the
// answer, so it is tried often.
TEST_F(HttpServing, AnswersReachACallerThatHalfClosed) {
    const std::string body = R"({"hook":"h"})";
    const std::vector<std::pair<std::string, unsigned>> cases = {
        {"POST " + TRIGGER + " HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n" + body, 401},
        {"POST " + TRIGGER +
             " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\r\nContent-Length: 12\r\n\r\n" + body,
         503},
        {"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", 200},
    };
    for (int round = 0; round < 40; ++round) {
        for (const auto& [request, status] : cases) {
            SCOPED_TRACE(std::to_string(status) + " in round " + std::to_string(round));
            RawConnection connection(server_.port());
            connection.send(request);
            ::shutdown(connection.fd(), SHUT_WR);
            auto answer = connection.read_response();
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, status);
            EXPECT_TRUE(connection.closed_by_peer());
        }
    }
}

TEST_F(HttpServing, OneEmptyLineBeforeARequestIsIgnored) {
    RawConnection connection(server_.port());
    // A chunked body ended with an extra CRLF, then the next request; and an
    // empty line sent on its own before a request.
    connection.send("POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "2\r\nhi\r\n0\r\n\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    auto refused = connection.read_response();
    auto health = connection.read_response();
    ASSERT_TRUE(refused && health);
    EXPECT_EQ(refused->status, 405U);
    EXPECT_EQ(health->body, "ok");
    connection.send("\r\n");
    connection.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    auto again = connection.read_response();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "ok");
}

// The empty line before a request is ignored however it is split: a CR the
// server has read on its own is the first half of that line, not a request.
TEST_F(HttpServing, EmptyLineSplitAcrossReadsIsIgnored) {
    const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    for (const bool after_a_request : {false, true}) {
        SCOPED_TRACE(after_a_request ? "after a request" : "at the start of the connection");
        RawConnection connection(server_.port());
        if (after_a_request) {
            connection.send(health);
            auto first = connection.read_response();
            ASSERT_TRUE(first);
            EXPECT_EQ(first->body, "ok");
        }
        connection.send("\r");
        ASSERT_TRUE(connection.wait_until_read());
        connection.send("\n" + health);
        auto answer = connection.read_response();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200U);
        EXPECT_EQ(answer->body, "ok");
        // The connection goes on.
        connection.send(health);
        auto next = connection.read_response();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body, "ok");
    }
}

// A close in any Connection line, or beside a keep-alive, ends the connection
// after the answer: the answer says so and a pipelined request is not served.
// Heads with a Content-Length go through Beast's parser, the others through
// the reader of common heads; both must see it.
TEST_F(HttpServing, CloseInAnyConnectionLineEndsTheConnection) {
    struct Case {
        std::string name;
        std::string head; // the request line and the Connection lines
        std::string connection_answered;
    };
    const std::vector<Case> cases = {
        {"keep-alive, then close",
         "GET /health HTTP/1.1\r\nConnection: keep-alive\r\nConnection: close\r\n", "close"},
        {"upgrade, then close",
         "GET /health HTTP/1.1\r\nConnection: upgrade\r\nConnection: Close\r\n", "close"},
        {"HTTP/1.0 keep-alive with close",
         "GET /health HTTP/1.0\r\nConnection: keep-alive, close\r\n", ""},
        {"HTTP/1.0 keep-alive, then close",
         "GET /health HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n", ""},
    };
    const std::string next = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    for (const auto& c : cases) {
        for (const std::string framing : {"", "Content-Length: 0\r\n"}) {
            SCOPED_TRACE(c.name + (framing.empty() ? "" : ", with a Content-Length"));
            RawConnection connection(server_.port());
            connection.send(c.head + "Host: x\r\n" + framing + "\r\n" + next);
            auto answer = connection.read_response();
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, 200U);
            EXPECT_EQ(answer->header("connection"), c.connection_answered);
            EXPECT_TRUE(connection.closed_by_peer()) << "the pipelined request was served";
        }
    }
}

// A path that cannot be decoded is answered before the body is read: no 100
// Continue, no wait for bytes that never come.
TEST_F(HttpServing, UndecodablePathIsRefusedBeforeTheBody) {
    const std::string path = "/v1/persona/" + std::string(43, 'A') + "/%FF/p/automation/trigger";
    for (const std::string expect : {"Expect: 100-continue\r\n", ""}) {
        SCOPED_TRACE(expect);
        RawConnection connection(server_.port());
        connection.send("POST " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\r\n" +
                        expect + "Content-Length: 100\r\n\r\n");
        auto answer = connection.read_response();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 400U);
        EXPECT_EQ(answer->body, "Invalid URL: Invalid UTF-8 in `vault`");
    }
}

// The error code of the GOAWAY the relay sends, or none if the connection
// ends (or stays quiet) without one.
std::optional<std::uint32_t> goaway_code(RawConnection& connection) {
    std::string in;
    char chunk[65536];
    for (;;) {
        while (in.size() >= 9) {
            std::size_t length = (static_cast<std::uint8_t>(in[0]) << 16) |
                                 (static_cast<std::uint8_t>(in[1]) << 8) |
                                 static_cast<std::uint8_t>(in[2]);
            if (in.size() < 9 + length) {
                break;
            }
            if (in[3] == 7 && length >= 8) {
                std::uint32_t code = 0;
                for (int i = 0; i < 4; ++i) {
                    code = (code << 8) | static_cast<std::uint8_t>(in[9 + 4 + i]);
                }
                return code;
            }
            in.erase(0, 9 + length);
        }
        auto n = ::recv(connection.fd(), chunk, sizeof chunk, 0);
        if (n <= 0) {
            return std::nullopt;
        }
        in.append(chunk, static_cast<std::size_t>(n));
    }
}

// Floods of frames that cost the relay work without moving a request on end
// that connection with GOAWAY ENHANCE_YOUR_CALM; other connections are served.
TEST_F(HttpServing, Http2FloodsAreCalmedDown) {
    const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0, "");
    // GET /health: :method GET, :scheme http from the static table, :path
    // and :authority as literals with indexed names.
    const std::string get = "\x82\x86\x04\x07/health\x01\x01x";
    std::string rapid_reset;
    std::string pings;
    std::string settings;
    std::string continuations = h2_frame(1, 0, 1, get);
    for (std::uint32_t i = 0; i < 2000; ++i) {
        rapid_reset += h2_frame(1, 0x4, 2 * i + 1, get);
        rapid_reset += h2_frame(3, 0, 2 * i + 1, std::string("\0\0\0\x08", 4));
        pings += h2_frame(6, 0, 0, std::string(8, 'p'));
        settings += h2_frame(4, 0, 0, "");
    }
    for (int i = 0; i < 100; ++i) {
        continuations += h2_frame(9, 0, 1, "");
    }
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"rapid reset", rapid_reset},
        {"PING flood", pings},
        {"SETTINGS flood", settings},
        {"CONTINUATION flood", continuations},
    };
    constexpr std::uint32_t ENHANCE_YOUR_CALM = 0xB;
    for (const auto& [name, flood] : cases) {
        SCOPED_TRACE(name);
        RawConnection attacker(server_.port());
        attacker.send(preface + flood);
        EXPECT_EQ(goaway_code(attacker), std::optional<std::uint32_t>(ENHANCE_YOUR_CALM));
        auto healthy = roundtrip(server_.port(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(healthy);
        EXPECT_EQ(healthy->body, "ok");
    }
}

} // namespace
} // namespace relay::testing

namespace relay::transport {
namespace {

TEST(ProtocolDetection, PrefaceDecides) {
    const std::string preface(H2_PREFACE);
    const std::vector<std::pair<std::string, Protocol>> cases = {
        {"", Protocol::Undecided},
        {"PRI * HTTP/2.0\r\n", Protocol::Undecided},
        {preface, Protocol::Http2},
        {preface + "\x00\x00\x12\x04", Protocol::Http2},
        {"GET / HTTP/1.1\r\n", Protocol::Http1},
        {"PRI * HTTP/1.1\r\n", Protocol::Http1},
        {"P", Protocol::Undecided},
        {"X", Protocol::Http1},
    };
    for (const auto& [bytes, expected] : cases) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(detect_protocol(bytes), expected);
    }
}

} // namespace
} // namespace relay::transport
