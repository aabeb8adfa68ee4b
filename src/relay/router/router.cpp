#include "relay/router/router.hpp"

#include "relay/router/path.hpp"
#include "relay/text/utf8.hpp"

namespace relay::router {

std::optional<http::Response> Router::decode(const Route& route,
                                             const std::vector<std::string_view>& captures,
                                             std::vector<std::string>& params) {
    params.reserve(captures.size());
    for (std::size_t i = 0; i < captures.size(); ++i) {
        auto decoded = percent_decode(captures[i]);
        if (!text::is_valid_utf8(decoded)) {
            return http::text_response(400,
                                       "Invalid URL: Invalid UTF-8 in `" + route.names[i] + "`");
        }
        params.push_back(std::move(decoded));
    }
    return std::nullopt;
}

boost::asio::awaitable<http::Response>
Router::run_handler(const Route& route, const std::vector<std::string_view>& captures,
                    const http::Request& request) {
    std::vector<std::string> params;
    if (auto refusal = decode(route, captures, params)) {
        co_return std::move(*refusal);
    }
    co_return co_await route.handler(request, std::move(params));
}

const Router::Route* Router::match(const http::Request& request,
                                   std::vector<std::string_view>& captures) const {
    auto path = request_path(request.target);
    for (const auto& route : routes_) {
        if (auto found = match_pattern(route.pattern, path)) {
            captures = std::move(*found);
            return &route;
        }
    }
    return nullptr;
}

bool Router::method_accepted(const Route& route, const http::Request& request) {
    if (route.method == RouteMethod::Get) {
        return request.method == "GET" || request.method == "HEAD";
    }
    return request.method == "POST";
}

std::optional<http::Response> Router::answer_before_body(const http::Request& request) const {
    std::vector<std::string_view> captures;
    const auto* route = match(request, captures);
    if (route == nullptr || !method_accepted(*route, request)) {
        return std::nullopt;
    }
    std::vector<std::string> params;
    return decode(*route, captures, params);
}

void Router::add(std::string pattern, RouteMethod method, Handler handler, bool may_wait,
                 std::function<std::shared_ptr<http::BodyReader>()> read_body) {
    auto names = capture_names(pattern);
    routes_.push_back({std::move(pattern), std::move(names), method, std::move(handler), nullptr,
                       may_wait, std::move(read_body)});
}

void Router::add(std::string pattern, RouteMethod method, ImmediateHandler handler) {
    auto names = capture_names(pattern);
    routes_.push_back({std::move(pattern), std::move(names), method, nullptr, std::move(handler),
                       false, nullptr});
}

std::shared_ptr<http::BodyReader> Router::body_reader(const http::Request& request) const {
    std::vector<std::string_view> captures;
    const auto* route = match(request, captures);
    if (route == nullptr || !route->read_body || !method_accepted(*route, request)) {
        return nullptr;
    }
    return route->read_body();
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

namespace {

// HEAD runs the GET handler and keeps only its body's length.
http::Response for_method(const http::Request& request, http::Response response) {
    if (request.method == "HEAD") {
        response.head_content_length = response.body.size();
        response.body.clear();
    }
    return response;
}

} // namespace

std::optional<http::Response> Router::decide(const http::Request& request, const Route*& route,
                                             std::vector<std::string_view>& captures) const {
    route = match(request, captures);
    if (route == nullptr) {
        return http::empty_response(404);
    }
    if (!method_accepted(*route, request)) {
        auto response = http::empty_response(405);
        response.headers.push_back(
            {"allow", route->method == RouteMethod::Get ? "GET,HEAD" : "POST"});
        return response;
    }
    if (!route->at_once) {
        return std::nullopt;
    }
    std::vector<std::string> params;
    if (auto refusal = decode(*route, captures, params)) {
        return for_method(request, std::move(*refusal));
    }
    return for_method(request, route->at_once(request, std::move(params)));
}

std::optional<http::Response> Router::answer_at_once(const http::Request& request) const {
    const Route* route = nullptr;
    std::vector<std::string_view> captures;
    return decide(request, route, captures);
}

boost::asio::awaitable<http::Response> Router::dispatch(const http::Request& request) const {
    const Route* route = nullptr;
    std::vector<std::string_view> captures;
    if (auto answer = decide(request, route, captures)) {
        co_return std::move(*answer);
    }
    auto response = co_await run_handler(*route, captures, request);
    co_return for_method(request, std::move(response));
}

} // namespace relay::router
