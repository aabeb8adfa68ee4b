#include "relay/cli/args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace relay::cli {
namespace {

constexpr std::string_view HELP =
    "Memory-only encrypted packet relay. Terminate TLS at a reverse proxy.\n"
    "\n"
    "Usage: vostrel-relay [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --listen <LISTEN>  [default: 127.0.0.1:8787]\n"
    "  -h, --help             Print help\n"
    "  -V, --version          Print version\n";
constexpr std::string_view VERSION_LINE = "vostrel-relay 0.1.6\n";
constexpr std::string_view TRY_HELP = "\nFor more information, try '--help'.\n";
constexpr std::string_view USAGE = "\nUsage: vostrel-relay [OPTIONS]\n";

ParseOutcome run(std::vector<std::string> arguments) {
    std::vector<std::string_view> argv = {"/usr/local/bin/vostrel-relay"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return parse_args(argv);
}

std::string describe(const std::vector<std::string>& arguments) {
    return testing::PrintToString(arguments);
}

void expect_same_address(const SocketAddress& actual, const SocketAddress& expected) {
    EXPECT_EQ(actual.family, expected.family);
    EXPECT_EQ(actual.address, expected.address);
    EXPECT_EQ(actual.scope_id, expected.scope_id);
    EXPECT_EQ(actual.port, expected.port);
}

TEST(ParseArgs, ExactTextsOfTheDocumentedExamples) {
    const ParseOutcome host = run({"--listen", "localhost:8787"});
    EXPECT_FALSE(host.args);
    EXPECT_EQ(host.exit_code, 2);
    EXPECT_EQ(host.out, "");
    EXPECT_EQ(host.err, "error: invalid value 'localhost:8787' for '--listen <LISTEN>': invalid "
                        "socket address syntax\n\nFor more information, try '--help'.\n");

    const ParseOutcome positional = run({"foo"});
    EXPECT_FALSE(positional.args);
    EXPECT_EQ(positional.exit_code, 2);
    EXPECT_EQ(positional.out, "");
    EXPECT_EQ(positional.err, "error: unexpected argument 'foo' found\n\nUsage: vostrel-relay "
                              "[OPTIONS]\n\nFor more information, try '--help'.\n");
}

struct ServeCase {
    std::vector<std::string> arguments;
    std::string listen;
};

TEST(ParseArgs, ServesOnTheChosenAddress) {
    const std::vector<ServeCase> cases = {
        {{}, "127.0.0.1:8787"},
        {{"--"}, "127.0.0.1:8787"},
        {{"--listen", "0.0.0.0:9000"}, "0.0.0.0:9000"},
        {{"--listen=[::1]:1"}, "[::1]:1"},
        {{"--listen", "[fe80::1%3]:80", "--"}, "[fe80::1%3]:80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.arguments));
        const ParseOutcome outcome = run(c.arguments);
        ASSERT_TRUE(outcome.args);
        EXPECT_EQ(outcome.exit_code, 0);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "");
        expect_same_address(outcome.args->listen, *parse_socket_address(c.listen));
    }
}

struct PrintCase {
    std::vector<std::string> arguments;
    std::string_view out;
};

TEST(ParseArgs, HelpAndVersionPrintAndExitZero) {
    const std::vector<PrintCase> cases = {
        {{"-h"}, HELP},
        {{"--help"}, HELP},
        {{"-hV"}, HELP},
        {{"-hx"}, HELP},
        {{"-h", "foo"}, HELP},
        {{"--help", "--version"}, HELP},
        {{"--listen", "1.2.3.4:5", "-h"}, HELP},
        {{"-V"}, VERSION_LINE},
        {{"--version"}, VERSION_LINE},
        {{"-Vh"}, VERSION_LINE},
        {{"--version", "--listen"}, VERSION_LINE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.arguments));
        const ParseOutcome outcome = run(c.arguments);
        EXPECT_FALSE(outcome.args);
        EXPECT_EQ(outcome.exit_code, 0);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, "");
    }
}

struct ErrorCase {
    std::vector<std::string> arguments;
    std::string message;
    bool shows_usage;
};

TEST(ParseArgs, UsageErrorsExitTwo) {
    const std::string unexpected_foo = "unexpected argument 'foo' found";
    const std::string twice = "the argument '--listen <LISTEN>' cannot be used multiple times";
    const std::string missing = "a value is required for '--listen <LISTEN>' but none was supplied";
    const std::string not_utf8 = "invalid UTF-8 was detected in one or more arguments";
    const auto invalid = [](const std::string& value) {
        return "invalid value '" + value +
               "' for '--listen <LISTEN>': invalid socket address syntax";
    };
    const auto unexpected = [](const std::string& argument) {
        return "unexpected argument '" + argument + "' found";
    };
    const std::vector<ErrorCase> cases = {
        // Positional arguments are never wanted, even after "--".
        {{"foo"}, unexpected_foo, true},
        {{"-"}, unexpected("-"), true},
        {{""}, unexpected(""), true},
        {{"--", "-h"}, unexpected("-h"), true},
        {{"--", "--listen", "1.2.3.4:5"}, unexpected("--listen"), true},
        {{"--listen", "1.2.3.4:5", "foo"}, unexpected_foo, true},
        // Unknown options, long and short.
        {{"--bogus"}, unexpected("--bogus"), true},
        {{"--listenx=1.2.3.4:5"}, unexpected("--listenx=1.2.3.4:5"), true},
        {{"--LISTEN", "1.2.3.4:5"}, unexpected("--LISTEN"), true},
        {{"--help=yes"}, unexpected("--help=yes"), true},
        {{"-l", "1.2.3.4:5"}, unexpected("-l"), true},
        {{"-x"}, unexpected("-x"), true},
        {{"-xh"}, unexpected("-x"), true},
        {{"-v"}, unexpected("-v"), true},
        {{"-H"}, unexpected("-H"), true},
        {{"-\xc3\xa9h"}, unexpected("-\xc3\xa9"), true},
        // The first problem reached wins.
        {{"foo", "--help"}, unexpected_foo, true},
        {{"--bogus", "-V"}, unexpected("--bogus"), true},
        {{"--listen", "bad", "--help"}, invalid("bad"), false},
        {{"--listen", "1.2.3.4:5", "--listen", "bad"}, twice, true},
        {{"--listen=1.2.3.4:5", "--listen"}, twice, true},
        {{"--listen", "1.2.3.4:5", "--listen=\xff"}, twice, true},
        // Missing values: an option-like next argument is not taken as the value.
        {{"--listen"}, missing, false},
        {{"--listen", "--help"}, missing, false},
        {{"--listen", "-V"}, missing, false},
        {{"--listen", "--"}, missing, false},
        {{"--listen", "-1"}, missing, false},
        // Values that are taken, then refused.
        {{"--listen", "-"}, invalid("-"), false},
        {{"--listen", ""}, invalid(""), false},
        {{"--listen="}, invalid(""), false},
        {{"--listen=="}, invalid("="), false},
        {{"--listen", "localhost:8787"}, invalid("localhost:8787"), false},
        {{"--listen", "::1:8787"}, invalid("::1:8787"), false},
        {{"--listen", "127.0.0.1:65536"}, invalid("127.0.0.1:65536"), false},
        {{"--listen", "\xc3\xa9:80"}, invalid("\xc3\xa9:80"), false},
        {{"--listen", "\xff"}, not_utf8, true},
        {{"--listen=1.2.3.4:5\x80"}, not_utf8, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.arguments));
        const ParseOutcome outcome = run(c.arguments);
        EXPECT_FALSE(outcome.args);
        EXPECT_EQ(outcome.exit_code, 2);
        EXPECT_EQ(outcome.out, "");
        const std::string usage = c.shows_usage ? std::string(USAGE) : "";
        EXPECT_EQ(outcome.err, "error: " + c.message + "\n" + usage + std::string(TRY_HELP));
    }
}

TEST(ParseArgs, EqualsAndSeparateValuesAreEquivalent) {
    const std::vector<std::string> values = {"127.0.0.1:1", "[::1]:80", "[fe80::2%7]:0", "",
                                             "bad",         "1.2.3.4",  "\xff",          "-"};
    for (const auto& value : values) {
        SCOPED_TRACE(testing::PrintToString(value));
        const ParseOutcome joined = run({"--listen=" + value});
        const ParseOutcome separate = run({"--listen", value});
        EXPECT_EQ(joined.exit_code, separate.exit_code);
        EXPECT_EQ(joined.out, separate.out);
        EXPECT_EQ(joined.err, separate.err);
        ASSERT_EQ(joined.args.has_value(), separate.args.has_value());
        if (joined.args) {
            expect_same_address(joined.args->listen, separate.args->listen);
        }
    }
}

struct Utf8Case {
    std::string bytes;
    bool valid;
};

// A --listen value is refused as invalid UTF-8 exactly when it is not strict UTF-8; valid
// text gets as far as the address check.
TEST(ParseArgs, ListenValueMustBeStrictUtf8) {
    const std::vector<Utf8Case> cases = {
        {"a", true},
        {"\xc3\xa9", true},          // U+00E9
        {"\xe2\x82\xac", true},      // U+20AC
        {"\xed\x9f\xbf", true},      // U+D7FF, just below the surrogates
        {"\xee\x80\x80", true},      // U+E000, just above them
        {"\xf0\x90\x8d\x88", true},  // U+10348
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
        {"\x80", false},             // lone continuation byte
        {"\xc3", false},             // truncated
        {"\xe2\x82", false},         // truncated
        {"\xf0\x90\x8d", false},     // truncated
        {"\xc0\xaf", false},         // overlong '/'
        {"\xc1\xbf", false},         // overlong
        {"\xe0\x80\xaf", false},     // overlong
        {"\xf0\x80\x80\xaf", false}, // overlong
        {"\xed\xa0\x80", false},     // U+D800 surrogate
        {"\xed\xbf\xbf", false},     // U+DFFF surrogate
        {"\xf4\x90\x80\x80", false}, // U+110000
        {"\xf5\x80\x80\x80", false}, // no such lead byte
        {"\xfe", false},             // no such byte
        {"\xc3\xa9\xa9", false},     // one continuation too many
        {"\xe2\x28\xa1", false},     // bad continuation
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        const ParseOutcome outcome = run({"--listen", c.bytes});
        const bool refused_as_utf8 = outcome.err.find("invalid UTF-8") != std::string::npos;
        EXPECT_EQ(outcome.exit_code, 2);
        EXPECT_EQ(refused_as_utf8, !c.valid);
    }
}

// Elsewhere invalid bytes are only displayed, each maximal ill-formed run as one U+FFFD.
TEST(ParseArgs, ShowsUnexpectedInvalidUtf8WithReplacementCharacters) {
    const std::string r = "\xef\xbf\xbd";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\xff", r},
        {"a\xe2\x82", "a" + r},
        {"\xe2\x82"
         "A",
         r + "A"},
        {"\xf0\x90\x80\xf0\x90\x80", r + r},
        {"\xed\xa0\x80", r + r + r},
        {"\xc0\xaf", r + r},
        {"\xc3\xa9\x80", "\xc3\xa9" + r},
        {"--f\xe2\x82", "--f" + r},
        {"-\xff", "-" + r},
        {"-\xe2\x82h", "-" + r},
    };
    for (const auto& [argument, shown] : cases) {
        SCOPED_TRACE(testing::PrintToString(argument));
        const ParseOutcome outcome = run({argument});
        EXPECT_EQ(outcome.exit_code, 2);
        EXPECT_EQ(outcome.err, "error: unexpected argument '" + shown + "' found\n" +
                                   std::string(USAGE) + std::string(TRY_HELP));
    }
}

TEST(ParseArgs, UsageNamesTheInvokedFile) {
    const std::vector<std::pair<std::string_view, std::string>> cases = {
        {"vostrel-relay", "vostrel-relay"},
        {"/usr/local/bin/vostrel-relay", "vostrel-relay"},
        {"./relay", "relay"},
        {"../build/relay-dev", "relay-dev"},
        {"bin/relay/", "relay"},
        {"", "vostrel-relay"},
        {"/", "vostrel-relay"},
        {"bin/r\xff", "r\xef\xbf\xbd"},
    };
    for (const auto& [program, name] : cases) {
        SCOPED_TRACE(testing::PrintToString(program));
        const std::string usage = "Usage: " + name + " [OPTIONS]\n";
        EXPECT_NE(parse_args({program, "--help"}).out.find(usage), std::string::npos);
        EXPECT_NE(parse_args({program, "foo"}).err.find(usage), std::string::npos);
    }
}

TEST(ParseArgs, EmptyArgvServesTheDefault) {
    const ParseOutcome outcome = parse_args({});
    ASSERT_TRUE(outcome.args);
    expect_same_address(outcome.args->listen, *parse_socket_address("127.0.0.1:8787"));
}

} // namespace
} // namespace relay::cli
