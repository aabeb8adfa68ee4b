#pragma once

#include <string>
#include <string_view>

namespace relay::ws {

// The 101 answer to an admitted WebSocket request: its Upgrade, Connection
// and Sec-WebSocket-Accept fields (derived from the client's key whatever its
// length) and nothing else.
std::string switching_answer(std::string_view key);

} // namespace relay::ws
