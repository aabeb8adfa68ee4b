#include "relay/transport/http1_head.hpp"

#include <array>
#include <string>
#include <utility>

namespace relay::transport {

namespace {

constexpr std::array<bool, 256> make_token_table() {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) {
        table[c] = true;
    }
    for (int c = 'a'; c <= 'z'; ++c) {
        table[c] = true;
        table[c - 'a' + 'A'] = true;
    }
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) {
        table[static_cast<unsigned char>(c)] = true;
    }
    return table;
}
constexpr auto TOKEN = make_token_table();

bool is_token(char c) {
    return TOKEN[static_cast<unsigned char>(c)];
}
bool is_visible(char c) {
    return c > 0x20 && c < 0x7F;
}
bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_lower(std::string_view text, std::string_view lower_word) {
    if (text.size() != lower_word.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (lower(text[i]) != lower_word[i]) {
            return false;
        }
    }
    return true;
}

// A Connection value of tokens separated by commas, each with optional
// blanks around it; none for anything else (empty elements among them).
struct ConnectionTokens {
    bool close = false;
    bool keep_alive = false;
};
std::optional<ConnectionTokens> read_connection(std::string_view value) {
    ConnectionTokens tokens;
    std::size_t i = 0;
    for (;;) {
        while (i < value.size() && is_blank(value[i])) {
            ++i;
        }
        auto start = i;
        while (i < value.size() && is_token(value[i])) {
            ++i;
        }
        if (i == start) {
            return std::nullopt;
        }
        auto token = value.substr(start, i - start);
        tokens.close = tokens.close || equals_lower(token, "close");
        tokens.keep_alive = tokens.keep_alive || equals_lower(token, "keep-alive");
        while (i < value.size() && is_blank(value[i])) {
            ++i;
        }
        if (i == value.size()) {
            return tokens;
        }
        if (value[i] != ',') {
            return std::nullopt;
        }
        ++i;
    }
}

// The run of bytes at `i` that satisfy `part`, which must be non-empty and
// followed by `end`; `i` is left on `end`. None otherwise.
template <class Part>
std::optional<std::string_view> take_run(std::string_view input, std::size_t& i, Part part,
                                         char end) {
    const auto start = i;
    while (i < input.size() && part(input[i])) {
        ++i;
    }
    if (i == start || i >= input.size() || input[i] != end) {
        return std::nullopt;
    }
    return input.substr(start, i - start);
}

// The request line at the start of `input` (method, target, version) into
// `request`; the position just after its CRLF, or none when the line is not
// of the common form.
std::optional<std::size_t> read_request_line(std::string_view input, http::Request& request) {
    std::size_t i = 0;
    const auto method = take_run(input, i, is_token, ' ');
    if (!method) {
        return std::nullopt;
    }
    ++i;
    const auto target = take_run(input, i, is_visible, ' ');
    if (!target) {
        return std::nullopt;
    }
    ++i;
    constexpr std::string_view HTTP = "HTTP/1.";
    if (input.size() - i < HTTP.size() + 3 || input.substr(i, HTTP.size()) != HTTP) {
        return std::nullopt;
    }
    i += HTTP.size();
    const char minor = input[i];
    if ((minor != '0' && minor != '1') || input[i + 1] != '\r' || input[i + 2] != '\n') {
        return std::nullopt;
    }
    request.version = minor == '1' ? http::HttpVersion::Http11 : http::HttpVersion::Http10;
    request.method.assign(*method);
    request.target.assign(*target);
    return i + 3;
}

struct HeaderLine {
    std::string name; // lower case
    std::string_view value;
};

// The header line at `i`, with `i` moved just past its CRLF; none when the
// line is not of the common form.
std::optional<HeaderLine> read_header_line(std::string_view input, std::size_t& i) {
    const auto size = input.size();
    const auto name = take_run(input, i, is_token, ':');
    if (!name) {
        return std::nullopt;
    }
    ++i;
    while (i < size && is_blank(input[i])) {
        ++i;
    }
    auto value_start = i;
    auto value_end = i; // one past the last non-blank byte
    while (i < size && input[i] != '\r') {
        const char c = input[i];
        if (is_visible(c)) {
            value_end = i + 1;
        } else if (!is_blank(c)) {
            return std::nullopt;
        }
        ++i;
    }
    // The line must end in CRLF, and the next must not continue it.
    if (i + 2 >= size || input[i + 1] != '\n' || is_blank(input[i + 2])) {
        return std::nullopt;
    }
    i += 2;
    HeaderLine line{std::string(*name), input.substr(value_start, value_end - value_start)};
    for (auto& c : line.name) {
        c = lower(c);
    }
    return line;
}

// Takes a header line into the head, the Connection lines' tokens into
// `connection`; false when the head is to be left to Beast's parser.
bool take_header(CommonHead& head, ConnectionTokens& connection, HeaderLine line) {
    if (line.name == "content-length" || line.name == "transfer-encoding" ||
        line.name == "proxy-connection") {
        return false;
    }
    if (line.name == "connection") {
        // Every Connection value must be a list the parser accepts.
        auto tokens = read_connection(line.value);
        if (!tokens) {
            return false;
        }
        connection.close = connection.close || tokens->close;
        connection.keep_alive = connection.keep_alive || tokens->keep_alive;
    }
    // Beast's parser keeps the fields of one name together: a repeated
    // name goes after the last field of that name, not at the end.
    auto& headers = head.request.headers;
    auto at = headers.end();
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        if (it->name == line.name) {
            at = it + 1;
        }
    }
    headers.insert(at, {std::move(line.name), std::string(line.value)});
    return true;
}

} // namespace

std::optional<CommonHead> read_common_head(std::string_view input) {
    if (input.size() > COMMON_HEAD_LIMIT) {
        input = input.substr(0, COMMON_HEAD_LIMIT);
    }
    CommonHead head;
    auto& request = head.request;
    const auto line_end = read_request_line(input, request);
    if (!line_end) {
        return std::nullopt;
    }
    request.upgradable = request.version == http::HttpVersion::Http11;
    request.headers.reserve(8);
    // The Connection lines together: they are one list, so a close in any of
    // them ends the connection after the answer.
    ConnectionTokens connection;

    // Header lines, up to the blank line.
    auto i = *line_end;
    for (;;) {
        if (i >= input.size()) {
            return std::nullopt;
        }
        if (input[i] == '\r') {
            if (i + 1 >= input.size() || input[i + 1] != '\n') {
                return std::nullopt;
            }
            i += 2;
            break;
        }
        auto line = read_header_line(input, i);
        if (!line || !take_header(head, connection, std::move(*line))) {
            return std::nullopt;
        }
    }

    // HTTP/1.0 persists only when asked to; close wins over keep-alive.
    head.keep_alive = !connection.close &&
                      (request.version == http::HttpVersion::Http11 || connection.keep_alive);
    head.length = i;
    return head;
}

} // namespace relay::transport
