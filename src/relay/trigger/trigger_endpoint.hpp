#pragma once

#include "relay/http/message.hpp"
#include "relay/json/value.hpp"
#include "relay/registry/relay_state.hpp"
#include "relay/settings.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace relay::trigger {

// The reader of a webhook body: it keeps only what the hook id needs.
std::shared_ptr<http::BodyReader> make_body_reader();

// `value` written compactly as the body, with Content-Type application/json.
http::Response json_response(unsigned status, const json::Value& value);

// One automation trigger: checks the request, hands the envelope to the rpc
// client in slot "a" of the room and answers with that client's reply, or
// 503 when none comes within settings.answer_timeout. If the transport reports
// the request abandoned while it waits, it withdraws its own pending entry at once.
boost::asio::awaitable<http::Response> handle_trigger(registry::RelayState state, std::string room,
                                                      std::string vault, std::string persona,
                                                      const http::Request& request,
                                                      Settings settings);

} // namespace relay::trigger
