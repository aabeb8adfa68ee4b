#pragma once

#include "relay/http/message.hpp"

namespace relay::endpoints {

// 200 "ok" as plain text; consults no state.
http::Response health();

} // namespace relay::endpoints
