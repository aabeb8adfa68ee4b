#include "relay/cli/socket_address.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <limits>
#include <string>

namespace relay::cli {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Decimal digits only, at least one, leading zeros allowed, value at most `max`.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t max) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > max) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(value);
}

// inet_pton takes a C string: an embedded NUL would silently cut the text short.
bool to_binary(int family, std::string_view text, void* out) {
    if (text.find('\0') != std::string_view::npos) {
        return false;
    }
    const std::string owned(text);
    return inet_pton(family, owned.c_str(), out) == 1;
}

// Checked here as well as by inet_pton so that refusing leading zeros ("01") does not
// depend on the C library.
bool is_canonical_dotted_quad(std::string_view text) {
    std::size_t parts = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part = text.substr(start, dot - start);
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), is_digit) ||
            (part.size() > 1 && part.front() == '0')) {
            return false;
        }
        ++parts;
        if (dot == std::string_view::npos) {
            return parts == 4;
        }
        start = dot + 1;
    }
}

std::optional<SocketAddress> parse_v4(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view host = text.substr(0, colon);
    const auto port = parse_decimal(text.substr(colon + 1), 65535);
    SocketAddress result{SocketAddress::Family::V4};
    if (!port || !is_canonical_dotted_quad(host) ||
        !to_binary(AF_INET, host, result.address.data())) {
        return std::nullopt;
    }
    result.port = static_cast<std::uint16_t>(*port);
    return result;
}

std::optional<SocketAddress> parse_v6(std::string_view text) {
    // text starts with '['.
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
        return std::nullopt;
    }
    std::string_view host = text.substr(1, close - 1);
    const auto port = parse_decimal(text.substr(close + 2), 65535);
    if (!port) {
        return std::nullopt;
    }
    SocketAddress result{SocketAddress::Family::V6};
    if (const std::size_t percent = host.find('%'); percent != std::string_view::npos) {
        const auto scope =
            parse_decimal(host.substr(percent + 1), std::numeric_limits<std::uint32_t>::max());
        if (!scope) {
            return std::nullopt;
        }
        result.scope_id = *scope;
        host = host.substr(0, percent);
    }
    if (!to_binary(AF_INET6, host, result.address.data())) {
        return std::nullopt;
    }
    result.port = static_cast<std::uint16_t>(*port);
    return result;
}

} // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        return parse_v6(text);
    }
    return parse_v4(text);
}

} // namespace relay::cli
