#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace relay::trigger {

// The token of a "Bearer " (or "bearer ") authorization value, trimmed of spaces and
// tabs; empty when there is none. Pass the first authorization header value only.
std::string bearer_token(std::optional<std::string_view> authorization);

} // namespace relay::trigger
