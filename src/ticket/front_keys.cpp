#include "ticket/front_keys.hpp"

#include <openssl/crypto.h>

#include "ticket/key_file.hpp"
#include "ticket/ticket.hpp"

namespace relay::ticket {

std::string front_keys_text(Front front, std::span<const std::uint8_t> key,
                            std::span<const std::uint8_t> previous) {
    // base64 has no quote, backslash, parenthesis or white space, so the
    // keys need no escaping in either language.
    if (front == Front::Haproxy) {
        return "global\n    set-var proc.vostrel_ticket_key str(" + base64(key) +
               ")\n    set-var proc.vostrel_ticket_previous_key str(" + base64(previous) + ")\n";
    }
    return "set $vostrel_ticket_key \"" + base64(key) + "\";\nset $vostrel_ticket_previous_key \"" +
           base64(previous) + "\";\n";
}

void write_front_keys(const Options& options) {
    auto key = read_key_file(options.key_file);
    auto previous = read_key_file(options.previous_key_file);
    std::string text = front_keys_text(options.front, key, previous);
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(previous.data(), previous.size());
    try {
        replace_private_file(options.output_file, text);
    } catch (...) {
        OPENSSL_cleanse(text.data(), text.size());
        throw;
    }
    OPENSSL_cleanse(text.data(), text.size());
}

} // namespace relay::ticket
