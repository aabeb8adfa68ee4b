#include "relay/json/rewrite.hpp"
#include "relay/json/value.hpp"
#include "relay/trigger/bearer_token.hpp"
#include "relay/trigger/hook_reader.hpp"
#include "relay/trigger/messages.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace relay::trigger {
namespace {

json::Value parsed(const std::string& text) {
    auto value = json::parse_json(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value.value_or(json::Value());
}

TEST(TriggerHookId, TakesHookOrElseId) {
    struct Case {
        std::string body;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {R"({"hook":"h1"})", "h1"},
        {R"({"id":"x"})", "x"},
        {R"({"hook":"h1","id":"x"})", "h1"},
        {R"({"hook":" spaced \n"})", " spaced \n"},
        {"{\"hook\":\"\xC3\xA9\"}", "\xC3\xA9"},
        // A present "hook" decides, even when unusable.
        {R"({"hook":7,"id":"x"})", std::nullopt},
        {R"({"hook":null,"id":"x"})", std::nullopt},
        {R"({"hook":"","id":"x"})", std::nullopt},
        {R"({"hook":["h"]})", std::nullopt},
        {R"({"hook":{"id":"h"}})", std::nullopt},
        {R"({"hook":""})", std::nullopt},
        {R"({"id":""})", std::nullopt},
        {R"({"id":1})", std::nullopt},
        {R"({"Hook":"h"})", std::nullopt},
        {R"({})", std::nullopt},
        {R"(["hook","h"])", std::nullopt},
        {R"("h")", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(extract_hook_id(parsed(c.body)), c.expected);
        auto outline = json::outline_json(c.body, HOOK_ID_OUTLINE);
        ASSERT_TRUE(outline.has_value());
        EXPECT_EQ(extract_hook_id(*outline), c.expected);
    }
}

// The body read as it arrives, split anywhere, finds the same hook id as the
// whole body parsed, and fails where parsing fails.
TEST(TriggerHookId, ReadAsTheBodyArrives) {
    const std::vector<std::string> bodies = {
        R"({"hook":"h1","id":"x"})",
        R"( {"pad":[1,{"hook":"inner"}],"id":"x\u00e9"} )",
        R"({"hook":"a","hook":7})",
        R"({"hook":7,"hook":"b"})",
        R"({"hooks":"a","i":"b","id":"c"})",
        R"({"id":"x","n":0e2147483648})",
        R"({"id":"x","n":1e400})",
        R"({"id":"x"} trailing)",
        R"({"id":"x")",
        R"(["hook","h"])",
        "",
        " ",
        "\"\xff\"",
    };
    for (const auto& body : bodies) {
        const auto parsed_whole = json::parse_json(body);
        const auto expected = parsed_whole ? extract_hook_id(*parsed_whole) : std::nullopt;
        for (std::size_t split = 0; split <= body.size(); ++split) {
            SCOPED_TRACE(body + " split at " + std::to_string(split));
            HookIdReader reader;
            reader.write(std::string_view(body).substr(0, split));
            reader.write(std::string_view(body).substr(split));
            EXPECT_EQ(reader.finish(), expected);
        }
    }
}

TEST(TriggerBearerToken, AcceptsOnlyTheBearerScheme) {
    struct Case {
        std::optional<std::string> header;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, ""},
        {"", ""},
        {"Bearer tok", "tok"},
        {"bearer x", "x"},
        {"Bearer \t tok \t", "tok"},
        {"Bearer a b", "a b"},
        {"Bearer  \ttok\tx ", "tok\tx"},
        {"Bearer !~", "!~"},
        {"Bearer", ""},
        {"Bearer ", ""},
        {"Bearer    ", ""},
        {"Bearer \t", ""},
        {"BEARER x", ""},
        {"BeArEr x", ""},
        {"Bearer\tx", ""},
        {"Bearerx", ""},
        {" Bearer x", ""},
        {"Basic x", ""},
        {"Token x", ""},
        {"Bearer t\xC3\xA9", ""},
        {"Bearer t\x7F", ""},
        {"Bearer t\x01", ""},
        {"Bearer t\r\n", ""},
        {std::string("Bearer t\0", 9), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.header));
        std::optional<std::string_view> header;
        if (c.header) {
            header = *c.header;
        }
        EXPECT_EQ(bearer_token(header), c.expected);
    }
}

TEST(TriggerAnswer, MapsAnswerToStatus) {
    struct Case {
        std::string answer;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {R"({"ok":true})", 200},
        {R"({})", 200},
        {R"({"ok":"false"})", 200},
        {R"({"ok":0})", 200},
        {R"({"ok":null,"error":{"code":"LOCKED"}})", 200},
        {R"({"ok":true,"error":{"code":"LOCKED"}})", 200},
        {R"([{"ok":false}])", 200},
        {R"("x")", 200},
        {"false", 200},
        {"null", 200},
        {R"({"ok":false,"error":{"code":"LOCKED"}})", 423},
        {R"({"ok":false,"error":{"code":"CONFLICT","message":"m"}})", 409},
        {R"({"ok":false,"error":{"code":"UNAUTHORIZED"}})", 401},
        {R"({"ok":false,"error":{"code":"PERMISSION_DENIED"}})", 401},
        {R"({"ok":false,"error":{"code":"NOT_FOUND"}})", 400},
        {R"({"ok":false,"error":{"code":"locked"}})", 400},
        {R"({"ok":false,"error":{"code":"LOCKED "}})", 400},
        {R"({"ok":false,"error":{"code":""}})", 400},
        {R"({"ok":false,"error":{"code":423}})", 400},
        {R"({"ok":false,"error":"CONFLICT"})", 400},
        {R"({"ok":false,"code":"CONFLICT"})", 400},
        {R"({"ok":false,"error":{}})", 400},
        {R"({"ok":false})", 400},
        {R"({"ok":true,"ok":false})", 400},
        {R"({"ok":false,"ok":true})", 200},
        // The last "error" decides, and only its own "code".
        {R"({"ok":false,"error":{"code":"LOCKED"},"error":{}})", 400},
        {R"({"ok":false,"error":"x","error":{"code":"LOCKED"}})", 423},
        {R"({"ok":false,"error":{"code":"LOCKED","code":"CONFLICT"}})", 409},
        {R"({"ok":false,"error":{"x":{"code":"LOCKED"}}})", 400},
        {R"({"ok":false,"error":{"code":["LOCKED"]}})", 400},
        {R"({"x":{"ok":true},"error":{"code":"CONFLICT"},"ok":false})", 409},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(answer_status(parsed(c.answer)), c.status);
        EXPECT_EQ(rewrite_answer(c.answer).status, c.status);
    }
}

TEST(TriggerAnswer, ParsesAnswerOrStandsInFailure) {
    struct Case {
        std::string payload;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"", R"({"ok":false})"},
        {"not json", R"({"ok":false})"},
        {R"({"ok":true} x)", R"({"ok":false})"},
        {"\"\xC3\x28\"", R"({"ok":false})"},
        {R"( {"ok":true,"data":[1]} )", R"({"data":[1],"ok":true})"},
        {"[]", "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(json::write_json(parse_answer(c.payload)), c.written);
        EXPECT_EQ(rewrite_answer(c.payload).body, c.written);
    }
    EXPECT_EQ(answer_status(parse_answer("not json")), 400U);
    EXPECT_EQ(rewrite_answer("not json").status, 400U);
}

TEST(TriggerBodies, WriteExactBytes) {
    struct Case {
        json::Value body;
        std::string written;
    };
    const std::vector<Case> cases = {
        {hook_error_body(), R"({"error":"missing hook id in body.hook"})"},
        {failure_body("CONFLICT", "relay client slot is in use"),
         R"({"error":{"code":"CONFLICT","message":"relay client slot is in use"},"ok":false})"},
        {failure_body("CONFLICT", "relay webhook is in flight"),
         R"({"error":{"code":"CONFLICT","message":"relay webhook is in flight"},"ok":false})"},
        {failure_body("X\"", "a\nb"), R"({"error":{"code":"X\"","message":"a\nb"},"ok":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(json::write_json(c.body), c.written);
    }
}

TEST(TriggerEnvelope, EncodesExactBytes) {
    struct Case {
        std::string vault, persona, hook_id, token;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"v1", "p1", "h1", "t1",
         R"({"capability":null,"request":{"asset":"p1","id":"h1","op":"persona_automation_trigger",)"
         R"("source":"webhook","token":"t1","vault":"v1"},"version":1})"},
        {"v\\", "p\xC3\xA9/", "h\x01", "t\"\tx",
         R"({"capability":null,"request":{"asset":"p)"
         "\xC3\xA9"
         R"(/","id":"h\u0001","op":"persona_automation_trigger",)"
         R"("source":"webhook","token":"t\"\tx","vault":"v\\"},"version":1})"},
        {"v", "p", "h", "",
         R"({"capability":null,"request":{"asset":"p","id":"h","op":"persona_automation_trigger",)"
         R"("source":"webhook","token":"","vault":"v"},"version":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(encode_trigger_envelope(c.vault, c.persona, c.hook_id, c.token), c.written);
    }
}

TEST(TriggerSegment, RefusesEmptyAndControlCharacters) {
    struct Case {
        std::string segment;
        bool acceptable;
    };
    const std::vector<Case> cases = {
        {"", false},
        {"\n", false},
        {std::string("a\0b", 3), false},
        {"a\x1F", false},
        {"\x7F", false},
        {"a\xC2\x80", false},
        {"\xC2\x85", false},
        {"\xC2\x9F", false},
        {"\xC2\xA0", true},
        {"\xC3\x80", true},
        {"\xC4\x80", true},
        {"my vault", true},
        {"persona-1_~.%", true},
        {"\xE2\x82\xAC\xF0\x9F\x98\x80", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.segment));
        EXPECT_EQ(is_acceptable_segment(c.segment), c.acceptable);
    }
}

} // namespace
} // namespace relay::trigger
