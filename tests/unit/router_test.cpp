#include "relay/router/path.hpp"
#include "relay/router/router.hpp"
#include "relay/text/utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace relay::router {
namespace {

TEST(Path, RequestPathDropsQueryAndAuthority) {
    EXPECT_EQ(request_path("/health?x=1"), "/health");
    EXPECT_EQ(request_path("/health"), "/health");
    EXPECT_EQ(request_path("http://host:1/health?q"), "/health");
    EXPECT_EQ(request_path("http://host"), "/");
    EXPECT_EQ(request_path("/a?b://c"), "/a");
}

TEST(Path, MatchPattern) {
    struct Case {
        std::string pattern;
        std::string path;
        std::optional<std::vector<std::string>> captures;
    };
    const std::vector<Case> cases = {
        {"/health", "/health", std::vector<std::string>{}},
        {"/health", "/health/", std::nullopt},
        {"/health", "/Health", std::nullopt},
        {"/health", "/", std::nullopt},
        {"/v1/rpc/{room}/{slot}", "/v1/rpc/r/a", std::vector<std::string>{"r", "a"}},
        {"/v1/rpc/{room}/{slot}", "/v1/rpc/r", std::nullopt},
        {"/v1/rpc/{room}/{slot}", "/v1/rpc/r/", std::nullopt},
        {"/v1/rpc/{room}/{slot}", "/v1/rpc//a", std::nullopt},
        {"/v1/rpc/{room}/{slot}", "/v1/rpc/r/a/x", std::nullopt},
        {"/v1/rpc/{room}/{slot}", "/v1/rpc/r%2Fx/a", std::vector<std::string>{"r%2Fx", "a"}},
        {"/v1/persona/{room}/{vault}/{persona}/automation/trigger",
         "/v1/persona/r/v/p/automation/trigger", std::vector<std::string>{"r", "v", "p"}},
        {"/v1/persona/{room}/{vault}/{persona}/automation/trigger",
         "/v1/persona/r/v/p/automation/trigger/", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + " " + c.path);
        auto got = match_pattern(c.pattern, c.path);
        ASSERT_EQ(got.has_value(), c.captures.has_value());
        if (got) {
            std::vector<std::string> text(got->begin(), got->end());
            EXPECT_EQ(text, *c.captures);
        }
    }
}

TEST(Path, PercentDecode) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc", "abc"}, {"a%41", "aA"},         {"%2f%2F", "//"},
        {"%zz", "%zz"}, {"%4", "%4"},           {"%", "%"},
        {"a+b", "a+b"}, {"%C3%A9", "\xC3\xA9"}, {"%00", std::string(1, '\0')},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(percent_decode(in), out);
    }
}

TEST(Text, Utf8Validation) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9", true},
        {"\xE2\x82\xAC", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xFF", false},
        {"\xC3", false},
        {"\xC0\xAF", false},         // overlong
        {"\xE0\x80\xAF", false},     // overlong
        {"\xED\xA0\x80", false},     // surrogate
        {"\xF4\x90\x80\x80", false}, // above U+10FFFF
        {"\xC3\x28", false},
    };
    for (const auto& [bytes, valid] : cases) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(text::is_valid_utf8(bytes), valid);
    }
}

boost::asio::awaitable<http::Response> echo_params(const http::Request&,
                                                   std::vector<std::string> params) {
    std::string joined;
    for (const auto& p : params) {
        joined += p + "|";
    }
    co_return http::text_response(200, joined);
}

class Dispatch : public ::testing::Test {
protected:
    Dispatch() {
        router_.add("/health", RouteMethod::Get, echo_params);
        router_.add("/v1/rpc/{room}/{slot}", RouteMethod::Get, echo_params);
        router_.add("/v1/persona/{room}/{vault}/{persona}/automation/trigger", RouteMethod::Post,
                    echo_params);
    }

    http::Response dispatch(std::string method, std::string target) {
        http::Request request;
        request.method = std::move(method);
        request.target = std::move(target);
        boost::asio::io_context context;
        auto future =
            boost::asio::co_spawn(context, router_.dispatch(request), boost::asio::use_future);
        context.run();
        return future.get();
    }

    Router router_;
};

std::string header(const http::Response& response, std::string_view name) {
    for (const auto& h : response.headers) {
        if (h.name == name) {
            return h.value;
        }
    }
    return "<none>";
}

TEST_F(Dispatch, Answers) {
    struct Case {
        std::string method;
        std::string target;
        unsigned status;
        std::string allow;
        std::string body;
    };
    const std::string trigger = "/v1/persona/r/v/p/automation/trigger";
    const std::vector<Case> cases = {
        {"GET", "/health", 200, "<none>", ""},
        {"GET", "/health?x=1", 200, "<none>", ""},
        {"GET", "/health/", 404, "<none>", ""},
        {"GET", "/", 404, "<none>", ""},
        {"POST", "/health", 405, "GET,HEAD", ""},
        {"OPTIONS", "/health", 405, "GET,HEAD", ""},
        {"DELETE", "/v1/rpc/r/a", 405, "GET,HEAD", ""},
        {"GET", trigger, 405, "POST", ""},
        {"HEAD", trigger, 405, "POST", ""},
        {"POST", trigger, 200, "<none>", "r|v|p|"},
        {"GET", "/v1/rpc/r%41/a", 200, "<none>", "rA|a|"},
        {"GET", "/v1/rpc/%FF/a", 400, "<none>", "Invalid URL: Invalid UTF-8 in `room`"},
        {"GET", "/v1/rpc/%FF/%FF", 400, "<none>", "Invalid URL: Invalid UTF-8 in `room`"},
        {"GET", "/v1/rpc/r/%C3", 400, "<none>", "Invalid URL: Invalid UTF-8 in `slot`"},
        // A wrong method is answered before the captures are decoded.
        {"PUT", "/v1/rpc/%FF/a", 405, "GET,HEAD", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto response = dispatch(c.method, c.target);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(header(response, "allow"), c.allow);
        if (c.status != 200) {
            EXPECT_EQ(response.body, c.body);
        } else if (!c.body.empty()) {
            EXPECT_EQ(response.body, c.body);
        }
    }
}

TEST_F(Dispatch, HeadRunsGetHandlerAndKeepsLength) {
    auto get = dispatch("GET", "/v1/rpc/room/a");
    auto head = dispatch("HEAD", "/v1/rpc/room/a");
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.body, "");
    ASSERT_TRUE(head.head_content_length.has_value());
    EXPECT_EQ(*head.head_content_length, get.body.size());
    EXPECT_EQ(header(head, "content-type"), header(get, "content-type"));
}

// What needs no waiting is answered without a coroutine, exactly as
// dispatch() answers it; a route that may wait is left to dispatch().
TEST_F(Dispatch, AnswersAtOnceWhatNeedsNoWait) {
    router_.add("/now/{x}", RouteMethod::Get,
                ImmediateHandler([](const http::Request&, std::vector<std::string> params) {
                    return http::text_response(200, "now " + params[0]);
                }));
    struct Case {
        std::string method;
        std::string target;
        std::optional<unsigned> at_once; // none: left to dispatch()
    };
    const std::vector<Case> cases = {
        {"GET", "/now/a%41", 200},        {"HEAD", "/now/a", 200},
        {"GET", "/now/%FF", 400},         {"POST", "/now/a", 405},
        {"GET", "/nowhere", 404},         {"POST", "/health", 405},
        {"GET", "/health", std::nullopt}, {"GET", "/v1/rpc/%FF/a", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        http::Request request;
        request.method = c.method;
        request.target = c.target;
        auto answer = router_.answer_at_once(request);
        ASSERT_EQ(answer.has_value(), c.at_once.has_value());
        if (!answer) {
            continue;
        }
        auto dispatched = dispatch(c.method, c.target);
        EXPECT_EQ(answer->status, *c.at_once);
        EXPECT_EQ(answer->status, dispatched.status);
        EXPECT_EQ(answer->body, dispatched.body);
        EXPECT_EQ(answer->head_content_length, dispatched.head_content_length);
        EXPECT_EQ(header(*answer, "allow"), header(dispatched, "allow"));
    }
    http::Request head;
    head.method = "HEAD";
    head.target = "/now/abc";
    auto answer = router_.answer_at_once(head);
    EXPECT_EQ(answer->body, "");
    EXPECT_EQ(answer->head_content_length, std::string("now abc").size());
}

} // namespace
} // namespace relay::router
