#include "relay/router/path.hpp"

namespace relay::router {

std::string_view request_path(std::string_view target) {
    if (auto scheme = target.find("://");
        scheme != std::string_view::npos && !target.empty() && target.front() != '/') {
        auto path_start = target.find('/', scheme + 3);
        target = path_start == std::string_view::npos ? std::string_view("/")
                                                      : target.substr(path_start);
    }
    if (auto query = target.find('?'); query != std::string_view::npos) {
        target = target.substr(0, query);
    }
    return target;
}

std::optional<std::vector<std::string_view>> match_pattern(std::string_view pattern,
                                                           std::string_view path) {
    std::vector<std::string_view> captures;
    while (!pattern.empty()) {
        if (pattern.front() == '{') {
            auto close = pattern.find('}');
            pattern.remove_prefix(close + 1);
            auto end = path.find('/');
            auto segment = path.substr(0, end);
            if (segment.empty()) {
                return std::nullopt;
            }
            captures.push_back(segment);
            path.remove_prefix(segment.size());
            continue;
        }
        auto literal_end = pattern.find('{');
        auto literal = pattern.substr(0, literal_end);
        if (path.substr(0, literal.size()) != literal) {
            return std::nullopt;
        }
        path.remove_prefix(literal.size());
        pattern.remove_prefix(literal.size());
    }
    if (!path.empty()) {
        return std::nullopt;
    }
    return captures;
}

std::vector<std::string> capture_names(std::string_view pattern) {
    std::vector<std::string> names;
    for (auto open = pattern.find('{'); open != std::string_view::npos;
         open = pattern.find('{', open + 1)) {
        auto close = pattern.find('}', open);
        names.emplace_back(pattern.substr(open + 1, close - open - 1));
    }
    return names;
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}
} // namespace

std::string percent_decode(std::string_view segment) {
    std::string decoded;
    decoded.reserve(segment.size());
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] == '%' && i + 2 < segment.size()) {
            int high = hex_value(segment[i + 1]);
            int low = hex_value(segment[i + 2]);
            if (high >= 0 && low >= 0) {
                decoded.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        decoded.push_back(segment[i]);
    }
    return decoded;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char min_second = 0x80;
        unsigned char max_second = 0xBF;
        if (byte >= 0xC2 && byte <= 0xDF) {
            length = 2;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            length = 3;
            if (byte == 0xE0) {
                min_second = 0xA0; // no overlong forms
            } else if (byte == 0xED) {
                max_second = 0x9F; // no surrogates
            }
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            length = 4;
            if (byte == 0xF0) {
                min_second = 0x90;
            } else if (byte == 0xF4) {
                max_second = 0x8F; // nothing above U+10FFFF
            }
        } else {
            return false;
        }
        if (i + length > bytes.size()) {
            return false;
        }
        auto second = static_cast<unsigned char>(bytes[i + 1]);
        if (second < min_second || second > max_second) {
            return false;
        }
        for (std::size_t k = 2; k < length; ++k) {
            auto next = static_cast<unsigned char>(bytes[i + k]);
            if (next < 0x80 || next > 0xBF) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

} // namespace relay::router
