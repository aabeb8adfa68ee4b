#include "relay/json/exponent.hpp"

namespace relay::json::detail {

namespace {

constexpr std::uint8_t KEPT_DIGITS = 9;
constexpr std::string_view CLAMPED = "999999999";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

std::string_view ExponentClamp::feed(std::string_view piece, std::string& scratch) {
    if (held_.empty()) {
        Cursor trial = cursor_;
        if (!scan(piece, trial, nullptr)) {
            cursor_ = trial;
            return piece;
        }
    }
    scratch.clear();
    scratch.reserve(piece.size() + KEPT_DIGITS);
    scan(piece, cursor_, &scratch);
    return scratch;
}

bool ExponentClamp::scan(std::string_view piece, Cursor& cursor, std::string* out) {
    bool rewrite = false;
    for (char c : piece) {
        if (cursor.state == State::ExpDigits && !is_digit(c)) {
            // The exponent ends: what was held back goes out before `c`.
            if (out != nullptr) {
                out->append(held_);
            }
            held_.clear();
            cursor = Cursor{};
        }
        bool exponent_digit = false;
        switch (cursor.state) {
        case State::Value:
            if (c == '"') {
                cursor.state = State::String;
            } else if (is_digit(c)) {
                cursor.state = State::Number;
            }
            break;
        case State::String:
            if (c == '\\') {
                cursor.state = State::Escape;
            } else if (c == '"') {
                cursor.state = State::Value;
            }
            break;
        case State::Escape:
            cursor.state = State::String;
            break;
        case State::Number:
            if (c == 'e' || c == 'E') {
                cursor.state = State::ExpStart;
            } else if (c == '"') {
                cursor.state = State::String;
            } else if (!is_digit(c) && c != '.') {
                cursor.state = State::Value;
            }
            break;
        case State::ExpStart:
            if (c == '+' || c == '-') {
                cursor.state = State::ExpSign;
                break;
            }
            [[fallthrough]];
        case State::ExpSign:
        case State::ExpDigits:
            exponent_digit = is_digit(c);
            if (!exponent_digit) {
                cursor.state = c == '"' ? State::String : State::Value;
            }
            break;
        }
        if (!exponent_digit) {
            if (out != nullptr) {
                out->push_back(c);
            }
            continue;
        }
        cursor.state = State::ExpDigits;
        if (cursor.significant == 0 && c == '0') {
            if (out != nullptr) {
                out->push_back(c); // a leading zero changes nothing
            }
        } else if (cursor.significant < KEPT_DIGITS) {
            ++cursor.significant;
            if (out != nullptr) {
                held_.push_back(c);
            }
        } else {
            if (cursor.significant == KEPT_DIGITS) {
                ++cursor.significant;
                rewrite = true;
                if (out != nullptr) {
                    held_ = CLAMPED;
                }
            }
            // Further digits are dropped.
        }
    }
    // Digits held at the end of the piece go out with the next one.
    return rewrite || (cursor.state == State::ExpDigits && cursor.significant > 0);
}

} // namespace relay::json::detail
