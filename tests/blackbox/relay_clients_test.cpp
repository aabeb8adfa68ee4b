// The real executable with independent clients: Python's websockets library for
// WebSocket peers and curl for webhook callers.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/process.hpp"

#ifndef RELAY_EXECUTABLE
#error "RELAY_EXECUTABLE must name the relay executable to test"
#endif
#ifndef BLACKBOX_DIR
#error "BLACKBOX_DIR must name the folder of the client scripts"
#endif

namespace relay::testing {
namespace {

using namespace std::chrono_literals;

const std::string PYTHON = "/usr/bin/python3"; // Debian's, where python3-websockets lives
const std::string SCRIPTS = BLACKBOX_DIR;
const std::string ROOM(43, 'W');

TEST(RelayClients, PairAndRelayLargeMessagesBothWays) {
    RelayProcess relay(under_test("RELAY_UNDER_TEST", RELAY_EXECUTABLE));
    for (const std::string endpoint : {"channel", "rpc"}) {
        SCOPED_TRACE(endpoint);
        auto result =
            run_command({PYTHON, SCRIPTS + "/pair_clients.py", relay.address(), endpoint}, 60s);
        EXPECT_EQ(result.status, ExitStatus::exited(0)) << result.err;
    }
}

// Slot "b" opened the moment slot "a" has its answer, again and again: each
// pairing is announced once to each side, never again after a message.
TEST(RelayClients, BackToBackPairingsAnnouncedOnce) {
    RelayProcess relay(under_test("RELAY_UNDER_TEST", RELAY_EXECUTABLE));
    for (const std::string endpoint : {"channel", "rpc"}) {
        SCOPED_TRACE(endpoint);
        auto result = run_command(
            {PYTHON, SCRIPTS + "/pairing_race.py", relay.address(), endpoint, "150"}, 120s);
        EXPECT_EQ(result.status, ExitStatus::exited(0)) << result.out << result.err;
    }
}

// Starts the slot "a" client and waits until it is connected.
class SlotAClient {
public:
    SlotAClient(const RelayProcess& relay, const std::string& answer)
        : process_({PYTHON, SCRIPTS + "/answer_trigger.py", relay.address(), ROOM, answer}) {
        process_.read_output_until([this] { return process_.out().find("ready\n") == 0; },
                                   Clock::now() + 10s);
    }
    ChildProcess& process() { return process_; }

private:
    ChildProcess process_;
};

CommandResult post_trigger(const RelayProcess& relay, const std::string& flag) {
    return run_command({"curl", "-s", flag, "-o", "-", "-w", "\n%{http_code}", "-X", "POST", "-H",
                        "Authorization: Bearer secret", "-d", R"({"hook":"nightly"})",
                        relay.url("/v1/persona/" + ROOM + "/vault-1/persona-1/automation/trigger")},
                       30s);
}

TEST(RelayClients, TriggerRoundTripOverBothTransports) {
    RelayProcess relay(under_test("RELAY_UNDER_TEST", RELAY_EXECUTABLE));
    for (const std::string flag : {"--http1.1", "--http2-prior-knowledge"}) {
        SCOPED_TRACE(flag);
        SlotAClient client(relay, R"({"result":{"n":1},"ok":true})");
        auto result = post_trigger(relay, flag);
        EXPECT_EQ(result.out, "{\"ok\":true,\"result\":{\"n\":1}}\n200");
        client.process().read_output_to_end(Clock::now() + 10s);
        EXPECT_EQ(client.process().out(),
                  "ready\n"
                  R"({"capability":null,"request":{"asset":"persona-1","id":"nightly",)"
                  R"("op":"persona_automation_trigger","source":"webhook","token":"secret",)"
                  R"("vault":"vault-1"},"version":1})"
                  "\n");
    }
}

TEST(RelayClients, UnansweredTriggerEndsAfterFifteenSeconds) {
    RelayProcess relay(under_test("RELAY_UNDER_TEST", RELAY_EXECUTABLE));
    SlotAClient client(relay, "-");
    auto started = Clock::now();
    auto result = post_trigger(relay, "--http1.1");
    auto waited = Clock::now() - started;
    EXPECT_EQ(result.out, "\n503");
    // The built-in answer timeout, not a shortened one, was applied.
    EXPECT_GE(waited, 14s);
}

} // namespace
} // namespace relay::testing
