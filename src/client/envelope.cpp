/*
 * Parses the one accepted spelling of the trigger envelope and builds the JSON for a failed
 * answer. parse_trigger_envelope drives a small forward-only Reader that alternates between fixed
 * text and quoted strings, so a reordered key or added whitespace makes the parse fail instead of
 * being tolerated. token_matches compares tokens separately; parsing does not check the token.
 */
#include <cstdint>

#include <vostrel_relay_client/protocol.hpp>
#include <vostrel_relay_client/responder.hpp>

// Reading the trigger envelope, whose shape the relay fixes byte for byte
// (compact JSON, keys in order), and writing failure answers. Pure.

namespace relay::client {

namespace {

// A cursor over text it does not own, so the viewed bytes must outlive it. at_ never passes the
// end of the text, which keeps substr in literal from throwing. A failed string() may leave the
// cursor midway, so the parse has to be abandoned then.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Moves the cursor only on a full match. Near the end substr returns fewer bytes, which then
    // compare unequal, so truncated input simply fails.
    bool literal(std::string_view expected) {
        if (text_.substr(at_, expected.size()) != expected) {
            return false;
        }
        at_ += expected.size();
        return true;
    }

    // Reads a quoted string and returns it unescaped. Nothing is returned for a missing quote on
    // either side, an unknown escape or a bad hex code; an empty string is a valid result.
    std::optional<std::string> string() {
        if (!literal("\"")) {
            return std::nullopt;
        }
        std::string out;
        while (at_ < text_.size()) {
            char c = text_[at_++];
            if (c == '"') {
                return out;
            }
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (at_ >= text_.size()) {
                return std::nullopt;
            }
            char e = text_[at_++];
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out.push_back(e);
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                // The relay escapes only characters below U+0020 this way.
                auto code = hex4();
                // Below 0x80 a code point is a single UTF-8 byte, so the cast loses nothing. For
                // example, 000a becomes a newline, while 00e9 fails the whole string.
                if (!code || *code >= 0x80) {
                    return std::nullopt;
                }
                out.push_back(static_cast<char>(*code));
                break;
            }
            default:
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    bool at_end() const { return at_ == text_.size(); }

private:
    // Takes exactly four hex digits in either case, most significant first: 001f gives 1 * 16 + 15
    // = 31. The value 16 marks a character that is no digit.
    std::optional<unsigned> hex4() {
        if (at_ + 4 > text_.size()) {
            return std::nullopt;
        }
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            char c = text_[at_++];
            unsigned digit = c >= '0' && c <= '9'   ? c - '0'
                             : c >= 'a' && c <= 'f' ? c - 'a' + 10
                             : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                    : 16;
            if (digit == 16) {
                return std::nullopt;
            }
            value = value * 16 + digit;
        }
        return value;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

} // namespace

std::optional<TriggerRequest> parse_trigger_envelope(std::string_view bytes) {
    Reader reader(bytes);
    TriggerRequest request;
    // Each prefix carries the punctuation since the previous value and stops before the opening
    // quote, which string() consumes. The order of the rows is the order required in the input.
    std::pair<std::string_view, std::string*> members[] = {
        {"{\"capability\":null,\"request\":{\"asset\":", &request.asset},
        {",\"id\":", &request.id},
        {",\"op\":", &request.op},
        {",\"source\":", &request.source},
        {",\"token\":", &request.token},
        {",\"vault\":", &request.vault},
    };
    for (auto& [prefix, field] : members) {
        if (!reader.literal(prefix)) {
            return std::nullopt;
        }
        auto value = reader.string();
        if (!value) {
            return std::nullopt;
        }
        *field = std::move(*value);
    }
    // at_end rejects bytes after the closing brace, and the operation name is compared only after
    // unescaping.
    if (!reader.literal("},\"version\":1}") || !reader.at_end() ||
        request.op != "persona_automation_trigger") {
        return std::nullopt;
    }
    return request;
}

// Visits each expected character even after a mismatch, gathering differences in one value instead
// of returning early. A shorter given token is reused from its start by the modulo, and an empty
// one is replaced by zero bytes to avoid dividing by zero. An empty expected token matches
// nothing.
bool token_matches(std::string_view expected, std::string_view given) {
    unsigned difference = expected.size() ^ given.size();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        char other = given.empty() ? '\0' : given[i % given.size()];
        difference |= static_cast<unsigned char>(expected[i] ^ other);
    }
    return difference == 0 && !expected.empty();
}

// The quotes around both values have to come from json_string, since none are written here.
std::string failure_answer(std::string_view code, std::string_view message) {
    return "{\"error\":{\"code\":" + json_string(code) + ",\"message\":" + json_string(message) +
           "},\"ok\":false}";
}

} // namespace relay::client
