#include "relay/json/escape.hpp"

#include <random>

#include <vostrel_relay_client/protocol.hpp>

namespace relay::client {

EndpointLimits limits_of(Endpoint endpoint) {
    if (endpoint == Endpoint::Channel) {
        return {"channel", 16, 60, 600, 4};
    }
    return {"rpc", 64, 300, 3600, 8};
}

std::string base64url(std::string_view bytes) {
    static constexpr std::string_view ALPHABET =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int held = 0;
    for (unsigned char byte : bytes) {
        bits = (bits << 8) | byte;
        held += 8;
        while (held >= 6) {
            held -= 6;
            out.push_back(ALPHABET[(bits >> held) & 63]);
        }
    }
    if (held > 0) {
        out.push_back(ALPHABET[(bits << (6 - held)) & 63]);
    }
    return out;
}

std::string random_room_id() {
    thread_local std::random_device source;
    std::string bytes(32, '\0');
    for (auto& byte : bytes) {
        byte = static_cast<char>(source() & 0xFF);
    }
    return base64url(bytes);
}

std::string ws_path(Endpoint endpoint, std::string_view room, char slot) {
    return "/v1/" + std::string(limits_of(endpoint).name) + "/" + std::string(room) + "/" + slot;
}

std::string ws_path(Endpoint endpoint, std::string_view room, char slot, std::string_view ticket) {
    auto path = ws_path(endpoint, room, slot);
    if (ticket.empty()) {
        return path;
    }
    static constexpr std::string_view HEX = "0123456789ABCDEF";
    path += "?ticket=";
    for (unsigned char c : ticket) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            path.push_back(static_cast<char>(c));
        } else {
            path += {'%', HEX[c >> 4], HEX[c & 15]};
        }
    }
    return path;
}

std::string trigger_path(std::string_view room, std::string_view vault, std::string_view persona) {
    return "/v1/persona/" + std::string(room) + "/" + std::string(vault) + "/" +
           std::string(persona) + "/automation/trigger";
}

std::string json_string(std::string_view text) {
    return relay::json::quoted(text);
}

std::string trigger_envelope(std::string_view vault, std::string_view persona,
                             std::string_view hook, std::string_view token) {
    return R"({"capability":null,"request":{"asset":)" + json_string(persona) +
           ",\"id\":" + json_string(hook) +
           R"(,"op":"persona_automation_trigger","source":"webhook","token":)" +
           json_string(token) + ",\"vault\":" + json_string(vault) + R"(},"version":1})";
}

} // namespace relay::client
