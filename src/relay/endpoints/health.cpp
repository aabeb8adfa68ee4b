#include "relay/endpoints/health.hpp"

namespace relay::endpoints {

http::Response health() {
    return http::text_response(200, "ok");
}

} // namespace relay::endpoints
