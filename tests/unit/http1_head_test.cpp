#include "relay/transport/http1_head.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/beast_head.hpp"

namespace {

using relay::COMMON_HEAD_LIMIT;
using relay::transport::read_common_head;

// Whatever the common reader takes, Beast's parser reads the same way: the
// same request, the same keep-alive, the same length, and no body.
void expect_agrees(std::string_view input) {
    auto disagreement = relay::test::head_disagreement(input);
    EXPECT_FALSE(disagreement) << *disagreement << " in "
                               << ::testing::PrintToString(std::string(input));
}

const char* const HEALTH = "GET /health HTTP/1.1\r\nHost: relay\r\n\r\n";
const char* const HANDSHAKE = "GET /v1/rpc/room-1/a HTTP/1.1\r\n"
                              "Host: relay.example\r\n"
                              "Upgrade: websocket\r\n"
                              "Connection: keep-alive, Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n"
                              "\r\n";

TEST(Http1Head, TakesTheCommonHeadsAsBeastReadsThem) {
    const std::string heads[] = {
        HEALTH,
        HANDSHAKE,
        "HEAD /health HTTP/1.0\r\n\r\n",
        "GET /health HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
        "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n",
        "GET /health HTTP/1.1\r\nconnection: CLOSE , x\r\nConnection: keep-alive\r\n\r\n",
        "GET /health HTTP/1.1\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
        "DELETE /a?b=c&d=%20#f HTTP/1.1\r\nX-Empty:\r\nX-Blank: \t \r\n\r\n",
        "GET * HTTP/1.1\r\nX:  inner  spaces\tand tab \t\r\n\r\n",
        "M~!#$%&'*+-.^_`| http://host/abs HTTP/1.1\r\nA-b.C_d!: v\r\n\r\n",
        "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\na: 3\r\nC: 4\r\nb: 5\r\n\r\n",
        "GET /health HTTP/1.1\r\nAuthorization: Bearer abc.def\r\nHost: h\r\n\r\nGET /next",
    };
    for (const auto& head : heads) {
        ASSERT_TRUE(read_common_head(head)) << head;
        expect_agrees(head);
    }
    auto health = read_common_head(HEALTH);
    EXPECT_EQ(health->request.headers[0].name, "host");
    EXPECT_TRUE(health->keep_alive);
    auto next = read_common_head(heads[std::size(heads) - 1]);
    EXPECT_EQ(next->length, heads[std::size(heads) - 1].size() - std::string("GET /next").size());
}

// The Connection lines of a head are one list: a close in any of them ends
// the connection, whatever else they say, and HTTP/1.0 persists only when a
// line asks for it.
TEST(Http1Head, CloseInAnyConnectionLineEndsTheConnection) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"GET /health HTTP/1.1\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", false},
        {"GET /health HTTP/1.1\r\nConnection: upgrade\r\nHost: h\r\nconnection: CLOSE\r\n\r\n",
         false},
        {"GET /health HTTP/1.1\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n", false},
        {"GET /health HTTP/1.1\r\nConnection: keep-alive\r\nConnection: upgrade\r\n\r\n", true},
        {"GET /health HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", false},
        {"GET /health HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", false},
        {"GET /health HTTP/1.0\r\nConnection: upgrade\r\nConnection: Keep-Alive\r\n\r\n", true},
        {"GET /health HTTP/1.0\r\nConnection: upgrade\r\n\r\n", false},
    };
    for (const auto& [head, keep_alive] : cases) {
        SCOPED_TRACE(head);
        auto common = read_common_head(head);
        ASSERT_TRUE(common);
        EXPECT_EQ(common->keep_alive, keep_alive);
        expect_agrees(head);
    }
}

// Everything else is left to Beast's parser: incomplete heads, bodies, the
// headers that frame them, lists Beast checks, and any unusual byte or form.
TEST(Http1Head, LeavesEveryOtherHeadToBeast) {
    const std::string heads[] = {
        "",
        "GET /health HTTP/1.1\r\nHost: relay\r\n",
        "GET /health HTTP/1.1\r\nHost: relay\r\n\r",
        "POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
        "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
        "GET /x HTTP/1.1\r\nProxy-Connection: close\r\n\r\n",
        "GET /x HTTP/1.1\r\nConnection: close;x\r\n\r\n",
        "GET /x HTTP/1.1\r\nConnection: a,,b\r\n\r\n",
        "GET /x HTTP/1.1\r\nConnection:\r\n\r\n",
        "\r\nGET /x HTTP/1.1\r\n\r\n",
        "GET  /x HTTP/1.1\r\n\r\n",
        "GET /x HTTP/1.1 \r\n\r\n",
        "GET /x HTTP/2.0\r\n\r\n",
        "GET /x HTTP/1.2\r\n\r\n",
        "GET /x http/1.1\r\n\r\n",
        "GET /x HTTP/1.1\n\n",
        "GET /x HTTP/1.1\r\nA: b\n\r\n",
        "GET /x HTTP/1.1\r\nA: b\r\n c\r\n\r\n",
        "GET /x HTTP/1.1\r\nA : b\r\n\r\n",
        "GET /x HTTP/1.1\r\n: b\r\n\r\n",
        "GET /x HTTP/1.1\r\nA: caf\xc3\xa9\r\n\r\n",
        "GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n",
        "GET /x HTTP/1.1\r\nA: b\x7f\r\n\r\n",
        "GET /x HTTP/1.1\r\nA: b\x01\r\n\r\n",
        "G(T /x HTTP/1.1\r\n\r\n",
        "GET /x HTTP/1.1\r\nA: " + std::string(COMMON_HEAD_LIMIT, 'v') + "\r\n\r\n",
    };
    for (const auto& head : heads) {
        EXPECT_FALSE(read_common_head(head)) << ::testing::PrintToString(head);
    }
}

// Random edits of common heads (bytes replaced, inserted and deleted, with a
// bias to the bytes that matter to the grammar): whatever the reader still
// takes, Beast reads the same way. The fuzz target does this at length.
TEST(Http1Head, AgreesWithBeastOnEditedHeads) {
    const std::string seeds[] = {HEALTH, HANDSHAKE,
                                 "GET /x HTTP/1.0\r\nConnection: keep-alive\r\nA:\tb \r\n\r\n"};
    const std::string alphabet = std::string("\r\n \t:,;/\x7f\x80\x00", 12) + "Aa0-" + "HTTP/1.1";
    std::mt19937 random(20261217);
    int taken = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string head = seeds[round % std::size(seeds)];
        for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
            auto at = random() % head.size();
            auto c = alphabet[random() % alphabet.size()];
            switch (random() % 3) {
            case 0:
                head[at] = c;
                break;
            case 1:
                head.insert(head.begin() + static_cast<long>(at), c);
                break;
            default:
                head.erase(at, 1);
            }
        }
        taken += read_common_head(head) ? 1 : 0;
        expect_agrees(head);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
    // The edits must leave enough heads taken for the comparison to mean something.
    EXPECT_GT(taken, 2000);
}

} // namespace
