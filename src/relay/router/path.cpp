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

} // namespace relay::router
