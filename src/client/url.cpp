/*
 * Turns the text of a URL or HOST:PORT into checked parts and puts those parts back together for
 * requests and messages. Both parsers pass through split_authority(), check_host() and
 * parse_port(), which throw std::invalid_argument quoting the whole input. Hosts are stored
 * without IPv6 brackets, so authority() has to add them again. The port travels as a view into the
 * caller's text until it is converted.
 */
#include "client/url.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

namespace relay::client {

namespace {

std::uint16_t parse_port(std::string_view text, std::string_view whole) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that does not fit, so the end must be compared too:
    // "80a" parses as 80 but ends early. Signs are refused for an unsigned value, and 0 and 65536
    // fall outside the range.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value == 0 ||
        value > 65535) {
        throw std::invalid_argument("bad port in '" + std::string(whole) + "'");
    }
    return static_cast<std::uint16_t>(value);
}

// Splits "host[:port]" or "[v6][:port]"; the port is empty when absent.
std::pair<std::string, std::string_view> split_authority(std::string_view authority,
                                                         std::string_view whole) {
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) {
            throw std::invalid_argument("unclosed '[' in '" + std::string(whole) + "'");
        }
        // For "[::1]:8787" the bracket closes at index 4, so the host is the 3 characters "::1"
        // and the rest is ":8787".
        std::string host(authority.substr(1, close - 1));
        auto rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') {
            throw std::invalid_argument("unexpected text after ']' in '" + std::string(whole) +
                                        "'");
        }
        // "[::1]" and "[::1]:" both yield an empty port; the callers decide what that means.
        return {host, rest.empty() ? rest : rest.substr(1)};
    }
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) {
        return {std::string(authority), {}};
    }
    // First and last colon differ when there are several. Without brackets, "::1:80" could not be
    // split reliably.
    if (authority.find(':') != colon) {
        throw std::invalid_argument("an IPv6 address needs brackets in '" + std::string(whole) +
                                    "'");
    }
    return {std::string(authority.substr(0, colon)), authority.substr(colon + 1)};
}

void check_host(const std::string& host, std::string_view whole) {
    // Colon and percent sign are let through for IPv6 addresses with a zone, such as fe80::1%eth0.
    // Taking unsigned char matters, as isalnum is undefined for negative values.
    bool ok = !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '%';
    });
    if (!ok) {
        throw std::invalid_argument("bad host in '" + std::string(whole) + "'");
    }
}

} // namespace

std::string BaseUrl::authority() const {
    // Appended piece by piece: GCC 12 warns (-Wrestrict, wrongly) about
    // "[" + host + "]".
    std::string text;
    // Only an IPv6 host can contain a colon here, since parsing refuses one outside brackets.
    const bool ipv6 = host.find(':') != std::string::npos;
    if (ipv6) {
        text.push_back('[');
    }
    text.append(host);
    if (ipv6) {
        text.push_back(']');
    }
    // With TLS, host "::1" gives "[::1]" on port 443 and "[::1]:8443" on port 8443.
    if (port != (tls ? 443 : 80)) {
        text.push_back(':');
        text.append(std::to_string(port));
    }
    return text;
}

std::string BaseUrl::origin() const {
    return (tls ? "https://" : "http://") + authority();
}

std::string BaseUrl::path(std::string_view path) const {
    // The prefix has no trailing slash, so "/app" and "/ws" join to "/app/ws" without doubling it.
    return prefix + std::string(path);
}

bool BaseUrl::host_is_address() const {
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    return !ec;
}

BaseUrl parse_base_url(std::string_view text) {
    BaseUrl url;
    std::string_view rest;
    if (text.substr(0, 8) == "https://") {
        url.tls = true;
        rest = text.substr(8);
    } else if (text.substr(0, 7) == "http://") {
        rest = text.substr(7);
    } else {
        throw std::invalid_argument("'" + std::string(text) +
                                    "' is not an http:// or https:// URL");
    }
    auto slash = rest.find('/');
    // Without a slash the position is npos, and substr takes all that remains.
    auto authority = rest.substr(0, slash);
    if (authority.find('@') != std::string_view::npos) {
        throw std::invalid_argument("user information is not supported in '" + std::string(text) +
                                    "'");
    }
    auto [host, port] = split_authority(authority, text);
    check_host(host, text);
    url.host = std::move(host);
    url.port = port.empty() ? (url.tls ? 443 : 80) : parse_port(port, text);
    if (slash != std::string_view::npos) {
        auto prefix = rest.substr(slash);
        if (prefix.find_first_of("?#") != std::string_view::npos) {
            throw std::invalid_argument("a query or fragment has no place in '" +
                                        std::string(text) + "'");
        }
        // "/a/b//" becomes "/a/b", and a lone "/" becomes the empty prefix.
        while (!prefix.empty() && prefix.back() == '/') {
            prefix.remove_suffix(1);
        }
        url.prefix = std::string(prefix);
    }
    return url;
}

HostPort parse_host_port(std::string_view text) {
    auto [host, port] = split_authority(text, text);
    check_host(host, text);
    // Unlike a URL, this form has no scheme to supply a default port.
    if (port.empty()) {
        throw std::invalid_argument("'" + std::string(text) + "' needs HOST:PORT");
    }
    return {std::move(host), parse_port(port, text)};
}

} // namespace relay::client
