#include "ticket/ticket.hpp"

#include <algorithm>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace relay::ticket {

namespace {

constexpr std::string_view VERSION = "v1";
// A key file's text: the base64 of KEY_BYTES bytes (44 characters).
constexpr std::size_t KEY_TEXT_LENGTH = 4 * ((KEY_BYTES + 2) / 3);

bool room_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

std::string encode(std::span<const std::uint8_t> bytes, bool url) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    if (url) {
        std::replace(out.begin(), out.end(), '+', '-');
        std::replace(out.begin(), out.end(), '/', '_');
        out.erase(out.find_last_not_of('=') + 1);
    }
    return out;
}

} // namespace

std::optional<std::string> scope_error(const Scope& scope) {
    if (scope.endpoint != "channel" && scope.endpoint != "rpc") {
        return "the endpoint is channel or rpc";
    }
    if (scope.room.size() != ROOM_ID_LENGTH ||
        !std::all_of(scope.room.begin(), scope.room.end(), room_byte)) {
        return "a room id is 43 characters of A-Z a-z 0-9 - _";
    }
    if (scope.slots != "a" && scope.slots != "b" && scope.slots != "ab") {
        return "the slot is a, b or ab";
    }
    if (scope.expiry < 0 || scope.expiry > LAST_EXPIRY) {
        return "the expiry is between 0 and 999999999999 (Unix seconds)";
    }
    return std::nullopt;
}

std::string scope_text(const Scope& scope) {
    return std::string(VERSION) + "." + scope.endpoint + "." + scope.room + "." + scope.slots +
           "." + std::to_string(scope.expiry);
}

std::string mint(std::span<const std::uint8_t> key, const Scope& scope) {
    const std::string text = scope_text(scope);
    std::uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned int mac_size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &mac_size);
    return std::string(VERSION) + "." + scope.endpoint + "." + scope.slots + "." +
           std::to_string(scope.expiry) + "." + base64url({mac, mac_size});
}

std::string base64url(std::span<const std::uint8_t> bytes) {
    return encode(bytes, true);
}

std::string base64(std::span<const std::uint8_t> bytes) {
    return encode(bytes, false);
}

std::optional<std::vector<std::uint8_t>> parse_key(std::string_view text) {
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    // Exactly the form new-key writes: checked at the end by encoding the bytes
    // again, which also refuses stray characters and bits.
    if (text.size() != KEY_TEXT_LENGTH) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(3 * KEY_TEXT_LENGTH / 4);
    int decoded = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (decoded != static_cast<int>(bytes.size())) {
        return std::nullopt;
    }
    bytes.resize(KEY_BYTES); // the padding's zero byte
    if (base64(bytes) != text) {
        return std::nullopt;
    }
    return bytes;
}

} // namespace relay::ticket
