#pragma once

// Readers built on the parser's events, in this module and beside it (the
// trigger's hook id reader): the reading rules every one of them shares, and
// the drivers that run a handler over a whole document or over one that
// arrives in pieces. Includes the parser's implementation, so only the
// sources of such readers include this.

#include "relay/json/exponent.hpp"
#include "relay/json/value.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace relay::json {

namespace detail {

// The parser's settings: strict RFC 8259, valid UTF-8, nesting up to JSON_MAX_DEPTH.
boost::json::parse_options parse_options();

// The held form of a number from its raw text (already valid JSON number syntax):
// an exact integer where it fits, otherwise a double; none when it is too large
// for a double.
std::optional<Value> read_number(std::string_view text);

} // namespace detail

// What every parser handler here shares: no size limits of its own beyond
// the input's, nothing to do at the document's edges or for comments (which
// are refused), and numbers read again from their raw text, because Boost's
// own conversion is neither the classification wanted nor always correctly
// rounded.
class HandlerBase {
public:
    // The names Boost.JSON's basic_parser asks its handler for.
    // NOLINTBEGIN(readability-identifier-naming)
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
    // NOLINTEND(readability-identifier-naming)

    using error_code = boost::json::error_code;
    using string_view = boost::json::string_view;

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

    bool on_number_part(string_view s, error_code&) {
        number_.append(s.data(), s.size());
        return true;
    }

protected:
    // The number whose last piece is `rest`; none, with `ec` set, when it is
    // too large for a double.
    std::optional<Value> finish_number(string_view rest, error_code& ec) {
        number_.append(rest.data(), rest.size());
        std::optional<Value> number = detail::read_number(number_);
        number_.clear();
        if (!number) {
            ec = boost::json::error::exponent_overflow;
        }
        return number;
    }

private:
    std::string number_;
};

// Runs `Handler` over a document that arrives in pieces, split anywhere,
// keeping none of them: it accepts exactly what parse_json accepts.
template <class Handler> class PieceParser {
public:
    template <class... Args>
    explicit PieceParser(Args&&... args)
        : parser_(detail::parse_options(), std::forward<Args>(args)...) {}
    PieceParser(const PieceParser&) = delete;
    PieceParser& operator=(const PieceParser&) = delete;

    // The next piece. Once the text cannot be JSON, the rest is ignored.
    void write(std::string_view piece) {
        if (failed_ || piece.empty()) {
            return;
        }
        empty_ = false;
        feed(clamp_.feed(piece, scratch_), true);
        // The scratch copy of a rewritten piece is not kept between pieces.
        std::string().swap(scratch_);
    }

    // After the last piece: whether the pieces were exactly one JSON value.
    bool finish() {
        if (empty_) {
            return false;
        }
        feed(clamp_.finish(), false);
        return !failed_ && parser_.done();
    }

    const Handler& handler() const { return parser_.handler(); }

private:
    void feed(std::string_view text, bool more) {
        if (failed_) {
            return;
        }
        boost::json::error_code ec;
        auto used = parser_.write_some(more, text.data(), text.size(), ec);
        failed_ = ec.failed() || used != text.size();
    }

    detail::ExponentClamp clamp_;
    std::string scratch_;
    boost::json::basic_parser<Handler> parser_;
    bool failed_ = false;
    bool empty_ = true;
};

namespace detail {

// Runs `Handler` (made from `args`) over the whole input as one final buffer;
// the handler when the input is exactly one JSON value by the reading rules.
template <class Handler, class... Args>
std::optional<Handler> parse_with(std::string_view bytes, Args&&... args) {
    if (bytes.empty()) {
        return std::nullopt;
    }
    ExponentClamp clamp;
    std::string scratch;
    std::string_view text = clamp.feed(bytes, scratch);
    if (!clamp.finish().empty()) {
        scratch.append(clamp.finish()); // the text was rewritten into scratch
        text = scratch;
    }
    boost::json::basic_parser<Handler> parser(parse_options(), std::forward<Args>(args)...);
    boost::json::error_code ec;
    // Anything left after the value is an error, which write_some reports
    // only by consuming less than it was given.
    std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || !parser.done() || used != text.size()) {
        return std::nullopt;
    }
    return std::move(parser.handler());
}

} // namespace detail

} // namespace relay::json
