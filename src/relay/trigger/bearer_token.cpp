#include "relay/trigger/bearer_token.hpp"

#include <algorithm>

namespace relay::trigger {

namespace {

bool is_visible_or_tab(char c) {
    auto byte = static_cast<unsigned char>(c);
    return c == '\t' || (byte >= 0x20 && byte <= 0x7E);
}

} // namespace

std::string bearer_token(std::optional<std::string_view> authorization) {
    if (!authorization) {
        return {};
    }
    std::string_view value = *authorization;
    // A value with any other byte is refused whole rather than partly used.
    if (!std::all_of(value.begin(), value.end(), is_visible_or_tab)) {
        return {};
    }
    constexpr std::string_view SCHEME = "Bearer ";
    constexpr std::string_view SCHEME_LOWER = "bearer ";
    if (!value.starts_with(SCHEME) && !value.starts_with(SCHEME_LOWER)) {
        return {};
    }
    value.remove_prefix(SCHEME.size());
    constexpr std::string_view BLANK = " \t";
    std::size_t first = value.find_first_not_of(BLANK);
    if (first == std::string_view::npos) {
        return {};
    }
    std::size_t last = value.find_last_not_of(BLANK);
    return std::string(value.substr(first, last - first + 1));
}

} // namespace relay::trigger
