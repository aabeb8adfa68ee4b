// Access tickets: the minting (against the test vector of deploy/README.md),
// key files' text, and vostrel-relay-ticket's command line.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ticket/front_keys.hpp"
#include "ticket/options.hpp"
#include "ticket/ticket.hpp"

namespace relay::ticket {
namespace {

// The test vector of deploy/README.md: key bytes 0x00..0x1f.
const std::string VECTOR_KEY = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string VECTOR_ROOM = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";
const Scope VECTOR_SCOPE{"rpc", VECTOR_ROOM, "a", 1767225600};

TEST(Ticket, MintsTheTestVector) {
    auto key = parse_key(VECTOR_KEY + "\n");
    ASSERT_TRUE(key);
    ASSERT_EQ(key->size(), KEY_BYTES);
    for (std::size_t i = 0; i < key->size(); ++i) {
        EXPECT_EQ((*key)[i], i);
    }
    EXPECT_EQ(scope_text(VECTOR_SCOPE),
              "v1.rpc.0123456789abcdefghijklmnopqrstuvwxyzABCDEFG.a.1767225600");
    EXPECT_EQ(mint(*key, VECTOR_SCOPE),
              "v1.rpc.a.1767225600.PZzRJk79U4xTBRU9UziBI_udVZ3DdQEUEc6kuyAJSVY");
}

std::string with_byte(std::string text, std::size_t index, char byte) {
    text[index] = byte;
    return text;
}

TEST(Ticket, EveryScopeFieldChangesTheMac) {
    auto key = *parse_key(VECTOR_KEY);
    const auto vector_mac = mint(key, VECTOR_SCOPE).substr(mint(key, VECTOR_SCOPE).rfind('.'));
    std::vector<Scope> changed = {
        {"channel", VECTOR_ROOM, "a", 1767225600},
        {"rpc", with_byte(VECTOR_ROOM, 0, '1'), "a", 1767225600},
        {"rpc", with_byte(VECTOR_ROOM, 42, 'H'), "a", 1767225600},
        {"rpc", VECTOR_ROOM, "ab", 1767225600},
        {"rpc", VECTOR_ROOM, "a", 1767225601},
    };
    for (const auto& scope : changed) {
        SCOPED_TRACE(scope_text(scope));
        auto ticket = mint(key, scope);
        EXPECT_NE(ticket.substr(ticket.rfind('.')), vector_mac);
    }
    auto other_key = key;
    other_key[31] ^= 1;
    auto ticket = mint(other_key, VECTOR_SCOPE);
    EXPECT_NE(ticket.substr(ticket.rfind('.')), vector_mac);
}

TEST(Ticket, RefusesScopesNoFrontAccepts) {
    struct Case {
        Scope scope;
        bool valid;
    };
    const std::vector<Case> cases = {
        {{"channel", VECTOR_ROOM, "b", 0}, true},
        {{"rpc", VECTOR_ROOM, "ab", LAST_EXPIRY}, true},
        {{"persona", VECTOR_ROOM, "a", 1}, false},
        {{"RPC", VECTOR_ROOM, "a", 1}, false},
        {{"rpc", VECTOR_ROOM.substr(1), "a", 1}, false},
        {{"rpc", VECTOR_ROOM + "H", "a", 1}, false},
        {{"rpc", VECTOR_ROOM.substr(1) + ".", "a", 1}, false},
        {{"rpc", VECTOR_ROOM.substr(1) + "=", "a", 1}, false},
        {{"rpc", VECTOR_ROOM, "ba", 1}, false},
        {{"rpc", VECTOR_ROOM, "", 1}, false},
        {{"rpc", VECTOR_ROOM, "a", -1}, false},
        {{"rpc", VECTOR_ROOM, "a", LAST_EXPIRY + 1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(scope_text(c.scope));
        EXPECT_EQ(!scope_error(c.scope), c.valid);
    }
}

TEST(Ticket, KeyFilesHoldExactlyWhatNewKeyWrites) {
    const std::vector<std::string> refused = {
        "",
        VECTOR_KEY.substr(1),
        VECTOR_KEY + "\n\n",
        " " + VECTOR_KEY,
        VECTOR_KEY.substr(0, 43) + "\n",                        // no padding
        VECTOR_KEY.substr(0, 42) + "9=",                        // bits beyond the 32 bytes
        VECTOR_KEY.substr(0, 10) + "-" + VECTOR_KEY.substr(11), // base64url
        VECTOR_KEY + "AAAA",
    };
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_key(text));
    }
    EXPECT_TRUE(parse_key(VECTOR_KEY));
}

Parsed parse(std::vector<std::string> args) {
    return parse_options(args);
}

TEST(TicketOptions, MintAndNewKey) {
    auto mint_args = parse({"mint", "--key", "k", "--endpoint", "rpc", "--room", VECTOR_ROOM,
                            "--slot", "ab", "--lifetime", "12h"});
    ASSERT_EQ(mint_args.action, Parsed::Action::Mint) << mint_args.error;
    EXPECT_EQ(mint_args.options.key_file, "k");
    EXPECT_EQ(mint_args.options.scope.slots, "ab");
    EXPECT_EQ(mint_args.options.lifetime_seconds, 12 * 3600);

    auto at = parse({"mint", "--expiry", "1767225600", "--key", "k", "--endpoint", "rpc", "--room",
                     VECTOR_ROOM, "--slot", "a"});
    ASSERT_EQ(at.action, Parsed::Action::Mint) << at.error;
    EXPECT_EQ(at.options.scope.expiry, 1767225600);
    EXPECT_FALSE(at.options.lifetime_seconds);

    // Without --lifetime or --expiry, a ticket lives until the client has joined.
    auto short_lived =
        parse({"mint", "--key", "k", "--endpoint", "rpc", "--room", VECTOR_ROOM, "--slot", "a"});
    ASSERT_EQ(short_lived.action, Parsed::Action::Mint) << short_lived.error;
    EXPECT_EQ(short_lived.options.lifetime_seconds, 300);

    auto front_keys =
        parse({"front-keys", "nginx", "--output", "o", "--previous-key", "p", "--key", "k"});
    ASSERT_EQ(front_keys.action, Parsed::Action::FrontKeys) << front_keys.error;
    EXPECT_EQ(front_keys.options.front, Front::Nginx);
    EXPECT_EQ(front_keys.options.key_file, "k");
    EXPECT_EQ(front_keys.options.previous_key_file, "p");
    EXPECT_EQ(front_keys.options.output_file, "o");

    auto new_key = parse({"new-key", "/etc/vostrel-relay/ticket.key"});
    ASSERT_EQ(new_key.action, Parsed::Action::NewKey);
    EXPECT_EQ(new_key.options.key_file, "/etc/vostrel-relay/ticket.key");
    EXPECT_EQ(parse({"mint", "--help"}).action, Parsed::Action::Help);
    EXPECT_EQ(parse({"-V"}).action, Parsed::Action::Version);
}

TEST(TicketOptions, UsageErrorsSayWhatIsWrong) {
    const std::vector<std::string> base = {"--key",  "k",         "--endpoint", "rpc",
                                           "--room", VECTOR_ROOM, "--slot",     "a"};
    auto mint_with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {"mint"};
        args.insert(args.end(), base.begin(), base.end());
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{}, "a command is required: mint, new-key or front-keys"},
        {{"sign"}, "unknown command sign: mint, new-key or front-keys"},
        {{"front-keys", "--key", "k"}, "front-keys takes the front first: haproxy or nginx"},
        {{"front-keys", "caddy"}, "front-keys takes the front first: haproxy or nginx"},
        {{"front-keys", "nginx", "--key", "k", "--output", "o"}, "--previous-key is missing"},
        {{"front-keys", "nginx", "--key", "k", "--previous-key", "", "--output", "o"},
         "--previous-key is missing"},
        {{"front-keys", "nginx", "--key", "k", "--previous-key", "p"}, "--output is missing"},
        {{"front-keys", "haproxy", "--key", "k", "--key", "k"}, "--key given twice"},
        {{"front-keys", "haproxy", "--lifetime", "1"}, "unknown option --lifetime"},
        {{"new-key"}, "new-key takes one argument: the key file to write"},
        {{"new-key", "a", "b"}, "new-key takes one argument: the key file to write"},
        {{"mint", "--key"}, "a value is required for --key"},
        {{"mint", "--key", "a", "--key", "b"}, "--key given twice"},
        {{"mint", "--endpoint", "rpc", "--lifetime", "1"}, "--key is missing"},
        {mint_with({"--lifetime", "0"}),
         "invalid lifetime '0': a whole number of seconds, or with s, m, h or d, up to 100 years"},
        {mint_with({"--lifetime", "15x"}),
         "invalid lifetime '15x': a whole number of seconds, or with s, m, h or d, up to 100 "
         "years"},
        {mint_with({"--lifetime", "36601d"}),
         "invalid lifetime '36601d': a whole number of seconds, or with s, m, h or d, up to 100 "
         "years"},
        {mint_with({"--expiry", "1e9"}), "invalid expiry '1e9': Unix seconds between 0 and "
                                         "999999999999"},
        {mint_with({"--lifetime", "1", "--expiry", "2"}), "one of --lifetime and --expiry, once"},
        {mint_with({"--lifetime", "1", "--what"}), "unknown option --what"},
        {mint_with({"--lifetime", "1", "extra"}), "unexpected argument extra"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto parsed = parse(c.args);
        EXPECT_EQ(parsed.action, Parsed::Action::UsageError);
        EXPECT_EQ(parsed.error, c.error);
    }
    auto bad_slot = parse({"mint", "--key", "k", "--endpoint", "rpc", "--room", VECTOR_ROOM,
                           "--slot", "c", "--lifetime", "1"});
    EXPECT_EQ(bad_slot.error, "the slot is a, b or ab");
}

TEST(TicketFrontKeys, EachFrontGetsBothKeysInItsOwnLanguage) {
    auto key = parse_key(VECTOR_KEY);
    ASSERT_TRUE(key);
    std::vector<std::uint8_t> previous(KEY_BYTES, 0xff);
    EXPECT_EQ(
        front_keys_text(Front::Haproxy, *key, previous),
        "global\n"
        "    set-var proc.vostrel_ticket_key str(AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=)\n"
        "    set-var proc.vostrel_ticket_previous_key "
        "str(//////////////////////////////////////////8=)\n");
    EXPECT_EQ(
        front_keys_text(Front::Nginx, *key, previous),
        "set $vostrel_ticket_key \"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\";\n"
        "set $vostrel_ticket_previous_key \"//////////////////////////////////////////8=\";\n");
}

} // namespace
} // namespace relay::ticket
