#pragma once

// The messages of an automation trigger: the webhook body's hook id, the envelope sent
// to the vault's client, how the client's answer maps to an HTTP status, and the bodies
// the relay answers with itself.

#include "relay/json/rewrite.hpp"
#include "relay/json/value.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace relay::trigger {

// The members of a webhook body that name its hook, for an outline of it
// (see json::outline_json).
inline constexpr json::OutlineMember HOOK_ID_OUTLINE[] = {{"hook"}, {"id"}};

// The members of the client's answer that decide its status: "ok", and the
// "code" of an "error" object.
inline constexpr std::string_view ANSWER_ERROR_MEMBERS[] = {"code"};
inline constexpr json::OutlineMember ANSWER_OUTLINE[] = {{"ok"}, {"error", ANSWER_ERROR_MEMBERS}};

// body.hook if present (whatever its type), else body.id; only a non-empty string is
// a hook id. `body` may be the document or its outline by HOOK_ID_OUTLINE.
std::optional<std::string> extract_hook_id(const json::Value& body);

// The compact JSON envelope the vault's client receives for one trigger.
std::string encode_trigger_envelope(std::string_view vault, std::string_view persona,
                                    std::string_view hook_id, std::string_view token);

// The HTTP status for the client's answer: 200 unless it says "ok": false, then by
// its error code. `answer` may be the document or its outline by ANSWER_OUTLINE.
unsigned answer_status(const json::Value& answer);

// The client's answer, or {"ok":false} when it is not JSON.
json::Value parse_answer(std::string_view payload);

// The status and the rewritten body for the client's answer payload (the body
// of {"ok":false} when it is not JSON), written without building a value.
struct AnswerReply {
    unsigned status;
    std::string body;
};
AnswerReply rewrite_answer(std::string_view payload);

// {"error":"missing hook id in body.hook"}
json::Value hook_error_body();

// {"error":{"code":CODE,"message":MESSAGE},"ok":false}
json::Value failure_body(std::string_view code, std::string_view message);

// Whether a decoded (valid UTF-8) vault or persona path segment may be used: not
// empty and free of C0 and C1 control characters and DEL.
bool is_acceptable_segment(std::string_view decoded);

} // namespace relay::trigger
