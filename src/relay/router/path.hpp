#pragma once

// Pure path handling for the router: no I/O, no Boost.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay::router {

// The path of a request target: the query is dropped, and an absolute-form
// target ("http://host/p") yields its path ("/p").
std::string_view request_path(std::string_view target);

// Matches `path` byte for byte against a pattern whose "{name}" elements each
// capture one whole, non-empty segment. On a match returns the raw captures in
// pattern order.
std::optional<std::vector<std::string_view>> match_pattern(std::string_view pattern,
                                                           std::string_view path);

// The names of a pattern's captures, in order ("room", "slot", ...).
std::vector<std::string> capture_names(std::string_view pattern);

// Decodes %XX escapes; a '%' not followed by two hex digits is kept as it is,
// and '+' is not a space.
std::string percent_decode(std::string_view segment);

} // namespace relay::router
