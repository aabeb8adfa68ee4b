#include "relay/http/message.hpp"

namespace relay::http {

void Abandonment::on_abandon(std::function<void()> action) {
    if (abandoned_) {
        action();
        return;
    }
    action_ = std::move(action);
}

void Abandonment::abandon() {
    if (abandoned_) {
        return;
    }
    abandoned_ = true;
    if (auto action = std::move(action_)) {
        action();
    }
}

std::optional<std::string_view> Request::header(std::string_view lower_name) const {
    for (const auto& h : headers) {
        if (h.name == lower_name) {
            return std::string_view(h.value);
        }
    }
    return std::nullopt;
}

Response empty_response(unsigned status) {
    Response response;
    response.status = status;
    return response;
}

std::optional<Response> body_refusal(const Request& request) {
    switch (request.body_state) {
    case BodyState::Complete:
        return std::nullopt;
    case BodyState::TooLarge:
        return text_response(413, "Failed to buffer the request body: length limit exceeded");
    case BodyState::Failed:
        break;
    }
    return text_response(400, "Failed to buffer the request body: " + request.body_error);
}

Response text_response(unsigned status, std::string body) {
    Response response;
    response.status = status;
    response.headers.push_back({"content-type", std::string(TEXT_PLAIN)});
    response.body = std::move(body);
    return response;
}

} // namespace relay::http
