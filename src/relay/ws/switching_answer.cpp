#include "relay/ws/switching_answer.hpp"

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>

#include <array>

namespace relay::ws {

namespace {

constexpr std::string_view ACCEPT_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// base64(SHA-1(key + GUID)). The stream's own helper takes keys of 24
// characters only, and admission asks only that a key be present.
std::string accept_value(std::string_view key) {
    namespace detail = boost::beast::detail;
    detail::sha1_context context;
    detail::init(context);
    detail::update(context, key.data(), key.size());
    detail::update(context, ACCEPT_GUID.data(), ACCEPT_GUID.size());
    std::array<unsigned char, detail::sha1_context::digest_size> digest{};
    detail::finish(context, digest.data());
    std::string value(detail::base64::encoded_size(digest.size()), '\0');
    value.resize(detail::base64::encode(value.data(), digest.data(), digest.size()));
    return value;
}

} // namespace

std::string switching_answer(std::string_view key) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           accept_value(key) + "\r\n\r\n";
}

} // namespace relay::ws
