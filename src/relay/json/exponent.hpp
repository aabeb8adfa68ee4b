#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace relay::json::detail {

// The JSON parser refuses a number whose exponent does not fit in 32 bits,
// although such a number has a value: 0e2147483648 is 0.0 and 1e-99999999999
// is 0.0, and a nonzero 1e99999999999 is too large, as 1e400 is. This filter
// sits in front of the parser and writes every exponent of more than nine
// significant digits as 999999999. That changes no number's value: no input
// here has enough mantissa digits (the position of the first significant
// digit is bounded by the input's length) for the difference between such
// exponents to matter, so the number still reads as zero or as too large.
//
// Input may come in pieces split anywhere: significant exponent digits at the
// end of a piece are held back until the exponent ends.
class ExponentClamp {
public:
    // The piece as the parser should see it: `piece` itself (the common case,
    // no copy) or its rewritten form, built in `scratch`.
    std::string_view feed(std::string_view piece, std::string& scratch);
    // Digits still held back at the end of the input (empty almost always).
    std::string_view finish() const { return held_; }

private:
    enum class State : std::uint8_t { Value, String, Escape, Number, ExpStart, ExpSign, ExpDigits };
    struct Cursor {
        State state = State::Value;
        std::uint8_t significant = 0; // exponent digits after leading zeros, up to 10
    };
    // Runs the scanner over `piece`; with `out`, writes the filtered text to
    // it. Without, tells whether the piece needs rewriting.
    bool scan(std::string_view piece, Cursor& cursor, std::string* out);

    Cursor cursor_;
    std::string held_;
};

} // namespace relay::json::detail
