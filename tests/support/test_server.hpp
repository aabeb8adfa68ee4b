#pragma once

#include "relay/registry/relay_state.hpp"
#include "relay/router/router.hpp"
#include "relay/runtime/runtime.hpp"
#include "relay/settings.hpp"

#include <cstdint>
#include <memory>

namespace relay::testing {

// The real service (listener, transports, routes) on 127.0.0.1 with a port
// chosen by the system, run by the relay's runtime with two worker threads
// inside the test process.
class TestServer {
public:
    explicit TestServer(const Settings& settings = {});
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
    ~TestServer();

    std::uint16_t port() const { return port_; }
    registry::RelayState& state() { return state_; }

private:
    // First, so that it is destroyed last: the state's queues are channels
    // bound to its contexts.
    runtime::Runtime runtime_{2};
    registry::RelayState state_ = registry::RelayState::create();
    std::unique_ptr<router::Router> router_;
    std::uint16_t port_ = 0;
};

} // namespace relay::testing
