#pragma once

// The canonical text of a document, written while it is read, and its
// outline: the few members its reader asks for.

#include "relay/json/value.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace relay::json {

// A member of a top-level object that an outline keeps, and, for when that
// member is itself an object, which of its own members the outline keeps.
struct OutlineMember {
    std::string_view name;
    std::span<const std::string_view> members = {};
};

// The members an outline keeps, named by its reader (none: no member).
using OutlineKeys = std::span<const OutlineMember>;

// No value is built per element, so a large document costs a few times its
// size (a tree of values costs tens of times the size of a document of small
// elements).
struct Rewritten {
    std::string text; // what write_json of parse_json of the same bytes gives
    // A top-level object keeps only the members the keys name, the last of
    // repeated ones; a kept member that is an array or an object is left
    // empty, except that an object whose own members are named keeps those
    // (as scalars, or containers left empty). Any other top-level value is
    // null.
    Value outline;
};

// Accepts exactly what parse_json accepts, up to JSON_REWRITE_MAX_INPUT bytes.
std::optional<Rewritten> rewrite_json(std::string_view bytes, OutlineKeys keys = {});

// The outline alone, for a document whose text is not needed.
std::optional<Value> outline_json(std::string_view bytes, OutlineKeys keys = {});

} // namespace relay::json
