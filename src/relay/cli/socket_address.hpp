#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace relay::cli {

struct SocketAddress {
    enum class Family { V4, V6 };
    Family family;
    std::array<std::uint8_t, 16> address{}; // network byte order; V4 uses the first 4 bytes
    std::uint32_t scope_id = 0;             // V6 only
    std::uint16_t port = 0;
};

// Numeric forms only: "a.b.c.d:port" or "[v6]:port" / "[v6%scope]:port". Host names are
// never resolved, so "localhost:8787" is rejected.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

} // namespace relay::cli
