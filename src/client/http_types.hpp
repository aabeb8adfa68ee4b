#pragma once

// A request and its answer as the HTTP/1.1 and HTTP/2 clients share them.

#include <string>
#include <utility>
#include <vector>

#include "client/failure.hpp"

namespace relay::client {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string path; // the base URL's prefix is added by the client
    Headers headers;  // lower-case names
    std::string body;
};

struct HttpResponse {
    bool ok = false; // a complete answer arrived
    unsigned status = 0;
    std::string content_type;
    std::string body;
    bool timed_out = false;
    ConnectFailure failure = ConnectFailure::None; // when no connection was made
    std::string error;                             // what failed when !ok
};

} // namespace relay::client
