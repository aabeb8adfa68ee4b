// The probe's pure parts: the base URL and --connect, the command line, the
// causes it names, and its report formats.

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <vostrel_relay_client/protocol.hpp>

#include "client/url.hpp"
#include "probe/diagnosis.hpp"
#include "probe/options.hpp"
#include "probe/report.hpp"

namespace relay::probe {
namespace {

using client::parse_base_url;

// What one base URL must come apart into. The host is kept without brackets, while authority has
// them for IPv6 and leaves out a port that is the default of the scheme.
struct UrlCase {
    std::string text;
    bool tls;
    std::string host;
    unsigned port;
    std::string prefix;
    std::string authority;
};

TEST(ProbeUrl, ParsesWhatOperatorsWrite) {
    const std::vector<UrlCase> cases = {
        {"https://relay.example.org", true, "relay.example.org", 443, "", "relay.example.org"},
        {"https://relay.example.org/", true, "relay.example.org", 443, "", "relay.example.org"},
        {"http://127.0.0.1:8787", false, "127.0.0.1", 8787, "", "127.0.0.1:8787"},
        {"http://example.org:80/relay//", false, "example.org", 80, "/relay", "example.org"},
        {"https://[::1]:8443/a/b", true, "::1", 8443, "/a/b", "[::1]:8443"},
        {"https://example.org:443", true, "example.org", 443, "", "example.org"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = parse_base_url(c.text);
        EXPECT_EQ(url.tls, c.tls);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(url.prefix, c.prefix);
        EXPECT_EQ(url.authority(), c.authority);
        // The prefix goes in front of the path as it is, which is why it must not end in a slash:
        // "/a/b" gives "/a/b/health", and an empty prefix gives "/health".
        EXPECT_EQ(url.path("/health"), c.prefix + "/health");
    }
}

TEST(ProbeUrl, RefusesWhatItCannotReach) {
    // In order: no scheme, a foreign scheme, no host, ports just outside 1 to 65535, letters after
    // the port, IPv6 without brackets or with an open one, user information, a query, and a space
    // in the host.
    for (std::string text : {"relay.example.org", "ftp://x", "https://", "http://host:0",
                             "http://host:65536", "http://host:80x", "http://::1:80", "http://[::1",
                             "https://u@host", "http://h/?q", "http://ho st"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parse_base_url(text), std::invalid_argument);
    }
}

TEST(ProbeUrl, ConnectAddress) {
    auto v4 = client::parse_host_port("127.0.0.1:8443");
    EXPECT_EQ(v4.host, "127.0.0.1");
    EXPECT_EQ(v4.port, 8443);
    auto v6 = client::parse_host_port("[::1]:443");
    EXPECT_EQ(v6.host, "::1");
    // The port is required here, unlike in a base URL. "::1:443" is refused because without
    // brackets the last group could belong to the address.
    for (std::string text : {"127.0.0.1", "host:", "[::1]", "::1:443"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(client::parse_host_port(text), std::invalid_argument);
    }
}

TEST(ProbeProtocol, RoomIdsAreFreshAndValid) {
    auto room = client::random_room_id();
    // 43 characters from this alphabet is also what the relay's is_valid_room_id accepts, so the
    // two must change together.
    EXPECT_EQ(room.size(), 43U);
    EXPECT_EQ(
        room.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    EXPECT_NE(room, client::random_room_id());
    // The bits of fb ff split into 111110, 111111 and 1111 filled up with 00, that is 62, 63 and
    // 60: "-", "_" and "8". The first two are where the URL alphabet differs from plain base64,
    // and no "=" is added.
    EXPECT_EQ(client::base64url("\xfb\xff"), "-_8");
}

// The envelope is compared byte for byte, so the key order counts as well, alphabetical at both
// levels. The arguments are vault, asset, id and token, and three of them hold a character that
// JSON must escape.
TEST(ProbeProtocol, EnvelopeIsWhatTheRelayWrites) {
    EXPECT_EQ(client::trigger_envelope("v", "p\n", "h\"", "t\\"),
              R"({"capability":null,"request":{"asset":"p\n","id":"h\"","op":)"
              R"("persona_automation_trigger","source":"webhook","token":"t\\","vault":"v"},)"
              R"("version":1})");
    EXPECT_EQ(client::json_string(std::string("\x01/\x7f")), "\"\\u0001/\x7f\"");
}

struct OptionCase {
    std::vector<std::string> args;
    Parsed::Action action;
    std::string error_part; // for usage errors
};

TEST(ProbeOptions, CommandLine) {
    using A = Parsed::Action;
    // The clashing pairs with --health appear with it first and with it last, so the refusal may
    // not depend on the order of the arguments. The other refusals check a fragment of the message
    // that tells the operator which option is at fault.
    const std::vector<OptionCase> cases = {
        {{"https://r.example"}, A::Run, ""},
        {{"--help"}, A::Help, ""},
        {{"https://r.example", "-V"}, A::Version, ""},
        {{}, A::UsageError, "BASE-URL is missing"},
        {{"https://a", "https://b"}, A::UsageError, "unexpected argument"},
        {{"https://a", "--bogus"}, A::UsageError, "unknown option --bogus"},
        {{"https://a", "--timeout"}, A::UsageError, "a value is required for --timeout"},
        {{"https://a", "--timeout", "0"}, A::UsageError, "--timeout"},
        {{"https://a", "--idle", "1.5"}, A::UsageError, "whole number"},
        {{"https://a", "--idle", "5", "--long"}, A::UsageError, "--idle and --long"},
        {{"https://a", "--json", "--prometheus"}, A::UsageError, "exclude each other"},
        {{"http://a", "--insecure"}, A::UsageError, "need an https:// URL"},
        {{"https://a", "--insecure", "--cacert", "f"}, A::UsageError, "exclude each other"},
        {{"https://a", "--connect", "nowhere"}, A::UsageError, "HOST:PORT"},
        {{"mailto:x"}, A::UsageError, "not an http:// or https:// URL"},
        {{"http://a", "--health"}, A::Run, ""},
        {{"http://a", "--health", "--json"}, A::UsageError, "--health takes no"},
        {{"http://a", "--long", "--health"}, A::UsageError, "--health takes no"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto parsed = parse_options(c.args);
        EXPECT_EQ(parsed.action, c.action);
        // An empty error_part is found at position 0 of any text, so for the rows without an error
        // this line checks nothing and the action alone decides.
        EXPECT_NE(parsed.error.find(c.error_part), std::string::npos) << parsed.error;
    }
}

TEST(ProbeOptions, ValuesReachTheOptions) {
    auto parsed =
        parse_options({"https://r.example/x", "--connect", "[::1]:8443", "--cacert", "ca.pem",
                       "--timeout", "2.5", "--long", "--prometheus", "--ticket-key", "ticket.key"});
    // ASSERT, because the options looked at below mean something only after a successful parse;
    // the parser's own message is printed if it refuses.
    ASSERT_EQ(parsed.action, Parsed::Action::Run) << parsed.error;
    const auto& o = parsed.options;
    EXPECT_EQ(o.url.prefix, "/x");
    ASSERT_TRUE(o.connect_to);
    EXPECT_EQ(o.connect_to->port, 8443);
    EXPECT_EQ(o.ca_file, "ca.pem");
    EXPECT_DOUBLE_EQ(o.step_seconds, 2.5);
    // --long writes to the same field as --idle, which is why the parser refuses the two together.
    EXPECT_EQ(o.idle_seconds, LONG_IDLE_SECONDS);
    EXPECT_EQ(o.format, Format::Prometheus);
    EXPECT_EQ(o.ticket_key_file, "ticket.key");
    EXPECT_TRUE(parse_options({"https://r.example"}).options.ticket_key_file.empty());
}

// One idle measurement and its verdict. An empty ended_after means the pair was still open when
// the wait of asked seconds was over; limit is the relay's own idle limit in seconds.
struct IdleCase {
    std::optional<double> ended_after;
    unsigned asked;
    unsigned limit;
    bool pass;
    std::string detail_part;
    std::string cause_part;
};

TEST(ProbeDiagnosis, WhoEndedAnIdlePair) {
    // The verdict depends on who ended the pair. An end near the limit is the relay's and passes,
    // even slightly early, as with 58.5 against 60. An end at 59 against 300 came from something
    // in between, and 70 against 60 is too late. Still being open is right when the wait was 10 of
    // 60 seconds and wrong after 310.
    const std::vector<IdleCase> cases = {
        {std::nullopt, 10, 60, true, "open after 10 s", ""},
        {std::nullopt, 310, 60, false, "still open after 310 s", "keeps it alive"},
        {std::nullopt, 61, 60, true, "open after 61 s", ""}, // within the margin
        {60.2, 310, 60, true, "by the relay's idle limit (60 s)", ""},
        {60.001, 310, 60, true, "ended after 60 s idle", ""},
        {58.5, 310, 60, true, "by the relay's idle limit", ""},
        {300.4, 310, 300, true, "by the relay's idle limit (300 s)", ""},
        {3.0, 10, 60, false, "cut after 3 s idle", "proxy_read_timeout 3700s"},
        {1.999, 4, 300, false, "cut after 2 s idle", "proxy_read_timeout 3700s"},
        {59.0, 310, 300, false, "before the relay's idle limit of 300 s", "above the rpc"},
        {70.0, 310, 60, false, "by the relay's idle limit", "later than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail_part);
        // The second argument is the close code. These rows pass 0, and the call after the loop
        // passes 1001 and expects to find it in the detail.
        auto verdict = judge_idle(c.ended_after, 0, c.asked, c.limit, "rpc");
        EXPECT_EQ(verdict.pass, c.pass);
        EXPECT_NE(verdict.detail.find(c.detail_part), std::string::npos) << verdict.detail;
        EXPECT_NE(verdict.cause.find(c.cause_part), std::string::npos) << verdict.cause;
        // A cause is given exactly when the verdict fails, so a passing check never carries
        // advice.
        EXPECT_EQ(verdict.cause.empty(), c.pass);
    }
    EXPECT_NE(judge_idle(5.0, 1001, 10, 60, "channel").detail.find("close code 1001"),
              std::string::npos);
}

TEST(ProbeDiagnosis, HandshakeRefusalsNameTheFront) {
    // The status alone is not enough, so the body decides between rows that share one: 400 names
    // whichever header is missing, and 403 points to --ticket-key for the plain "ticket missing"
    // but to the front for an HTML page. 418 stands for a status without advice of its own.
    const std::vector<std::tuple<unsigned, std::string, std::string>> cases = {
        {400, "`Upgrade` header did not include 'websocket'", "proxy_set_header Upgrade"},
        {400, "Connection header did not include 'upgrade'", "Connection: upgrade"},
        {426, "WebSocket request couldn't be upgraded since no upgrade state was present",
         "proxy_http_version 1.1"},
        {404, "", "does not pass the WebSocket paths"},
        {502, "<html>bad gateway</html>", "cannot reach the relay"},
        {200, "<html>welcome</html>", "answered the handshake itself"},
        {301, "", "redirects"},
        {418, "<html>nginx</html>", "answered 418 itself"},
        {403, "ticket missing\n", "--ticket-key"},
        {403, "<html>forbidden</html>", "answered 403 itself"},
    };
    for (const auto& [status, body, part] : cases) {
        SCOPED_TRACE(std::to_string(status) + " " + body);
        EXPECT_NE(handshake_cause(status, body).find(part), std::string::npos)
            << handshake_cause(status, body);
    }
}

TEST(ProbeReport, ThreeFormats) {
    Report report;
    // The quotes in the URL have to be escaped in JSON and in Prometheus labels, so each of these
    // formats is tested on them.
    report.url = "https://r.example/\"x\"";
    report.seconds = 1.25;
    // One check for each outcome. Just the failed one has a cause, and its line break shows how
    // each format treats one: text keeps it, JSON writes \n.
    report.checks = {
        {"health-http1", Outcome::Pass, 0.0021, {{"latency_ms", 2.1}}, "200 \"ok\"", ""},
        {"body-limit", Outcome::Fail, 0.5, {}, "answered 413", "raise it\nnow"},
        {"rtt", Outcome::Skip, 0, {}, "not run: pair-rpc failed", ""},
    };
    EXPECT_FALSE(report.passed());

    auto text = render_text(report);
    // Names are padded to the longest one plus two spaces: "health-http1" has 12 characters and
    // gets 2, "body-limit" has 10 and gets 4.
    EXPECT_NE(text.find("PASS  health-http1  200 \"ok\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("FAIL  body-limit    answered 413 -- raise it\nnow"), std::string::npos);
    EXPECT_NE(text.find("SKIP  rtt"), std::string::npos);
    // 1.25 must round up to 1.3. The value is exact in binary, so formatting that rounds halves to
    // even would print 1.2.
    EXPECT_NE(text.find("1 of 3 checks passed in 1.3 s"), std::string::npos);

    auto json = render_json(report);
    // rfind with position 0 can match only at the start, so this checks how the document begins.
    EXPECT_EQ(json.rfind(R"({"url":"https://r.example/\"x\"","ok":false,"seconds":1.25,")", 0), 0U)
        << json;
    // Seconds are cut to three decimals, so 0.0021 appears as 0.002.
    EXPECT_NE(json.find(R"({"name":"health-http1","status":"pass","seconds":0.002,)"
                        R"("figures":{"latency_ms":2.1},"detail":"200 \"ok\"","cause":""})"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(R"("cause":"raise it\nnow")"), std::string::npos);

    auto prometheus = render_prometheus(report);
    const std::string url = R"(url="https://r.example/\"x\"")";
    // A skipped check reports 0 just as a failed one would. The newline at the end of each sample
    // makes the match cover the whole value, so "0.5" could not pass for the start of a longer
    // number.
    for (std::string line :
         {"vostrel_relay_probe_success{" + url + ",check=\"health-http1\"} 1\n",
          "vostrel_relay_probe_success{" + url + ",check=\"rtt\"} 0\n",
          "vostrel_relay_probe_duration_seconds{" + url + ",check=\"body-limit\"} 0.5\n",
          "vostrel_relay_probe_figure{" + url +
              ",check=\"health-http1\",figure=\"latency_ms\"} 2.1\n",
          "vostrel_relay_probe_all_passed{" + url + "} 0\n",
          std::string("# TYPE vostrel_relay_probe_success gauge\n")}) {
        EXPECT_NE(prometheus.find(line), std::string::npos) << line << prometheus;
    }
}

TEST(ProbeReport, Numbers) {
    EXPECT_EQ(format_number(2.0), "2");
    EXPECT_EQ(format_number(0.1234), "0.123");
    // Rounding gives a negative zero, which must not be printed as "-0".
    EXPECT_EQ(format_number(-0.0001), "0");
    // The product overflows to infinity, for which JSON has no number, so 0 is written in its
    // place.
    EXPECT_EQ(format_number(1e300 * 1e300), "0");
    // Backslash, quote and line break are the characters that a Prometheus label value has to
    // escape. Each escape adds a backslash, so an existing one must not be escaped twice.
    EXPECT_EQ(label_escape("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
}

} // namespace
} // namespace relay::probe
