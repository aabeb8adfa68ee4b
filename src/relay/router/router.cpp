#include "relay/router/router.hpp"

#include "relay/router/path.hpp"
#include "relay/text/utf8.hpp"

namespace relay::router {

boost::asio::awaitable<http::Response>
Router::run_handler(const Route& route, const std::vector<std::string_view>& captures,
                    const http::Request& request) {
    std::vector<std::string> params;
    params.reserve(captures.size());
    for (std::size_t i = 0; i < captures.size(); ++i) {
        auto decoded = percent_decode(captures[i]);
        if (!text::is_valid_utf8(decoded)) {
            co_return http::text_response(400,
                                          "Invalid URL: Invalid UTF-8 in `" + route.names[i] + "`");
        }
        params.push_back(std::move(decoded));
    }
    co_return co_await route.handler(request, std::move(params));
}

void Router::add(std::string pattern, RouteMethod method, Handler handler, bool may_wait) {
    auto names = capture_names(pattern);
    routes_.push_back({std::move(pattern), std::move(names), method, std::move(handler), may_wait});
}

bool Router::waits_long(const http::Request& request) const {
    auto path = request_path(request.target);
    for (const auto& route : routes_) {
        if (route.may_wait && match_pattern(route.pattern, path)) {
            return request.method == (route.method == RouteMethod::Post ? "POST" : "GET");
        }
    }
    return false;
}

boost::asio::awaitable<http::Response> Router::dispatch(const http::Request& request) const {
    auto path = request_path(request.target);
    for (const auto& route : routes_) {
        auto captures = match_pattern(route.pattern, path);
        if (!captures) {
            continue;
        }
        bool head = false;
        if (route.method == RouteMethod::Get) {
            head = request.method == "HEAD";
            if (request.method != "GET" && !head) {
                auto response = http::empty_response(405);
                response.headers.push_back({"allow", "GET,HEAD"});
                co_return response;
            }
        } else if (request.method != "POST") {
            auto response = http::empty_response(405);
            response.headers.push_back({"allow", "POST"});
            co_return response;
        }

        auto response = co_await run_handler(route, *captures, request);
        if (head) {
            response.head_content_length = response.body.size();
            response.body.clear();
        }
        co_return response;
    }
    co_return http::empty_response(404);
}

} // namespace relay::router
