#include "relay/trigger/messages.hpp"

#include <cstdint>

namespace relay::trigger {

namespace {

const json::Value* member(const json::Value& value, std::string_view name) {
    const auto* object = value.get_if<json::Object>();
    if (object == nullptr) {
        return nullptr;
    }
    auto it = object->find(name);
    return it == object->end() ? nullptr : &it->second;
}

} // namespace

std::optional<std::string> extract_hook_id(const json::Value& body) {
    // A present "hook" decides even when it is unusable; "id" is only the fallback.
    const json::Value* candidate = member(body, "hook");
    if (candidate == nullptr) {
        candidate = member(body, "id");
    }
    if (candidate == nullptr) {
        return std::nullopt;
    }
    const auto* id = candidate->get_if<std::string>();
    if (id == nullptr || id->empty()) {
        return std::nullopt;
    }
    return *id;
}

std::string encode_trigger_envelope(std::string_view vault, std::string_view persona,
                                    std::string_view hook_id, std::string_view token) {
    json::Object request{
        {"asset", json::Value(persona)},
        {"id", json::Value(hook_id)},
        {"op", json::Value("persona_automation_trigger")},
        {"source", json::Value("webhook")},
        {"token", json::Value(token)},
        {"vault", json::Value(vault)},
    };
    json::Object envelope{
        {"capability", json::Value()},
        {"request", json::Value(std::move(request))},
        {"version", json::Value(std::uint64_t{1})},
    };
    return json::write_json(json::Value(std::move(envelope)));
}

unsigned answer_status(const json::Value& answer) {
    const json::Value* ok = member(answer, "ok");
    if (ok == nullptr || *ok != json::Value(false)) {
        return 200;
    }
    std::string_view code;
    if (const json::Value* error = member(answer, "error")) {
        if (const json::Value* code_value = member(*error, "code")) {
            if (const auto* text = code_value->get_if<std::string>()) {
                code = *text;
            }
        }
    }
    if (code == "LOCKED") {
        return 423;
    }
    if (code == "CONFLICT") {
        return 409;
    }
    if (code == "UNAUTHORIZED" || code == "PERMISSION_DENIED") {
        return 401;
    }
    return 400;
}

json::Value parse_answer(std::string_view payload) {
    if (auto answer = json::parse_json(payload)) {
        return std::move(*answer);
    }
    return json::Value(json::Object{{"ok", json::Value(false)}});
}

AnswerReply rewrite_answer(std::string_view payload) {
    if (auto rewritten = json::rewrite_json(payload, ANSWER_OUTLINE)) {
        return AnswerReply{answer_status(rewritten->outline), std::move(rewritten->text)};
    }
    auto failed = parse_answer({});
    return AnswerReply{answer_status(failed), json::write_json(failed)};
}

json::Value hook_error_body() {
    return json::Value(json::Object{{"error", json::Value("missing hook id in body.hook")}});
}

json::Value failure_body(std::string_view code, std::string_view message) {
    json::Object error{{"code", json::Value(code)}, {"message", json::Value(message)}};
    return json::Value(
        json::Object{{"error", json::Value(std::move(error))}, {"ok", json::Value(false)}});
}

bool is_acceptable_segment(std::string_view decoded) {
    if (decoded.empty()) {
        return false;
    }
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        auto byte = static_cast<unsigned char>(decoded[i]);
        if (byte < 0x20 || byte == 0x7F) {
            return false;
        }
        // U+0080..U+009F are C2 80..C2 9F; in valid UTF-8, C2 only ever leads.
        if (byte == 0xC2 && i + 1 < decoded.size()) {
            auto next = static_cast<unsigned char>(decoded[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                return false;
            }
        }
    }
    return true;
}

} // namespace relay::trigger
