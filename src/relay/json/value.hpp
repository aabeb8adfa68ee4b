#pragma once

// A small JSON value with a strict reader and a canonical compact writer
// (rewrite.hpp: the same text written while a document is read).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace relay::json {

struct Value;
using Array = std::vector<Value>;
// Keys compare as unsigned bytes, so written objects come out in byte order.
using Object = std::map<std::string, Value, std::less<>>;

// Integers are held exactly: the reader gives negative ones as int64 and the others as
// uint64, so build values the same way when comparing with parsed ones.
struct Value {
    using Data = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double,
                              std::string, Array, Object>;
    Data data;

    Value() noexcept : data(nullptr) {}
    Value(std::nullptr_t) noexcept : data(nullptr) {}
    Value(bool b) noexcept : data(b) {}
    Value(std::int64_t i) noexcept : data(i) {}
    Value(std::uint64_t u) noexcept : data(u) {}
    Value(double d) noexcept : data(d) {}
    Value(std::string s) : data(std::move(s)) {}
    Value(std::string_view s) : data(std::string(s)) {}
    Value(const char* s) : data(std::string(s)) {}
    Value(Array a) : data(std::move(a)) {}
    Value(Object o) : data(std::move(o)) {}

    template <class T> const T* get_if() const noexcept { return std::get_if<T>(&data); }

    friend bool operator==(const Value&, const Value&) = default;
};

// Exactly one RFC 8259 value, optionally surrounded by JSON whitespace; none on any
// other input. Strings must be valid UTF-8 (escaped lone surrogates included), nesting
// is limited to JSON_MAX_DEPTH, a repeated key keeps its last value, and a number too
// large for a double is refused rather than read as infinity, while one too small reads
// as zero, whatever the size of its exponent.
std::optional<Value> parse_json(std::string_view bytes);

// Compact text with object members in key order. Strings are written as held, so they
// must be valid UTF-8; a non-finite double is written as null.
std::string write_json(const Value& value);

} // namespace relay::json
