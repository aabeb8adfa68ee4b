#pragma once

// The transport-neutral request and response that both HTTP/1.1 and HTTP/2
// sessions hand to the router. No Beast or nghttp2 types appear here.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay::http {

class Upgrade;

// The HTTP version of a request, numbered major × 10 + minor as Beast numbers
// it. An HTTP/1 request line may name any digits (HTTP/1.2, HTTP/2.0), and
// the version is held as read, so a value may lie outside these three.
enum class HttpVersion : std::uint8_t { Http10 = 10, Http11 = 11, Http2 = 20 };

constexpr unsigned version_number(HttpVersion version) {
    return static_cast<unsigned>(version);
}

struct Header {
    std::string name; // lower case
    std::string value;
};

enum class BodyState {
    Complete, // the whole body is in `body`
    TooLarge, // over BODY_LIMIT; the rest was not read
    Failed,   // could not be read; `body_error` says why
};

// Lets a transport tell a waiting handler that nobody will read its answer
// (the caller closed its connection or reset its stream). Used only on the
// request's own executor.
class Abandonment {
public:
    // Runs `action` once when the request is abandoned (at once if it already was).
    void on_abandon(std::function<void()> action);
    // Drops the registered action; the handler calls this before it returns.
    void clear() { action_ = nullptr; }
    void abandon();
    bool abandoned() const { return abandoned_; }

private:
    bool abandoned_ = false;
    std::function<void()> action_;
};

// Takes a request's body as it arrives, for a route that reads its body:
// nothing of the body is kept but what the reader keeps. The bodies of other
// routes are discarded as they arrive.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    virtual void write(std::string_view piece) = 0;
    // Bytes the reader holds now.
    virtual std::size_t held() const = 0;
};

struct Request {
    std::string method; // as sent, e.g. "GET"
    HttpVersion version = HttpVersion::Http11;
    std::string target;          // origin-form path with any query
    std::vector<Header> headers; // in arrival order
    // Set by the transport when the route reads its body (see Router::body_reader).
    std::shared_ptr<BodyReader> body_reader;
    std::uint64_t body_length = 0; // bytes of body received
    BodyState body_state = BodyState::Complete;
    std::string body_error;
    // Whether the connection can be taken over after a 101 answer (HTTP/1.1 only).
    bool upgradable = false;
    // Set by the transport for requests whose handler may wait.
    std::shared_ptr<Abandonment> abandonment;

    // The first value of a header; `lower_name` must be lower case.
    std::optional<std::string_view> header(std::string_view lower_name) const;
};

struct Response {
    unsigned status = 200;
    std::vector<Header> headers;
    std::string body;
    // Set for HEAD: the length the GET body would have had; `body` is then empty.
    std::optional<std::size_t> head_content_length;
    // Set when the handler takes over the connection instead of answering.
    std::shared_ptr<Upgrade> upgrade;
};

Response empty_response(unsigned status);

// The answer for a body that could not be read whole (413 over the limit, 400
// otherwise), or none when the body is complete. Handlers that read the body
// call this first.
std::optional<Response> body_refusal(const Request& request);
Response text_response(unsigned status, std::string body);

inline constexpr std::string_view TEXT_PLAIN = "text/plain; charset=utf-8";

} // namespace relay::http
