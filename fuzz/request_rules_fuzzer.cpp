// The pure request rules, each against an independent statement of the rule:
// bearer tokens, room ids and slots, percent-decoding and UTF-8 validation,
// path matching against the relay's own route patterns, vault and persona
// segments, and the hook id and answer status read from parsed JSON.

#include "relay/json/value.hpp"
#include "relay/registry/room_id.hpp"
#include "relay/router/path.hpp"
#include "relay/text/utf8.hpp"
#include "relay/trigger/bearer_token.hpp"
#include "relay/trigger/messages.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace relay;

[[noreturn]] void fail(const char* what, std::string_view input) {
    std::fprintf(stderr, "\nproperty broken: %s\ninput (%zu bytes): ", what, input.size());
    for (unsigned char c : input.substr(0, 512)) {
        std::fprintf(stderr, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02x", c);
    }
    std::fprintf(stderr, "\n");
    std::abort();
}

#define CHECK(condition, input)                                                                    \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            fail(#condition, input);                                                               \
        }                                                                                          \
    } while (false)

const std::vector<std::string_view> ROUTE_PATTERNS = {
    "/health",
    "/v1/channel/{room}/{slot}",
    "/v1/rpc/{room}/{slot}",
    "/v1/persona/{room}/{vault}/{persona}/automation/trigger",
};

// ---- independent statements of the rules ----

// Decodes one code point; length 0 when the bytes are not well-formed UTF-8.
std::size_t reference_utf8_length(std::string_view bytes, std::uint32_t& code_point) {
    auto b = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i]));
    };
    std::uint32_t lead = b(0);
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    if (length == 0 || length > bytes.size()) {
        return 0;
    }
    if (length == 1) {
        code_point = lead;
        return 1;
    }
    std::uint32_t cp = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((b(i) & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    code_point = cp;
    return length;
}

std::optional<std::vector<std::uint32_t>> reference_decode(std::string_view bytes) {
    std::vector<std::uint32_t> code_points;
    while (!bytes.empty()) {
        std::uint32_t cp = 0;
        auto length = reference_utf8_length(bytes, cp);
        if (length == 0) {
            return std::nullopt;
        }
        code_points.push_back(cp);
        bytes.remove_prefix(length);
    }
    return code_points;
}

bool reference_room_id(std::string_view room) {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    return room.size() == 43 && room.find_first_not_of(alphabet) == std::string_view::npos;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// ---- checks ----

void check_utf8(std::string_view bytes) {
    auto decoded = reference_decode(bytes);
    CHECK(text::is_valid_utf8(bytes) == decoded.has_value(), bytes);
    // The units cover the input exactly; each is valid exactly when the
    // reference decodes it, and an invalid unit is never longer than needed.
    std::string_view rest = bytes;
    while (!rest.empty()) {
        auto unit = text::next_utf8_unit(rest);
        CHECK(unit.length >= 1 && unit.length <= 4 && unit.length <= rest.size(), bytes);
        std::uint32_t cp = 0;
        auto reference = reference_utf8_length(rest, cp);
        if (unit.valid) {
            CHECK(reference == unit.length, bytes);
        } else {
            CHECK(reference == 0, bytes);
        }
        rest.remove_prefix(unit.length);
    }
}

void check_percent_decode(std::string_view segment) {
    std::string decoded = router::percent_decode(segment);
    CHECK(decoded.size() <= segment.size(), segment);
    if (segment.find('%') == std::string_view::npos) {
        CHECK(decoded == segment, segment);
    }
    // Encoding every byte and decoding gives the bytes back, in either case.
    static constexpr char upper[] = "0123456789ABCDEF";
    static constexpr char lower[] = "0123456789abcdef";
    std::string encoded;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        auto byte = static_cast<unsigned char>(segment[i]);
        const char* digits = i % 2 == 0 ? upper : lower;
        encoded += '%';
        encoded += digits[byte >> 4];
        encoded += digits[byte & 0xF];
    }
    CHECK(router::percent_decode(encoded) == segment, segment);
    check_utf8(decoded);
}

void check_bearer(std::string_view value) {
    std::string token = trigger::bearer_token(value);
    CHECK(trigger::bearer_token(std::nullopt).empty(), value);
    bool printable = true;
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        printable = printable && (c == '\t' || (byte >= 0x20 && byte <= 0x7E));
    }
    bool scheme = value.starts_with("Bearer ") || value.starts_with("bearer ");
    if (!printable || !scheme) {
        CHECK(token.empty(), value);
        return;
    }
    std::string_view rest = value.substr(7);
    auto first = rest.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        CHECK(token.empty(), value);
        return;
    }
    auto last = rest.find_last_not_of(" \t");
    CHECK(token == rest.substr(first, last - first + 1), value);
    CHECK(!token.empty() && !is_blank(token.front()) && !is_blank(token.back()), value);
}

void check_room_and_slot(std::string_view text) {
    CHECK(registry::is_valid_room_id(text) == reference_room_id(text), text);
    auto index = registry::slot_index(text);
    if (text == "a") {
        CHECK(index == std::optional<std::size_t>(0), text);
    } else if (text == "b") {
        CHECK(index == std::optional<std::size_t>(1), text);
    } else {
        CHECK(!index, text);
    }
}

void check_segment(std::string_view decoded) {
    auto code_points = reference_decode(decoded);
    if (!code_points) {
        return; // only decoded, valid UTF-8 segments reach the rule
    }
    bool acceptable = !code_points->empty();
    for (auto cp : *code_points) {
        acceptable = acceptable && cp >= 0x20 && !(cp >= 0x7F && cp <= 0x9F);
    }
    CHECK(trigger::is_acceptable_segment(decoded) == acceptable, decoded);
}

std::string fill_pattern(std::string_view pattern, const std::vector<std::string>& segments) {
    std::string path;
    std::size_t next = 0;
    while (!pattern.empty()) {
        if (pattern.front() == '{') {
            pattern.remove_prefix(pattern.find('}') + 1);
            path += segments[next++];
        } else {
            auto literal = pattern.substr(0, pattern.find('{'));
            path += literal;
            pattern.remove_prefix(literal.size());
        }
    }
    return path;
}

void check_paths(std::string_view target, const std::vector<std::string>& pieces) {
    auto path = router::request_path(target);
    CHECK(path.find('?') == std::string_view::npos, target);
    if (target.starts_with("/")) {
        CHECK(path == target.substr(0, target.find('?')), target);
    }
    for (auto pattern : ROUTE_PATTERNS) {
        auto names = router::capture_names(pattern);
        // Whatever matches is the pattern with its captures put back.
        if (auto captures = router::match_pattern(pattern, path)) {
            CHECK(captures->size() == names.size(), target);
            std::vector<std::string> segments;
            for (auto capture : *captures) {
                CHECK(!capture.empty() && capture.find('/') == std::string_view::npos, target);
                segments.emplace_back(capture);
            }
            CHECK(fill_pattern(pattern, segments) == path, target);
        }
        // Segments without '/' put into the pattern are matched and given back.
        if (pieces.size() >= names.size()) {
            std::vector<std::string> segments(pieces.begin(),
                                              pieces.begin() + static_cast<long>(names.size()));
            bool usable = true;
            for (const auto& segment : segments) {
                usable = usable && !segment.empty() && segment.find('/') == std::string::npos;
            }
            if (usable) {
                auto filled = fill_pattern(pattern, segments);
                auto captures = router::match_pattern(pattern, filled);
                CHECK(captures.has_value(), filled);
                for (std::size_t i = 0; i < segments.size(); ++i) {
                    CHECK((*captures)[i] == segments[i], filled);
                }
            }
        }
    }
}

const json::Value* member(const json::Value& value, std::string_view name) {
    const auto* object = value.get_if<json::Object>();
    if (object == nullptr) {
        return nullptr;
    }
    auto found = object->find(name);
    return found == object->end() ? nullptr : &found->second;
}

void check_messages(std::string_view bytes) {
    auto body = json::parse_json(bytes);
    if (!body) {
        // An answer that is not JSON reads as {"ok":false}, status 400.
        auto answer = trigger::parse_answer(bytes);
        CHECK(json::write_json(answer) == R"({"ok":false})", bytes);
        CHECK(trigger::answer_status(answer) == 400, bytes);
        return;
    }
    // Hook id: "hook" when present, whatever it holds; "id" only without it.
    const json::Value* chosen = member(*body, "hook");
    if (chosen == nullptr) {
        chosen = member(*body, "id");
    }
    std::optional<std::string> expected_hook;
    if (chosen != nullptr) {
        if (const auto* text = chosen->get_if<std::string>(); text != nullptr && !text->empty()) {
            expected_hook = *text;
        }
    }
    CHECK(trigger::extract_hook_id(*body) == expected_hook, bytes);

    // Status: 200 unless "ok" is exactly false; then by error.code.
    unsigned status = trigger::answer_status(*body);
    const json::Value* ok = member(*body, "ok");
    if (ok == nullptr || !(*ok == json::Value(false))) {
        CHECK(status == 200, bytes);
    } else {
        std::string code;
        if (const auto* error = member(*body, "error")) {
            if (const auto* code_value = member(*error, "code")) {
                if (const auto* text = code_value->get_if<std::string>()) {
                    code = *text;
                }
            }
        }
        unsigned expected = code == "LOCKED"                                        ? 423
                            : code == "CONFLICT"                                    ? 409
                            : code == "UNAUTHORIZED" || code == "PERMISSION_DENIED" ? 401
                                                                                    : 400;
        CHECK(status == expected, bytes);
    }
    CHECK(trigger::parse_answer(bytes) == *body, bytes);

    // The envelope carries every part exactly and parses as JSON.
    if (expected_hook) {
        auto envelope = json::parse_json(
            trigger::encode_trigger_envelope("vault", "persona", *expected_hook, "token"));
        CHECK(envelope.has_value(), bytes);
        const auto* request = member(*envelope, "request");
        CHECK(request != nullptr, bytes);
        const auto* id = member(*request, "id");
        CHECK(id != nullptr && *id == json::Value(*expected_hook), bytes);
    }
}

// Splits the input at 0xFF bytes into pieces.
std::vector<std::string> split(std::string_view input) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        auto end = input.find('\xFF', start);
        pieces.emplace_back(input.substr(start, end - start));
        if (end == std::string_view::npos) {
            return pieces;
        }
        start = end + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto pieces = split(input);
    for (const auto& piece : pieces) {
        check_utf8(piece);
        check_percent_decode(piece);
        check_bearer(piece);
        check_room_and_slot(piece);
        check_segment(router::percent_decode(piece));
        check_messages(piece);
    }
    std::vector<std::string> rest(pieces.begin() + 1, pieces.end());
    check_paths(pieces.front(), rest);
    return 0;
}
