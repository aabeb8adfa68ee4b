#include "relay/cli/socket_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace relay::cli {
namespace {

using Family = SocketAddress::Family;
using Bytes = std::vector<std::uint8_t>;

struct ValidCase {
    std::string text;
    Family family;
    Bytes address; // leading bytes; the rest must be zero
    std::uint32_t scope_id;
    std::uint16_t port;
};

TEST(SocketAddress, AcceptsNumericForms) {
    const Bytes loopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const Bytes link_local = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const Bytes doc = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::vector<ValidCase> cases = {
        {"127.0.0.1:8787", Family::V4, {127, 0, 0, 1}, 0, 8787},
        {"0.0.0.0:0", Family::V4, {}, 0, 0},
        {"255.255.255.255:65535", Family::V4, {255, 255, 255, 255}, 0, 65535},
        {"10.0.0.2:00080", Family::V4, {10, 0, 0, 2}, 0, 80},
        {"[::1]:8787", Family::V6, loopback6, 0, 8787},
        {"[::]:0", Family::V6, {}, 0, 0},
        {"[::1]:65535", Family::V6, loopback6, 0, 65535},
        {"[2001:db8:0:0:0:0:0:1]:443", Family::V6, doc, 0, 443},
        {"[2001:DB8::1]:443", Family::V6, doc, 0, 443},
        {"[::ffff:192.0.2.1]:80",
         Family::V6,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1},
         0,
         80},
        {"[fe80::1%2]:443", Family::V6, link_local, 2, 443},
        {"[fe80::1%0]:443", Family::V6, link_local, 0, 443},
        {"[fe80::1%0004294967295]:1", Family::V6, link_local, 4294967295U, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_socket_address(c.text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->family, c.family);
        Bytes expected = c.address;
        expected.resize(16);
        EXPECT_EQ(Bytes(parsed->address.begin(), parsed->address.end()), expected);
        EXPECT_EQ(parsed->scope_id, c.scope_id);
        EXPECT_EQ(parsed->port, c.port);
    }
}

TEST(SocketAddress, RejectsEverythingElse) {
    using namespace std::string_literals;
    const std::vector<std::string> cases = {
        // Missing parts.
        "", ":80", "127.0.0.1", "127.0.0.1:", "[::1]", "[::1]:", "[]:80",
        // Port bounds and syntax.
        "127.0.0.1:65536", "127.0.0.1:99999999999999999999", "127.0.0.1:-1", "127.0.0.1:+1",
        "127.0.0.1: 80", "127.0.0.1:0x50", "127.0.0.1:\xef\xbc\x98\xef\xbc\x90", "[::1]:65536",
        // Dotted quads: exactly four decimal parts, no leading zeros, no shorthand.
        "127.0.0.01:80", "01.2.3.4:80", "00.0.0.0:80", "256.0.0.1:80", "1.2.3:80", "1.2.3.4.5:80",
        "127.1:80", "0x7f.0.0.1:80", "1..2.3:80", "1.2.3.4.:80",
        // Host names are never resolved.
        "localhost:8787", "example.com:80", "[localhost]:80",
        // IPv6 needs its brackets, and they must be the only ones.
        "::1:8787", "::1]:80", "[::1:80", "[::1]8787", "[[::1]]:80", "[1.2.3.4]:80", "[:::1]:80",
        "[1:2:3:4:5:6:7:8:9]:80",
        // Scopes are numeric u32s.
        "[fe80::1%]:80", "[fe80::1%eth0]:80", "[fe80::1%4294967296]:80", "[fe80::1%-1]:80",
        "[fe80::1%1%2]:80", "[fe80::1]%1:80", "[%1]:80",
        // Trailing and leading garbage.
        " 127.0.0.1:80", "127.0.0.1:80 ", "127.0.0.1:80x", "127.0.0.1:80:1", "[::1]:80]",
        "[::1]:80:1", "x[::1]:80",
        // An embedded NUL must not cut the text short before inet_pton sees it.
        "1.2.3.4\0:80"s, "[::1\0]:80"s, "[::1\0junk]:80"s};
    for (const auto& text : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_FALSE(parse_socket_address(text).has_value());
    }
}

} // namespace
} // namespace relay::cli
