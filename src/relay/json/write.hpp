#pragma once

// The number and scalar forms shared by the value writer and the streaming
// rewriter. Internal to the JSON module.

#include "relay/json/value.hpp"

#include <string>

namespace relay::json::detail {

// A double in its shortest round-trip form, always with a fraction or an exponent.
void write_double(std::string& out, double d);
// Any value (used for the scalars the rewriter reads back).
void write_scalar(std::string& out, const Value& value);

} // namespace relay::json::detail
