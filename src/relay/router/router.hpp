#pragma once

#include "relay/http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay::router {

enum class RouteMethod { Get, Post };

// A handler receives its percent-decoded captures in pattern order. It may wait
// (the coroutine holds no thread while it does).
using Handler = std::function<boost::asio::awaitable<http::Response>(const http::Request&,
                                                                     std::vector<std::string>)>;

// A handler that answers at once, without waiting for anything.
using ImmediateHandler =
    std::function<http::Response(const http::Request&, std::vector<std::string>)>;

// An immutable route table once built; shared read-only by every connection.
class Router {
public:
    // `may_wait`: the handler may take long to answer, so the transport watches
    // for the caller leaving meanwhile (see waits_long()).
    // `read_body`: makes the reader of the body for requests this route's
    // handler runs for; without one, the body is discarded as it arrives.
    void add(std::string pattern, RouteMethod method, Handler handler, bool may_wait = false,
             std::function<std::shared_ptr<http::BodyReader>()> read_body = nullptr);

    // A route whose handler answers at once (see answer_at_once()).
    void add(std::string pattern, RouteMethod method, ImmediateHandler handler);

    // The reader for this request's body, or none when its body is discarded.
    std::shared_ptr<http::BodyReader> body_reader(const http::Request& request) const;

    // Whether dispatching this request runs a handler registered with may_wait.
    bool waits_long(const http::Request& request) const;

    // The answer that the request's path alone decides before its body is
    // read: a capture of an accepted route that does not decode to UTF-8.
    // None when the request must be dispatched (with its body) as usual.
    std::optional<http::Response> answer_before_body(const http::Request& request) const;

    // 404 for no match; 405 with Allow for a wrong method; HEAD runs a GET
    // handler and drops the body, keeping its length; 400 when a capture does
    // not decode to UTF-8; otherwise whatever the handler answers.
    boost::asio::awaitable<http::Response> dispatch(const http::Request& request) const;

    // dispatch()'s answer when it needs no coroutine (no route, a wrong
    // method, or a route added with an ImmediateHandler); none when the
    // request's handler must be run by dispatch(). Lets a transport answer
    // the commonest requests without suspending.
    std::optional<http::Response> answer_at_once(const http::Request& request) const;

private:
    struct Route {
        std::string pattern;
        std::vector<std::string> names;
        RouteMethod method;
        Handler handler;          // or
        ImmediateHandler at_once; // for a route that answers at once
        bool may_wait;
        std::function<std::shared_ptr<http::BodyReader>()> read_body;
    };
    // The route the request's path matches, with its captures.
    const Route* match(const http::Request& request, std::vector<std::string_view>& captures) const;
    static bool method_accepted(const Route& route, const http::Request& request);
    // The decoded captures, or the 400 for the first one that is not UTF-8.
    static std::optional<http::Response> decode(const Route& route,
                                                const std::vector<std::string_view>& captures,
                                                std::vector<std::string>& params);
    // The answer decided before a waiting handler runs, or none with the
    // route (and its captures) whose handler must run.
    std::optional<http::Response> decide(const http::Request& request, const Route*& route,
                                         std::vector<std::string_view>& captures) const;
    static boost::asio::awaitable<http::Response>
    run_handler(const Route& route, const std::vector<std::string_view>& captures,
                const http::Request& request);

    std::vector<Route> routes_;
};

} // namespace relay::router
