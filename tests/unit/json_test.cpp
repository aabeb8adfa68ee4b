#include "relay/json/exponent.hpp"
#include "relay/json/rewrite.hpp"
#include "relay/json/value.hpp"
#include "relay/limits.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace relay::json {
namespace {

struct TextCase {
    std::string input;
    std::string written;
};

// Parsing then writing: the canonical form of each accepted input.
TEST(JsonText, ParsesAndWritesCanonicalForm) {
    const std::vector<TextCase> cases = {
        // Members in byte order, the last of repeated keys kept.
        {R"({"ok":true,"data":1})", R"({"data":1,"ok":true})"},
        {R"({"a":1,"a":2})", R"({"a":2})"},
        {R"({"a":{"x":1},"b":0,"a":[2]})", R"({"a":[2],"b":0})"},
        // Objects out of order inside objects and arrays out of order.
        {R"({"b":{"d":1,"c":[{"z":0,"y":1},{"x":{"w":0,"v":0}}]},"a":2})",
         R"({"a":2,"b":{"c":[{"y":1,"z":0},{"x":{"v":0,"w":0}}],"d":1}})"},
        {R"({"a":{"z":1,"y":2},"a":{"q":1,"p":2}})", R"({"a":{"p":2,"q":1}})"},
        {R"([{"b":1,"a":0},{"a":0,"b":1},{"b":{"b":1,"a":0}}])",
         R"([{"a":0,"b":1},{"a":0,"b":1},{"b":{"a":0,"b":1}}])"},
        {"{\"\xC3\xA9\":1,\"z\":2,\"Z\":3,\"\":4}", "{\"\":4,\"Z\":3,\"z\":2,\"\xC3\xA9\":1}"},
        // Whitespace around and inside is dropped.
        {" \t\r\n[ 1 , { \"a\" : null } ] \n\t\r ", R"([1,{"a":null}])"},
        {"[]", "[]"},
        {"{}", "{}"},
        {"[[],{},[[]]]", "[[],{},[[]]]"},
        {"true", "true"},
        {"false", "false"},
        {"null", "null"},
        {R"("")", R"("")"},
        // Integers held exactly.
        {"0", "0"},
        {"-1", "-1"},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"123456789012345678", "123456789012345678"},
        // Everything else is a double.
        {"18446744073709551616", "1.8446744073709552e19"},
        {"-9223372036854775809", "-9.223372036854776e18"},
        {"-0", "-0.0"},
        {"-0.0", "-0.0"},
        {"0.0", "0.0"},
        {"1.0", "1.0"},
        {"1e2", "100.0"},
        {"1E+2", "100.0"},
        {"1.5", "1.5"},
        {"-1.5", "-1.5"},
        {"123.456", "123.456"},
        {"0.001", "0.001"},
        {"1e-5", "0.00001"},
        {"1.2345e-5", "0.000012345"},
        {"1e-6", "1e-6"},
        {"1.5e-7", "1.5e-7"},
        {"1e15", "1000000000000000.0"},
        {"1e16", "1e16"},
        {"1234567890123456.7", "1234567890123456.8"},
        {"12345678901234567.0", "1.2345678901234568e16"},
        {"1e300", "1e300"},
        {"1.7976931348623157e308", "1.7976931348623157e308"},
        {"5e-324", "5e-324"},
        {"0.1", "0.1"},
        {"100e-2", "1.0"},
        // Too small for a double: zero, keeping the sign.
        {"1e-400", "0.0"},
        {"-1e-400", "-0.0"},
        {"0.00000000000000000000000001e-300", "0.0"},
        {"1e-2000000000", "0.0"},
        // Exponents beyond 32 bits: the value is still zero (or too large, below).
        {"0e2147483648", "0.0"},
        {"-0E+99999999999999999999", "-0.0"},
        {"1E-99999999999", "0.0"},
        {"[2.5e-00000000000000000001234567890,1e0000000000000000000002]", "[0.0,100.0]"},
        {R"({"e":1e-99999999999,"1e99999999999":"1e99999999999"})",
         R"({"1e99999999999":"1e99999999999","e":0.0})"},
        {std::string("0.").append(400, '0') + "1e10", "0.0"},
        // Long mantissas are scaled by their exponent before the range is judged.
        {std::string("1").append(400, '0') + "e-500", "1e-100"},
        {std::string("0.").append(400, '0') + "15e400", "0.15"},
        // Escapes: short forms where they exist, lower-case \u00XX for other controls,
        // everything else as is.
        {R"("\u0000\u0001\u001F\b\t\n\f\r\"\\")", R"("\u0000\u0001\u001f\b\t\n\f\r\"\\")"},
        {R"("\/ / \u007f \u00e9 é")", "\"/ / \x7F \xC3\xA9 \xC3\xA9\""},
        {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
        {"\"\xF0\x9F\x98\x80\xE2\x82\xAC\"", "\"\xF0\x9F\x98\x80\xE2\x82\xAC\""},
        {R"({"\n":"\u001e"})", R"({"\n":"\u001e"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto value = parse_json(c.input);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(write_json(*value), c.written);
        auto rewritten = rewrite_json(c.input);
        ASSERT_TRUE(rewritten.has_value());
        EXPECT_EQ(rewritten->text, c.written);
    }
}

TEST(JsonText, RejectsMalformedInput) {
    const std::vector<std::string> cases = {
        "",
        " \n",
        // Not exactly one value.
        "1 2",
        "[1] x",
        "{}{}",
        std::string("1\0", 2),
        "\xEF\xBB\xBF{}",
        "[1]\v",
        "\f1",
        // Extensions left off.
        "[1,]",
        R"({"a":1,})",
        "// c\n1",
        "/* c */ 1",
        "NaN",
        "Infinity",
        "-Infinity",
        "'a'",
        // Number syntax.
        "01",
        "-01",
        "1.",
        ".5",
        "+1",
        "1e",
        "-",
        "0x10",
        // Too large for a double.
        "1e400",
        "-1e400",
        "1.7976931348623159e308",
        "1e99999999999",
        "-4.2E+2147483648",
        std::string("1").append(400, '0'),
        std::string("0.").append(400, '0') + "1e800",
        // Structure.
        "[",
        "]",
        R"({"a"})",
        R"({"a":})",
        R"({1:2})",
        R"("abc)",
        "tru",
        "nul",
        // Strings: invalid UTF-8, raw control bytes, bad escapes, lone surrogates.
        "\"\xC3\x28\"",
        "\"\xC0\xAF\"",
        "\"\xED\xA0\x80\"",
        "\"\xF4\x90\x80\x80\"",
        "\"\xFF\"",
        "\"\xC3\"",
        "{\"\xC3\x28\":1}",
        "\xFF",
        "\"a\nb\"",
        "\"a\x1F\"",
        R"("\x")",
        R"("\u12")",
        R"("\ud800")",
        R"("\udc00")",
        R"("\ud800\u0041")",
        R"("\ud800x")",
        R"("\ud800\ud800")",
    };
    for (const auto& input : cases) {
        SCOPED_TRACE(testing::PrintToString(input));
        EXPECT_FALSE(parse_json(input).has_value());
        EXPECT_FALSE(rewrite_json(input).has_value());
        EXPECT_FALSE(outline_json(input).has_value());
    }
}

std::string nested(std::size_t depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) {
        text += open;
    }
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) {
        text += close;
    }
    return text;
}

TEST(JsonText, LimitsNestingDepth) {
    static_assert(JSON_MAX_DEPTH == 127);
    struct Case {
        std::string input;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {nested(JSON_MAX_DEPTH, "[", "", "]"), true},
        {nested(JSON_MAX_DEPTH + 1, "[", "", "]"), false},
        {nested(JSON_MAX_DEPTH, "{\"a\":", "1", "}"), true},
        {nested(JSON_MAX_DEPTH + 1, "{\"a\":", "1", "}"), false},
        {nested(JSON_MAX_DEPTH - 1, "[", "{}", "]"), true},
        {nested(JSON_MAX_DEPTH, "[", "{}", "]"), false},
        {nested(JSON_MAX_DEPTH / 2, "[{\"a\":", "[1]", "}]"), true},
        {nested(JSON_MAX_DEPTH / 2, "[{\"a\":", "[[1]]", "}]"), false},
        {nested(100'000, "[", "", "]"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 12) + "... of " + std::to_string(c.input.size()));
        auto value = parse_json(c.input);
        EXPECT_EQ(value.has_value(), c.accepted);
        if (value) {
            EXPECT_EQ(write_json(*value), c.input);
        }
        auto rewritten = rewrite_json(c.input);
        EXPECT_EQ(rewritten.has_value(), c.accepted);
        if (rewritten) {
            EXPECT_EQ(rewritten->text, c.input);
        }
    }
}

// Which alternative each number is held as, not only how it is written.
TEST(JsonValue, HoldsIntegersExactlyAndOtherNumbersAsDoubles) {
    struct Case {
        std::string input;
        Value expected;
    };
    constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
    constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();
    const std::vector<Case> cases = {
        {"0", Value(std::uint64_t{0})},
        {"9223372036854775807", Value(std::uint64_t{9223372036854775807})},
        {"9223372036854775808", Value(std::uint64_t{9223372036854775808U})},
        {"18446744073709551615", Value(u64_max)},
        {"-1", Value(std::int64_t{-1})},
        {"-9223372036854775808", Value(i64_min)},
        {"18446744073709551616", Value(18446744073709551616.0)},
        {"-9223372036854775809", Value(-9223372036854775809.0)},
        {"1.0", Value(1.0)},
        {"1e2", Value(100.0)},
        {"-0", Value(-0.0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto value = parse_json(c.input);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(value->data.index(), c.expected.data.index());
        EXPECT_EQ(*value, c.expected);
    }
    auto negative_zero = parse_json("-0");
    ASSERT_TRUE(negative_zero && negative_zero->get_if<double>());
    EXPECT_TRUE(std::signbit(*negative_zero->get_if<double>()));
}

TEST(JsonValue, WritesBuiltValues) {
    struct Case {
        Value value;
        std::string written;
    };
    const std::vector<Case> cases = {
        {Value(std::int64_t{5}), "5"},
        {Value(std::numeric_limits<double>::infinity()), "null"},
        {Value(-std::numeric_limits<double>::infinity()), "null"},
        {Value(std::numeric_limits<double>::quiet_NaN()), "null"},
        {Value(std::string("a\0b\x7F", 4)), std::string("\"a\\u0000b\x7F\"")},
        {Value(Array{Value(), Value(true), Value("x"), Value(Object{})}), R"([null,true,"x",{}])"},
        {Value(Object{{"b", Value(Array{})}, {"a", Value(0.5)}}), R"({"a":0.5,"b":[]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(write_json(c.value), c.written);
    }
}

TEST(JsonValue, RoundTripsThroughText) {
    const std::vector<Value> values = {
        Value(),
        Value(false),
        Value(std::numeric_limits<std::uint64_t>::max()),
        Value(std::numeric_limits<std::int64_t>::min()),
        Value(std::string("\x01\x1F\"\\/\x7F\xC3\xA9\xF0\x9F\x98\x80\b\t\n\f\r")),
        Value(Array{Value(1.0 / 3), Value(-2.5e-300), Value(6.02214076e23)}),
        Value(Object{{"\xC3\xA9", Value(Object{{"", Value(Array{})}})},
                     {"k\n", Value(std::uint64_t{0})},
                     {"z", Value("")}}),
    };
    for (const auto& v : values) {
        std::string text = write_json(v);
        SCOPED_TRACE(text);
        auto back = parse_json(text);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, v);
    }
}

// Every written double must read back as the same double, never as an integer.
TEST(JsonValue, DoublesRoundTripAcrossMagnitudes) {
    const std::vector<double> mantissas = {1.0, 1.5, 2.0 / 3, 9.999999999999999, 4.35};
    for (int exponent = -324; exponent <= 308; ++exponent) {
        for (double mantissa : mantissas) {
            for (double sign : {1.0, -1.0}) {
                double d = sign * mantissa * std::pow(10.0, exponent);
                if (!std::isfinite(d)) {
                    continue;
                }
                std::string text = write_json(Value(d));
                SCOPED_TRACE(text);
                ASSERT_NE(text.find_first_of(".e"), std::string::npos);
                auto back = parse_json(text);
                ASSERT_TRUE(back.has_value());
                ASSERT_NE(back->get_if<double>(), nullptr);
                ASSERT_EQ(*back->get_if<double>(), d);
                ASSERT_EQ(std::signbit(*back->get_if<double>()), std::signbit(d));
            }
        }
    }
}

} // namespace
} // namespace relay::json

namespace relay::json::detail {
namespace {

// The exponent filter gives the same text however its input is split.
TEST(ExponentClamp, SameTextForEverySplit) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"a":[1e5,2E-3,"1e99999999999",true]})", R"({"a":[1e5,2E-3,"1e99999999999",true]})"},
        {"1e1234567890", "1e999999999"},
        {"[-0.5e+000012345678901234,7]", "[-0.5e+0000999999999,7]"},
        {"1e123456789", "1e123456789"},
        {R"(["\"1e1234567890",1e1234567890])", R"(["\"1e1234567890",1e999999999])"},
    };
    for (const auto& [input, expected] : cases) {
        for (std::size_t split = 0; split <= input.size(); ++split) {
            SCOPED_TRACE(input + " split at " + std::to_string(split));
            ExponentClamp clamp;
            std::string scratch;
            std::string text(clamp.feed(std::string_view(input).substr(0, split), scratch));
            text += clamp.feed(std::string_view(input).substr(split), scratch);
            text += clamp.finish();
            EXPECT_EQ(text, expected);
        }
    }
}

} // namespace
} // namespace relay::json::detail
