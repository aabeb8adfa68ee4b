// vostrel-relay-probe against the real relay executable, directly on
// loopback: every check passes, the report formats hold the same verdicts,
// and a port where nothing listens fails with that cause.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"

#ifndef RELAY_EXECUTABLE
#error "RELAY_EXECUTABLE must name the relay executable"
#endif
#ifndef PROBE_EXECUTABLE
#error "PROBE_EXECUTABLE must name the probe executable"
#endif

namespace relay::testing {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> CHECKS = {
    "health-http1", "health-http2",  "pair-channel",  "relay",      "message-limit", "pair-rpc",
    "rtt",          "trigger-http1", "trigger-http2", "body-limit", "sharding",
};

CommandResult probe(std::vector<std::string> args) {
    args.insert(args.begin(), under_test("PROBE_UNDER_TEST", PROBE_EXECUTABLE));
    return run_command(args, 60s);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The check names of the text report's lines that start with `word`.
std::vector<std::string> checks_marked(const std::string& out, const std::string& word) {
    std::vector<std::string> names;
    for (const auto& line : lines_of(out)) {
        if (line.rfind(word + "  ", 0) == 0) {
            auto rest = line.substr(word.size() + 2);
            names.push_back(rest.substr(0, rest.find(' ')));
        }
    }
    return names;
}

class ProbeAgainstRelay : public ::testing::Test {
protected:
    RelayProcess relay{under_test("RELAY_UNDER_TEST", RELAY_EXECUTABLE)};
    std::string base() const { return "http://" + relay.address(); }
};

TEST_F(ProbeAgainstRelay, EveryCheckPasses) {
    auto result = probe({base(), "--timeout", "5"});
    EXPECT_EQ(result.status, ExitStatus::exited(0)) << result.out << result.err;
    EXPECT_EQ(checks_marked(result.out, "PASS"), CHECKS) << result.out;
    EXPECT_NE(result.out.find("11 of 11 checks passed"), std::string::npos);
    EXPECT_EQ(result.err, "");
}

TEST_F(ProbeAgainstRelay, IdlePairsStayOpenAndMachineFormatsAgree) {
    auto json = probe({base(), "--timeout", "5", "--idle", "2", "--json"});
    EXPECT_EQ(json.status, ExitStatus::exited(0)) << json.out << json.err;
    EXPECT_EQ(json.out.rfind("{\"url\":\"" + base() + "\",\"ok\":true,", 0), 0U) << json.out;
    for (const auto& name : {"idle-channel", "idle-rpc"}) {
        EXPECT_NE(json.out.find(std::string("{\"name\":\"") + name + "\",\"status\":\"pass\""),
                  std::string::npos)
            << json.out;
    }
    EXPECT_NE(json.out.find("open after 2 s idle (relay limit 300 s)"), std::string::npos);

    auto prometheus = probe({base(), "--timeout", "5", "--prometheus"});
    EXPECT_EQ(prometheus.status, ExitStatus::exited(0)) << prometheus.out;
    for (const auto& name : CHECKS) {
        EXPECT_NE(prometheus.out.find("check=\"" + name + "\"} 1\n"), std::string::npos)
            << name << "\n"
            << prometheus.out;
    }
    EXPECT_NE(prometheus.out.find("vostrel_relay_probe_all_passed{url=\"" + base() + "\"} 1"),
              std::string::npos);
}

// --health, a container's health check: silent when healthy, one line saying
// why when not.
TEST_F(ProbeAgainstRelay, HealthOnly) {
    struct Case {
        std::string url;
        int status;
        std::string err_part; // empty: nothing written at all
    };
    const std::vector<Case> cases = {
        {base(), 0, ""},
        {base() + "/elsewhere", 1, "answered 404"},
        {"http://127.0.0.1:" + std::to_string(pick_free_port()), 1, "nothing listens there"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto result = probe({"--health", c.url, "--timeout", "2"});
        EXPECT_EQ(result.status, ExitStatus::exited(c.status)) << result.err;
        EXPECT_EQ(result.out, "");
        if (c.err_part.empty()) {
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_EQ(lines_of(result.err).size(), 1U) << result.err;
            EXPECT_NE(result.err.find(c.err_part), std::string::npos) << result.err;
        }
    }
}

TEST(ProbeFailures, NothingListening) {
    auto port = pick_free_port();
    auto result = probe({"http://127.0.0.1:" + std::to_string(port), "--timeout", "2"});
    EXPECT_EQ(result.status, ExitStatus::exited(1)) << result.out;
    EXPECT_TRUE(checks_marked(result.out, "PASS").empty()) << result.out;
    auto lines = lines_of(result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("FAIL  health-http1", 0), 0U) << lines[0];
    EXPECT_NE(lines[0].find("nothing listens there"), std::string::npos) << lines[0];
    EXPECT_EQ(checks_marked(result.out, "SKIP"),
              (std::vector<std::string>{"relay", "message-limit", "rtt"}));
}

TEST(ProbeFailures, UsageAndVersion) {
    EXPECT_EQ(probe({}).status, ExitStatus::exited(2));
    auto bad = probe({"http://127.0.0.1:1", "--idle", "x"});
    EXPECT_EQ(bad.status, ExitStatus::exited(2));
    EXPECT_NE(bad.err.find("invalid value 'x' for --idle"), std::string::npos) << bad.err;
    auto missing_ca = probe({"https://127.0.0.1:1", "--cacert", "/nonexistent/ca.pem"});
    EXPECT_EQ(missing_ca.status, ExitStatus::exited(2)) << missing_ca.err;
    auto version = probe({"--version"});
    EXPECT_EQ(version.status, ExitStatus::exited(0));
    EXPECT_EQ(version.out.rfind("vostrel-relay-probe ", 0), 0U);
}

} // namespace
} // namespace relay::testing
