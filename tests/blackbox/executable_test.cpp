// The built executable seen from outside: its command line, what it writes to
// stdout and stderr, its exit statuses, and its HTTP/1.1 and HTTP/2 answers as
// an independent client (curl) sees them.

#include <gtest/gtest.h>

#include <cctype>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "support/process.hpp"

#ifndef RELAY_EXECUTABLE
#error "RELAY_EXECUTABLE must name the relay executable to test"
#endif

namespace relay::testing {
namespace {

using namespace std::chrono_literals;

const std::string EXECUTABLE = under_test("RELAY_UNDER_TEST", RELAY_EXECUTABLE);
constexpr std::string_view READY_LINE =
    "vostrel relay ready; no asset persistence or payload logging\n";
constexpr Millis COMMAND_LIMIT = 20s;
constexpr std::size_t BODY_LIMIT = 2'097'152;
constexpr std::string_view TOO_LARGE_TEXT =
    "Failed to buffer the request body: length limit exceeded";
const std::string TRIGGER_PATH = "/v1/persona/" + std::string(43, 'A') + "/v/p/automation/trigger";

CommandResult run_relay(std::vector<std::string> args) {
    args.insert(args.begin(), EXECUTABLE);
    return run_command(args, COMMAND_LIMIT);
}

// ---- curl ----

struct Transport {
    std::string name;
    std::vector<std::string> curl_flags;
    std::string status_line_version; // as curl prints it
};

const std::vector<Transport> TRANSPORTS = {
    {"HTTP/1.1", {"--http1.1"}, "HTTP/1.1"},
    {"HTTP/2", {"--http2-prior-knowledge"}, "HTTP/2"},
};

struct Reply {
    std::string version;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers; // names lower-cased
    std::string body;

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [key, value] : headers) {
            if (key == name) {
                return value;
            }
        }
        return std::nullopt;
    }
};

std::string lower(std::string text) {
    for (auto& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// One head as `curl -i` prints it: "VERSION STATUS [REASON]" then header lines.
std::optional<Reply> parse_head(std::string_view head) {
    Reply reply;
    auto line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    auto space = status_line.find(' ');
    if (space == std::string_view::npos || !status_line.starts_with("HTTP/")) {
        return std::nullopt;
    }
    reply.version = std::string(status_line.substr(0, space));
    auto code = status_line.substr(space + 1, 3);
    auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), reply.status);
    if (ec != std::errc{} || end != code.data() + code.size()) {
        return std::nullopt;
    }
    while (line_end != std::string_view::npos) {
        head.remove_prefix(line_end + 2);
        line_end = head.find("\r\n");
        auto line = head.substr(0, line_end);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        reply.headers.emplace_back(lower(std::string(line.substr(0, colon))),
                                   std::string(trim(line.substr(colon + 1))));
    }
    return reply;
}

// The final answer in `curl -i` output; interim 1xx answers are skipped.
std::optional<Reply> parse_curl_output(std::string_view text) {
    for (int heads = 0; heads < 8; ++heads) {
        auto head_end = text.find("\r\n\r\n");
        if (head_end == std::string_view::npos) {
            return std::nullopt;
        }
        auto reply = parse_head(text.substr(0, head_end));
        text.remove_prefix(head_end + 4);
        if (!reply || reply->status >= 200) {
            if (reply) {
                reply->body = std::string(text);
            }
            return reply;
        }
    }
    return std::nullopt;
}

CommandResult curl(const std::vector<std::string>& args) {
    // -q first: no user curlrc; no proxy, so traffic stays on loopback.
    std::vector<std::string> argv = {"curl",      "-q", "--silent",   "--show-error",
                                     "--noproxy", "*",  "--max-time", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, COMMAND_LIMIT);
}

// curl with `-i` (or `-I`) among `args`, parsed; an added failure when nothing came back.
std::optional<Reply> curl_reply(const Transport& transport, std::vector<std::string> args) {
    args.insert(args.begin(), transport.curl_flags.begin(), transport.curl_flags.end());
    auto result = curl(args);
    auto reply = parse_curl_output(result.out);
    if (!reply) {
        ADD_FAILURE() << "no answer from curl " << ::testing::PrintToString(args) << ": stdout \""
                      << result.out << "\", stderr \"" << result.err << "\"";
    } else {
        EXPECT_EQ(reply->version, transport.status_line_version);
    }
    return reply;
}

// ---- files and raw sockets ----

// A file of `size` bytes in the test's temporary directory, removed on destruction.
class TempFile {
public:
    explicit TempFile(std::size_t size) {
        std::string pattern = ::testing::TempDir() + "relay-body-XXXXXX";
        int fd = ::mkstemp(pattern.data());
        if (fd < 0) {
            throw std::runtime_error("mkstemp failed in " + ::testing::TempDir());
        }
        ::close(fd);
        path_ = pattern;
        std::ofstream(path_, std::ios::binary) << std::string(size, 'x');
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { std::remove(path_.c_str()); }

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Everything the peer sends until it closes the connection, within `limit`.
std::string read_until_closed(int fd, Millis limit) {
    std::string received;
    char chunk[4096];
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) {
            continue;
        }
        auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            break;
        }
        received.append(chunk, static_cast<std::size_t>(n));
    }
    return received;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// How many descriptors `pid` holds open (Linux /proc).
int open_descriptors(pid_t pid) {
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(dir);
    return count;
}

// ---- command line ----

TEST(CommandLine, PrintsVersion) {
    for (const std::string flag : {"--version", "-V"}) {
        SCOPED_TRACE(flag);
        auto result = run_relay({flag});
        EXPECT_EQ(result.status, ExitStatus::exited(0));
        EXPECT_EQ(result.out, "vostrel-relay 0.1.6\n");
        EXPECT_EQ(result.err, "");
    }
}

TEST(CommandLine, PrintsHelp) {
    for (const std::string flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        auto result = run_relay({flag});
        EXPECT_EQ(result.status, ExitStatus::exited(0));
        EXPECT_TRUE(result.out.starts_with(
            "Memory-only encrypted packet relay. Terminate TLS at a reverse proxy.\n"
            "\n"
            "Usage: vostrel-relay [OPTIONS]\n"))
            << result.out;
        for (const char* piece :
             {"--listen <LISTEN>", "[default: 127.0.0.1:8787]", "Print help", "Print version"}) {
            EXPECT_NE(result.out.find(piece), std::string::npos) << piece;
        }
        EXPECT_EQ(result.err, "");
    }
}

TEST(CommandLine, UsageErrorsExitWithStatus2BeforeServing) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--listen", "localhost:8787"},
         "error: invalid value 'localhost:8787' for '--listen <LISTEN>': invalid socket address "
         "syntax\n\nFor more information, try '--help'.\n"},
        {{"foo"},
         "error: unexpected argument 'foo' found\n\nUsage: vostrel-relay [OPTIONS]\n\nFor "
         "more information, try '--help'.\n"},
        {{"--listen"},
         "error: a value is required for '--listen <LISTEN>' but none was "
         "supplied\n\nFor more information, try '--help'.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto result = run_relay(c.args);
        EXPECT_EQ(result.status, ExitStatus::exited(2));
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "");
    }
}

TEST(CommandLine, TakenAddressExitsWithStatus1) {
    RelayProcess first(EXECUTABLE);
    auto second = run_relay({"--listen", first.address()});
    EXPECT_EQ(second.status, ExitStatus::exited(1));
    EXPECT_EQ(second.err, "Error: Address already in use (os error 98)\n");
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(first.process().poll(), ExitStatus{});
}

// ---- serving ----

TEST(Serving, HealthOverBothTransports) {
    struct Case {
        std::string method;
        std::string curl_flag;
        std::string body;
    };
    const std::vector<Case> cases = {{"GET", "-i", "ok"}, {"HEAD", "-I", ""}};
    RelayProcess relay(EXECUTABLE);
    for (const auto& transport : TRANSPORTS) {
        SCOPED_TRACE(transport.name);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.method);
            auto reply = curl_reply(transport, {c.curl_flag, relay.url("/health")});
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, 200);
            EXPECT_EQ(reply->header("content-type"), "text/plain; charset=utf-8");
            EXPECT_EQ(reply->header("content-length"), "2");
            EXPECT_EQ(reply->body, c.body);
        }

        auto post = curl_reply(transport, {"-i", "-X", "POST", relay.url("/health")});
        ASSERT_TRUE(post);
        EXPECT_EQ(post->status, 405);
        EXPECT_EQ(post->header("allow"), "GET,HEAD");
    }
}

TEST(Serving, RequestBodyLimitOverBothTransports) {
    const TempFile at_limit(BODY_LIMIT);
    const TempFile over_limit(BODY_LIMIT + 1);
    RelayProcess relay(EXECUTABLE);
    struct Case {
        std::string name;
        const TempFile& body;
        bool expect_continue; // curl asks before sending a large body unless told not to
        bool refused;
    };
    const std::vector<Case> cases = {
        {"one byte over, Expect: 100-continue", over_limit, true, true},
        {"one byte over, body sent at once", over_limit, false, true},
        {"at the limit, Expect: 100-continue", at_limit, true, false},
        {"at the limit, body sent at once", at_limit, false, false},
    };
    for (const auto& transport : TRANSPORTS) {
        for (const auto& c : cases) {
            SCOPED_TRACE(transport.name + ", " + c.name);
            std::vector<std::string> args = {"-i", "--data-binary", "@" + c.body.path()};
            if (!c.expect_continue) {
                args.insert(args.end(), {"-H", "Expect:"});
            }
            args.push_back(relay.url(TRIGGER_PATH));
            auto reply = curl_reply(transport, args);
            ASSERT_TRUE(reply);
            if (c.refused) {
                EXPECT_EQ(reply->status, 413);
                EXPECT_EQ(reply->body, TOO_LARGE_TEXT);
            } else {
                EXPECT_NE(reply->status, 413);
            }
        }
    }
}

// Writes the ready line once and nothing else, whatever the traffic; SIGTERM
// ends it at once.
TEST(Serving, StaysSilentAfterTheReadyLine) {
    const TempFile over_limit(BODY_LIMIT + 1);
    RelayProcess relay(EXECUTABLE);
    const Transport& h1 = TRANSPORTS[0];
    const Transport& h2 = TRANSPORTS[1];
    struct Case {
        const Transport& transport;
        std::vector<std::string> args;
        int status;
    };
    const std::vector<Case> cases = {
        {h1, {"-i", relay.url("/health")}, 200},
        {h2, {"-i", relay.url("/health")}, 200},
        {h1, {"-i", relay.url("/nope")}, 404},
        {h2, {"-i", "-X", "POST", relay.url("/health")}, 405},
        {h1,
         {"-i", "-H", "Expect:", "--data-binary", "@" + over_limit.path(), relay.url(TRIGGER_PATH)},
         413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.transport.name + " " + ::testing::PrintToString(c.args));
        auto reply = curl_reply(c.transport, c.args);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
    }
    {
        auto connection = connect_loopback(relay.port());
        ASSERT_TRUE(connection);
        ASSERT_TRUE(send_all(connection.get(), "NOT HTTP AT ALL\r\n\r\n"));
        auto answer = read_until_closed(connection.get(), 10s);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
    }

    auto& process = relay.process();
    process.send_signal(SIGTERM);
    EXPECT_TRUE(process.read_output_to_end(Clock::now() + 10s));
    EXPECT_EQ(process.wait_until(Clock::now() + 10s), ExitStatus::signaled(SIGTERM));
    EXPECT_EQ(process.err(), READY_LINE);
    EXPECT_EQ(process.out(), "");
}

// A busy front end holds many connections: the relay takes every descriptor
// its hard limit allows, whatever soft limit it was started with.
TEST(Serving, RaisesItsDescriptorLimitToTheHardLimit) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max <= 256) {
        GTEST_SKIP() << "the hard limit leaves nothing to raise";
    }
    rlimit lowered{256, own.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::optional<RelayProcess> relay;
    try {
        relay.emplace(EXECUTABLE);
    } catch (...) {
        ::setrlimit(RLIMIT_NOFILE, &own);
        throw;
    }
    ::setrlimit(RLIMIT_NOFILE, &own);

    std::ifstream limits("/proc/" + std::to_string(relay->process().pid()) + "/limits");
    std::string line;
    while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
    }
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::string soft;
    std::string hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, hard) << line;
    EXPECT_EQ(hard, own.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_max));
}

// Out of descriptors, the relay leaves new connections in the backlog and keeps
// retrying; once descriptors are free again it serves as before.
TEST(Serving, RecoversFromDescriptorExhaustion) {
    constexpr rlim_t OPEN_FILES = 64;
    constexpr int CONNECTIONS = 100;
    RelayProcess relay(EXECUTABLE, OPEN_FILES);
    const pid_t pid = relay.process().pid();

    std::vector<UniqueFd> connections;
    for (int i = 0; i < CONNECTIONS; ++i) {
        connections.push_back(connect_loopback(relay.port()));
        ASSERT_TRUE(connections.back()) << "connection " << i;
    }
    // Precondition: the relay really ran out (it accepts in the background).
    int held = 0;
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
        held = open_descriptors(pid);
        if (held >= static_cast<int>(OPEN_FILES)) {
            break;
        }
    }
    ASSERT_EQ(held, static_cast<int>(OPEN_FILES));
    EXPECT_EQ(relay.process().poll(), ExitStatus{});

    connections.clear();
    std::optional<Reply> reply;
    auto deadline = Clock::now() + 30s;
    for (int attempt = 0; attempt < 20 && Clock::now() < deadline; ++attempt) {
        auto result = curl({"-i", relay.url("/health")});
        reply = parse_curl_output(result.out);
        if (reply) {
            break;
        }
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(reply) << "no answer after the connections were closed";
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "ok");
    EXPECT_EQ(relay.process().poll(), ExitStatus{});
}

} // namespace
} // namespace relay::testing
