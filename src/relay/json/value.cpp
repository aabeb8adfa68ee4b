#include "relay/json/value.hpp"

#include "relay/json/escape.hpp"
#include "relay/json/handler.hpp"
#include "relay/json/write.hpp"
#include "relay/limits.hpp"

// Boost.JSON is header-only here: this is the one translation unit that compiles it.
#include <boost/json/src.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

namespace relay::json {

namespace detail {

namespace {

// Out of range either way; tell a tiny magnitude from a huge one by where the first
// significant digit sits.
bool is_underflow(std::string_view text) {
    std::size_t e = text.find_first_of("eE");
    std::string_view mantissa = text.substr(0, e);
    std::size_t first_digit = mantissa.find_first_of("123456789");
    if (first_digit == std::string_view::npos) {
        return true;
    }
    std::size_t point = mantissa.find('.');
    if (point == std::string_view::npos) {
        point = mantissa.size();
    }
    // Decimal exponent of the first significant digit, from the mantissa alone.
    long long position = first_digit < point ? static_cast<long long>(point - first_digit) - 1
                                             : -static_cast<long long>(first_digit - point);
    if (e == std::string_view::npos) {
        return position < 0;
    }
    std::string_view exponent = text.substr(e + 1);
    bool negative = exponent.front() == '-';
    if (exponent.front() == '-' || exponent.front() == '+') {
        exponent.remove_prefix(1);
    }
    // The parser already refuses exponents beyond int range; clamp anyway so the sum
    // below cannot overflow. Past this, the mantissa cannot change the answer.
    constexpr long long DECISIVE = 1'000'000'000;
    long long magnitude = 0;
    std::errc ec =
        std::from_chars(exponent.data(), exponent.data() + exponent.size(), magnitude).ec;
    if (ec != std::errc{} || magnitude > DECISIVE) {
        magnitude = DECISIVE;
    }
    return position + (negative ? -magnitude : magnitude) < 0;
}

} // namespace

// The text is already valid JSON number syntax.
std::optional<Value> read_number(std::string_view text) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    bool is_integer = text.find_first_of(".eE") == std::string_view::npos;
    if (is_integer && text.front() == '-' && text != "-0") {
        std::int64_t i = 0;
        if (std::from_chars(first, last, i).ec == std::errc{}) {
            return Value(i);
        }
    } else if (is_integer && text.front() != '-') {
        std::uint64_t u = 0;
        if (std::from_chars(first, last, u).ec == std::errc{}) {
            return Value(u);
        }
    }
    double d = 0.0;
    std::errc ec = std::from_chars(first, last, d).ec;
    if (ec == std::errc{}) {
        return Value(d);
    }
    if (ec == std::errc::result_out_of_range && is_underflow(text)) {
        return Value(text.front() == '-' ? -0.0 : 0.0);
    }
    return std::nullopt;
}

boost::json::parse_options parse_options() {
    boost::json::parse_options options;
    options.max_depth = JSON_MAX_DEPTH;
    options.allow_comments = false;
    options.allow_trailing_commas = false;
    options.allow_invalid_utf8 = false;
    return options;
}

// Shortest round-trip digits, always with a fraction or an exponent so the text reads
// back as a double: "100.0", "1.5", "0.001", "1e16", "1.5e-7".
void write_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    if (std::signbit(d)) {
        out.push_back('-');
        d = -d;
    }
    // Scientific form: one digit, optionally "." and more digits, "e", sign, exponent.
    std::array<char, 32> buf{};
    char* end =
        std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific).ptr;
    std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
    std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e + 1);
    if (exp_text.front() == '+') {
        exp_text.remove_prefix(1);
    }
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    // value = digits × 10^k, and the point goes after p digits.
    int n = static_cast<int>(digits.size());
    int k = exponent - n + 1;
    int p = n + k;
    if (k >= 0 && p <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (0 < p && p <= 16) {
        out.append(digits, 0, static_cast<std::size_t>(p));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(p));
    } else if (-5 < p && p <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-p), '0');
        out += digits;
    } else {
        out.push_back(digits.front());
        if (n > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out += std::to_string(p - 1);
    }
}

} // namespace detail

namespace {

// Builds a Value from the parser's events. Containers under construction sit on a stack;
// a finished value goes into the innermost one (or becomes the result).
class Builder : public HandlerBase {
public:
    std::optional<Value> take_result() { return std::move(result_); }

    bool on_array_begin(error_code&) {
        stack_.push_back(Frame{Value(Array{}), {}});
        return true;
    }
    bool on_array_end(std::size_t, error_code&) { return close_container(); }
    bool on_object_begin(error_code&) {
        stack_.push_back(Frame{Value(Object{}), {}});
        return true;
    }
    bool on_object_end(std::size_t, error_code&) { return close_container(); }

    bool on_string_part(string_view s, std::size_t, error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(string_view s, std::size_t, error_code&) {
        text_.append(s.data(), s.size());
        put(Value(std::exchange(text_, {})));
        return true;
    }
    bool on_key_part(string_view s, std::size_t, error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_key(string_view s, std::size_t, error_code&) {
        text_.append(s.data(), s.size());
        stack_.back().key = std::exchange(text_, {});
        return true;
    }

    bool on_int64(std::int64_t, string_view s, error_code& ec) { return on_number(s, ec); }
    bool on_uint64(std::uint64_t, string_view s, error_code& ec) { return on_number(s, ec); }
    bool on_double(double, string_view s, error_code& ec) { return on_number(s, ec); }

    bool on_bool(bool b, error_code&) {
        put(Value(b));
        return true;
    }
    bool on_null(error_code&) {
        put(Value());
        return true;
    }

private:
    struct Frame {
        Value container;
        std::string key;
    };

    void put(Value v) {
        if (stack_.empty()) {
            result_ = std::move(v);
            return;
        }
        Frame& top = stack_.back();
        if (auto* array = std::get_if<Array>(&top.container.data)) {
            array->push_back(std::move(v));
        } else {
            // Assigning over an existing member makes the last occurrence win.
            std::get<Object>(top.container.data)[std::move(top.key)] = std::move(v);
        }
    }

    bool close_container() {
        Value done = std::move(stack_.back().container);
        stack_.pop_back();
        put(std::move(done));
        return true;
    }

    bool on_number(string_view rest, error_code& ec) {
        std::optional<Value> number = finish_number(rest, ec);
        if (number) {
            put(std::move(*number));
        }
        return number.has_value();
    }

    std::vector<Frame> stack_;
    std::string text_;
    std::optional<Value> result_;
};

void write_value(std::string& out, const Value& value);

struct Writer {
    std::string& out;

    void operator()(std::nullptr_t) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::int64_t i) const { out += std::to_string(i); }
    void operator()(std::uint64_t u) const { out += std::to_string(u); }
    void operator()(double d) const { detail::write_double(out, d); }
    void operator()(const std::string& s) const { append_quoted(out, s); }
    void operator()(const Array& array) const {
        out.push_back('[');
        bool first = true;
        for (const Value& element : array) {
            if (!std::exchange(first, false)) {
                out.push_back(',');
            }
            write_value(out, element);
        }
        out.push_back(']');
    }
    void operator()(const Object& object) const {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, member] : object) {
            if (!std::exchange(first, false)) {
                out.push_back(',');
            }
            append_quoted(out, key);
            out.push_back(':');
            write_value(out, member);
        }
        out.push_back('}');
    }
};

void write_value(std::string& out, const Value& value) {
    std::visit(Writer{out}, value.data);
}

} // namespace

std::optional<Value> parse_json(std::string_view bytes) {
    auto builder = detail::parse_with<Builder>(bytes);
    return builder ? builder->take_result() : std::nullopt;
}

// No JSON library writes exactly these forms (escapes, number layout), so this is done
// by hand.
std::string write_json(const Value& value) {
    std::string out;
    write_value(out, value);
    return out;
}

void detail::write_scalar(std::string& out, const Value& value) {
    write_value(out, value);
}

} // namespace relay::json
