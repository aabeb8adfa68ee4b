// The JSON reader and writer.
//
// Raw input: whatever parses must be written, and the written text must parse
// back to the same value and write the same text again; nothing nested deeper
// than JSON_MAX_DEPTH ever parses.
// The streaming rewriter accepts exactly the same texts, writes the same
// canonical text, and the outlines by the trigger's keys give the same hook
// id and answer status.
// Built values: the same bytes also describe a value (any finite double, any
// negative int64 or uint64, any valid UTF-8 string, nested containers); writing
// it must give text that parses back to exactly that value.

#include "relay/json/exponent.hpp"
#include "relay/json/rewrite.hpp"
#include "relay/json/value.hpp"
#include "relay/limits.hpp"
#include "relay/text/utf8.hpp"
#include "relay/trigger/hook_reader.hpp"
#include "relay/trigger/messages.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

using relay::json::Array;
using relay::json::Object;
using relay::json::Value;

[[noreturn]] void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "\nproperty broken: %s\ntext: %.*s\n", what,
                 static_cast<int>(std::min<std::size_t>(text.size(), 2000)), text.data());
    std::abort();
}

// Nesting depth of containers: a scalar is 0, [] is 1, [[]] is 2.
std::size_t depth(const Value& value) {
    std::size_t deepest = 0;
    if (const auto* array = value.get_if<Array>()) {
        for (const auto& element : *array) {
            deepest = std::max(deepest, depth(element));
        }
        return deepest + 1;
    }
    if (const auto* object = value.get_if<Object>()) {
        for (const auto& [key, member] : *object) {
            deepest = std::max(deepest, depth(member));
        }
        return deepest + 1;
    }
    return 0;
}

// Nesting depth of the raw text, counting brackets outside strings. For text
// that parses this equals the value's depth.
std::size_t text_depth(std::string_view text) {
    std::size_t level = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++level);
        } else if ((c == ']' || c == '}') && level > 0) {
            --level;
        }
    }
    return deepest;
}

void check_round_trip(const Value& value, const char* origin) {
    std::string written = relay::json::write_json(value);
    auto again = relay::json::parse_json(written);
    if (!again) {
        fail(origin, written);
    }
    if (!(*again == value)) {
        fail("the written text reads back as another value", written);
    }
    if (relay::json::write_json(*again) != written) {
        fail("writing the value read back gives other text", written);
    }
}

// Reads values out of the input bytes.
class Source {
public:
    Source(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return used_ >= size_; }
    std::uint8_t byte() { return empty() ? 0 : data_[used_++]; }
    template <class T> T scalar() {
        T value{};
        unsigned char bytes[sizeof(T)] = {};
        for (auto& b : bytes) {
            b = byte();
        }
        std::memcpy(&value, bytes, sizeof(T));
        return value;
    }
    std::string text() {
        std::size_t length = byte() % 24;
        std::string out;
        while (out.size() < length && !empty()) {
            out.push_back(static_cast<char>(byte()));
        }
        // Keep it valid UTF-8 (as every string the reader produces is): drop
        // the bytes of each invalid unit.
        std::string valid;
        std::string_view rest(out);
        while (!rest.empty()) {
            auto unit = relay::text::next_utf8_unit(rest);
            if (unit.valid) {
                valid.append(rest.substr(0, unit.length));
            }
            rest.remove_prefix(unit.length);
        }
        return valid;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t used_ = 0;
};

Value build(Source& source, std::size_t level) {
    std::uint8_t kind = source.byte();
    // Only containers below the depth limit; past it, scalars.
    if (level + 1 > relay::JSON_MAX_DEPTH) {
        kind %= 6;
    }
    switch (kind % 8) {
    case 0:
        return Value();
    case 1:
        return Value((kind & 0x80) != 0);
    case 2: {
        auto i = source.scalar<std::int64_t>();
        // Non-negative integers read back as uint64.
        return i < 0 ? Value(i) : Value(static_cast<std::uint64_t>(i));
    }
    case 3:
        return Value(source.scalar<std::uint64_t>());
    case 4: {
        auto d = source.scalar<double>();
        return std::isfinite(d) ? Value(d) : Value(0.5);
    }
    case 5:
        return Value(source.text());
    case 6: {
        Array array;
        std::size_t count = source.byte() % 6;
        for (std::size_t i = 0; i < count && !source.empty(); ++i) {
            array.push_back(build(source, level + 1));
        }
        return Value(std::move(array));
    }
    default: {
        Object object;
        std::size_t count = source.byte() % 6;
        for (std::size_t i = 0; i < count && !source.empty(); ++i) {
            auto key = source.text();
            object[key] = build(source, level + 1);
        }
        return Value(std::move(object));
    }
    }
}

} // namespace

void check_rewriter(std::string_view text, const std::optional<Value>& value) {
    using relay::trigger::ANSWER_OUTLINE;
    using relay::trigger::HOOK_ID_OUTLINE;
    auto rewritten = relay::json::rewrite_json(text, ANSWER_OUTLINE);
    auto outline = relay::json::outline_json(text, ANSWER_OUTLINE);
    auto hook_outline = relay::json::outline_json(text, HOOK_ID_OUTLINE);
    if (rewritten.has_value() != value.has_value() || outline.has_value() != value.has_value() ||
        hook_outline.has_value() != value.has_value()) {
        fail("the rewriter and the reader disagree on whether the text is JSON", text);
    }
    if (!value) {
        return;
    }
    if (rewritten->text != relay::json::write_json(*value)) {
        fail("the rewriter wrote another text than the reader and writer", text);
    }
    if (!(rewritten->outline == *outline)) {
        fail("the outline differs with and without writing", text);
    }
    using relay::trigger::answer_status;
    using relay::trigger::extract_hook_id;
    if (extract_hook_id(*hook_outline) != extract_hook_id(*value) ||
        answer_status(*outline) != answer_status(*value)) {
        fail("the outline reads another hook id or answer status than the value", text);
    }
}

// The exponent filter in front of the parser gives the same text however its
// input is split (here, at a point chosen from the input).
static void check_exponent_clamp(std::string_view text) {
    relay::json::detail::ExponentClamp whole;
    std::string scratch;
    std::string expected(whole.feed(text, scratch));
    expected += whole.finish();
    std::size_t split =
        text.empty() ? 0 : static_cast<unsigned char>(text.front()) % (text.size() + 1);
    relay::json::detail::ExponentClamp pieces;
    std::string got(pieces.feed(text.substr(0, split), scratch));
    got += pieces.feed(text.substr(split), scratch);
    got += pieces.finish();
    if (got != expected) {
        fail("the exponent filter depends on how its input is split", text);
    }
}

// A body read for its hook id as it arrives, split at a point chosen from the
// input, finds what the whole body parsed gives.
static void check_hook_reader(std::string_view text, const std::optional<Value>& value) {
    const auto expected = value ? relay::trigger::extract_hook_id(*value) : std::nullopt;
    std::size_t split =
        text.empty() ? 0 : static_cast<unsigned char>(text.back()) % (text.size() + 1);
    relay::trigger::HookIdReader reader;
    reader.write(text.substr(0, split));
    reader.write(text.substr(split));
    if (reader.finish() != expected) {
        fail("the hook id read as the body arrives differs from the whole body's", text);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = relay::json::parse_json(text);
    if (value) {
        if (depth(*value) > relay::JSON_MAX_DEPTH) {
            fail("a value nested deeper than the limit was read", text);
        }
        if (depth(*value) != text_depth(text)) {
            fail("the value's nesting differs from the text's", text);
        }
        check_round_trip(*value, "the text written for a parsed value does not parse");
    }
    check_rewriter(text, value);
    check_exponent_clamp(text);
    check_hook_reader(text, value);

    // The same text wrapped to exactly one level past the limit never parses.
    if (size <= 4096) {
        std::string deep(relay::JSON_MAX_DEPTH, '[');
        deep += "[" + std::string(text) + "]";
        deep.append(relay::JSON_MAX_DEPTH, ']');
        if (relay::json::parse_json(deep)) {
            fail("a value nested deeper than the limit was read", deep);
        }
    }

    Source source(data, size);
    Value built = build(source, 0);
    check_round_trip(built, "the text written for a built value does not parse");
    return 0;
}
