#pragma once

// The reading and writing rules shared by the value reader and the streaming
// rewriter. Internal to the JSON module.

#include "relay/trigger/json.hpp"

#include <boost/json/basic_parser.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace relay::json::detail {

// The parser's settings: strict RFC 8259, valid UTF-8, nesting up to JSON_MAX_DEPTH.
boost::json::parse_options parse_options();

// The held form of a number from its raw text (already valid JSON number syntax):
// an exact integer where it fits, otherwise a double; none when it is too large
// for a double.
std::optional<Value> read_number(std::string_view text);

// The characters of a string by the escaping rules, without the quotes.
void write_escaped(std::string& out, std::string_view s);
// A string with its quotes.
void write_string(std::string& out, std::string_view s);
// A double in its shortest round-trip form, always with a fraction or an exponent.
void write_double(std::string& out, double d);
// Any value (used for the scalars the rewriter reads back).
void write_scalar(std::string& out, const Value& value);

} // namespace relay::json::detail
