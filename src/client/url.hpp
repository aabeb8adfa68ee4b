#pragma once

// Where a deployment is reached: the base URL an operator gives
// ("https://relay.example.org", "http://127.0.0.1:8787", optionally with a
// path prefix) and the address the TCP connection goes to. Pure parsing, no I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace relay::client {

struct BaseUrl {
    bool tls = false; // https
    std::string host; // as written, IPv6 without brackets
    std::uint16_t port = 0;
    std::string prefix; // "" or "/path" without a trailing slash

    // host[:port] for the Host header and :authority; the port only when it is
    // not the scheme's default.
    std::string authority() const;
    // scheme://authority, for messages.
    std::string origin() const;
    // The prefix followed by `path` (which starts with a slash).
    std::string path(std::string_view path) const;
    // Whether the host is a numeric address (no SNI, IP certificate check).
    bool host_is_address() const;
};

// Throws std::invalid_argument with a message naming what is wrong.
BaseUrl parse_base_url(std::string_view text);

struct HostPort {
    std::string host; // IPv6 without brackets
    std::uint16_t port = 0;
};

// "HOST:PORT" or "[IPV6]:PORT". Throws std::invalid_argument.
HostPort parse_host_port(std::string_view text);

} // namespace relay::client
