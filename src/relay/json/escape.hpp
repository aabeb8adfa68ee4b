#pragma once

// JSON string escaping, for any code that writes JSON text by hand. No
// parser behind it and no Boost in this header.

#include <string>
#include <string_view>

namespace relay::json {

// Appends `s` as the inside of a JSON string: `"` and `\` escaped, the short
// forms \b \t \n \f \r, \u00xx (lower-case hex) for the other bytes below
// 0x20, every other byte as it is. The result is JSON when `s` is valid UTF-8.
void append_escaped(std::string& out, std::string_view s);

// The same, between quotes.
void append_quoted(std::string& out, std::string_view s);

// `s` as a quoted JSON string.
std::string quoted(std::string_view s);

} // namespace relay::json
