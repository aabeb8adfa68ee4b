#include "relay/http/message.hpp"

namespace relay::http {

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

Response text_response(unsigned status, std::string body) {
    Response response;
    response.status = status;
    response.headers.push_back({"content-type", std::string(TEXT_PLAIN)});
    response.body = std::move(body);
    return response;
}

} // namespace relay::http
