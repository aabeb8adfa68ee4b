// The Noise core (src/client/noise): the published cacophony vectors for
// Noise_NN and Noise_NNpsk0 with 25519, ChaChaPoly and BLAKE2b, the failures
// that matter (altered, replayed, reordered and reflected messages, a wrong
// psk or prologue, lengths past 65535), and the invitation helpers against the
// table the JavaScript test reads too (tests/unit/invitation_cases.json).
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <vostrel_relay_client/invitation.hpp>

#include "client/noise/noise.hpp"

namespace relay::client::noise {
namespace {

// Reads a table from the directory the build names in UNIT_DIR. A file that cannot be opened
// leaves the text empty, and parse then throws, so the test ends there instead of running on no
// data.
boost::json::value read_json(const std::string& name) {
    std::ifstream file(std::string(UNIT_DIR) + "/" + name);
    std::stringstream text;
    text << file.rdbuf();
    return boost::json::parse(text.str());
}

// Takes two digits at a time, so "0aff" gives the bytes 0x0a and 0xff. The bound i + 1 < size
// drops an odd last digit, and empty input gives an empty string. std::stoi throws when a pair
// does not start with a hex digit.
std::string from_hex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// The loop variable is unsigned char because a plain char may be negative from 0x80 on, and the
// shift would then index outside DIGITS. For 0xaf the indexes are 10 and 15, which gives "af".
std::string to_hex(std::string_view bytes) {
    static constexpr std::string_view DIGITS = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : bytes) {
        out += {DIGITS[byte >> 4], DIGITS[byte & 15]};
    }
    return out;
}

// Views the array as characters for the overload above. The view lasts only for the call, and the
// result is a string of its own.
template <std::size_t N> std::string to_hex(const std::array<std::uint8_t, N>& bytes) {
    return to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}

// The hex must spell at least key.size() bytes: copy_n takes that many without looking at how long
// the decoded string is. Bytes past that are ignored.
Key key_from_hex(std::string_view hex) {
    Key key{};
    auto bytes = from_hex(hex);
    std::copy_n(bytes.begin(), key.size(), key.begin());
    return key;
}

// as_string throws when the value is not a JSON string, so a table entry of the wrong type stops
// the test instead of comparing as empty.
std::string text_of(const boost::json::value& value) {
    return std::string(value.as_string());
}

// Plays both sides of each vector with the ephemeral keys the vector fixes, since random ones
// would give different ciphertexts on each run. Messages 0 and 1 go through the Handshake objects,
// later ones through the Transports taken from them.
TEST(NoiseVectors, EveryMessageAndTheHandshakeHash) {
    auto document = read_json("noise_vectors.json");
    auto& vectors = document.at("vectors").as_array();
    // Without this count, an empty vector list would let the loop below pass without checking
    // anything.
    ASSERT_EQ(vectors.size(), 2u);
    for (auto& entry : vectors) {
        auto& vector = entry.as_object();
        auto name = text_of(vector.at("protocol_name"));
        SCOPED_TRACE(name);
        // The presence of init_psks picks the pattern, and the comparison of protocol_name with
        // the vector's own name then confirms the choice.
        bool psk = vector.contains("init_psks");
        Pattern pattern = psk ? Pattern::NNpsk0 : Pattern::NN;
        ASSERT_EQ(protocol_name(pattern), name);

        HandshakeOptions init{pattern, Role::Initiator,
                              from_hex(text_of(vector.at("init_prologue"))), std::nullopt,
                              key_from_hex(text_of(vector.at("init_ephemeral")))};
        HandshakeOptions resp{pattern, Role::Responder,
                              from_hex(text_of(vector.at("resp_prologue"))), std::nullopt,
                              key_from_hex(text_of(vector.at("resp_ephemeral")))};
        // The psks are set before Handshake::start, which refuses NNpsk0 without a psk and NN with
        // one; TurnsPskAndLengths checks both refusals.
        if (psk) {
            init.psk = key_from_hex(text_of(vector.at("init_psks").as_array().at(0)));
            resp.psk = key_from_hex(text_of(vector.at("resp_psks").as_array().at(0)));
        }
        auto initiator = Handshake::start(init);
        auto responder = Handshake::start(resp);
        ASSERT_TRUE(initiator && responder);

        auto& messages = vector.at("messages").as_array();
        // Empty until message 1 has been read, because a transport can be taken only from a
        // finished handshake. The branch for i >= 2 relies on both being filled by then.
        std::optional<Transport> init_transport, resp_transport;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            SCOPED_TRACE("message " + std::to_string(i));
            auto payload = from_hex(text_of(messages[i].at("payload")));
            auto expected = text_of(messages[i].at("ciphertext"));
            // The sides take turns and the initiator begins: messages 0, 2 and 4 are the
            // initiator's, 1 and 3 the responder's. The transport phase keeps the same
            // alternation.
            bool from_initiator = i % 2 == 0;
            // Error::None is just a starting value, needed because the two branches below assign
            // the results and the checks after them are shared.
            Result<std::string> sent = Error::None, received = Error::None;
            if (i < 2) {
                auto& writer = from_initiator ? *initiator : *responder;
                auto& reader = from_initiator ? *responder : *initiator;
                sent = writer.write_message(payload);
                ASSERT_TRUE(sent) << error_name(sent.error());
                received = reader.read_message(*sent);
            } else {
                auto& writer = from_initiator ? *init_transport : *resp_transport;
                auto& reader = from_initiator ? *resp_transport : *init_transport;
                sent = writer.send.encrypt_with_ad({}, payload);
                ASSERT_TRUE(sent) << error_name(sent.error());
                received = reader.receive.decrypt_with_ad({}, *sent);
            }
            // Compares the bytes on the wire, not just the round trip: a mistake made the same way
            // on both sides would still decrypt correctly and would show up only here.
            EXPECT_EQ(to_hex(*sent), expected);
            ASSERT_TRUE(received) << error_name(received.error());
            EXPECT_EQ(*received, payload);
            // Message 1 ends the handshake, so both transports are taken before the loop reaches
            // message 2, the first one that uses them.
            if (i == 1) {
                ASSERT_TRUE(initiator->finished() && responder->finished());
                auto a = initiator->transport();
                auto b = responder->transport();
                ASSERT_TRUE(a && b);
                init_transport.emplace(std::move(*a));
                resp_transport.emplace(std::move(*b));
            }
        }
        // The hash is checked in four places: on both handshakes, which still report it after
        // giving out their transports, and on the copy each transport carries.
        auto hash = text_of(vector.at("handshake_hash"));
        EXPECT_EQ(to_hex(initiator->handshake_hash()), hash);
        EXPECT_EQ(to_hex(responder->handshake_hash()), hash);
        EXPECT_EQ(to_hex(init_transport->handshake_hash), hash);
        EXPECT_EQ(to_hex(resp_transport->handshake_hash), hash);
    }
}

// Two sides with random ephemerals, the same psk and prologue unless told.
struct Pair {
    Handshake initiator;
    Handshake responder;
};

// Keys made from different fill values differ in every byte, so psk_of(1) and psk_of(2) stand for
// two sides that do not share a psk.
Key psk_of(std::uint8_t fill) {
    Key key{};
    key.fill(fill);
    return key;
}

// Leaves the ephemeral empty so that each handshake makes its own. The psks and prologues are
// passed per side to let a test make them disagree.
Pair start_pair(Pattern pattern, std::optional<Key> init_psk, std::optional<Key> resp_psk,
                std::string init_prologue = "p", std::string resp_prologue = "p") {
    auto initiator =
        Handshake::start({pattern, Role::Initiator, std::move(init_prologue), init_psk, {}});
    auto responder =
        Handshake::start({pattern, Role::Responder, std::move(resp_prologue), resp_psk, {}});
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns one.
    EXPECT_TRUE(initiator && responder);
    return {std::move(*initiator), std::move(*responder)};
}

// What initiator.send encrypts, responder.receive opens, and the other way round. The two
// directions of one side do not match each other, as the reflected case below shows.
struct Transports {
    Transport initiator;
    Transport responder;
};

// Runs a whole handshake between two fresh sides and returns what comes out of it. Each call
// starts again with new ephemerals, so two calls give unrelated sessions.
Transports connect(Pattern pattern) {
    auto psk = pattern == Pattern::NNpsk0 ? std::optional<Key>(psk_of(7)) : std::nullopt;
    auto pair = start_pair(pattern, psk, psk);
    auto first = pair.initiator.write_message("hello");
    // The read inside the expectation is part of the handshake: without it the responder could not
    // write its reply. The && also keeps a failed write from being dereferenced.
    EXPECT_TRUE(first && pair.responder.read_message(*first));
    auto second = pair.responder.write_message("welcome");
    EXPECT_TRUE(second && pair.initiator.read_message(*second));
    auto a = pair.initiator.transport();
    auto b = pair.responder.transport();
    EXPECT_TRUE(a && b);
    return {std::move(*a), std::move(*b)};
}

TEST(NoiseHandshake, RandomEphemeralsAgree) {
    for (auto pattern : {Pattern::NN, Pattern::NNpsk0}) {
        auto one = connect(pattern);
        auto two = connect(pattern);
        EXPECT_EQ(one.initiator.handshake_hash, one.responder.handshake_hash);
        // Same pattern, psk and prologue, so the fresh ephemeral keys are what makes the two
        // hashes differ.
        EXPECT_NE(one.initiator.handshake_hash, two.initiator.handshake_hash);
        // Sends from the responder, the direction opposite to the first handshake message, so the
        // test also covers the second pair of keys.
        auto sent = one.responder.send.encrypt_with_ad({}, "back");
        auto got = one.initiator.receive.decrypt_with_ad({}, *sent);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, "back");
    }
}

// Where an altered handshake is noticed: with a psk the first message is
// authenticated; in NN only the second one is, through the hash of the first.
TEST(NoiseHandshake, AlteredMessagesFail) {
    struct Case {
        Pattern pattern;
        int message;        // 0 or 1: which one is altered
        std::size_t at;     // which byte (the ephemeral key or the payload's)
        bool fails_on_read; // noticed when it is read, or when the reply is read
    };
    // Offsets 0 to 31 hold the ephemeral key, and both payloads are 16 bytes long. An encrypted
    // payload fills 32 to 47 and its tag 48 to 63, so 40 hits ciphertext and 50 and 60 hit the
    // tag. The first NN message has a plain payload and no tag, so 33 changes readable text.
    const Case cases[] = {
        {Pattern::NNpsk0, 0, 3, true}, {Pattern::NNpsk0, 0, 40, true},
        {Pattern::NNpsk0, 1, 3, true}, {Pattern::NNpsk0, 1, 50, true},
        {Pattern::NN, 0, 3, false},    {Pattern::NN, 0, 33, false},
        {Pattern::NN, 1, 3, true},     {Pattern::NN, 1, 60, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.pattern)) + " " + std::to_string(c.message) +
                     " " + std::to_string(c.at));
        auto psk = c.pattern == Pattern::NNpsk0 ? std::optional<Key>(psk_of(1)) : std::nullopt;
        auto pair = start_pair(c.pattern, psk, psk);
        auto first = pair.initiator.write_message("hello, responder");
        ASSERT_TRUE(first);
        // The XOR flips a single bit, so the byte is certain to differ from what was sent.
        if (c.message == 0) {
            (*first)[c.at] = static_cast<char>((*first)[c.at] ^ 0x04);
        }
        auto read = pair.responder.read_message(*first);
        // A failed read ends the handshake for that side: the write that would have been its turn
        // now reports Failed, not OutOfTurn.
        if (c.message == 0 && c.fails_on_read) {
            EXPECT_EQ(read.error(), Error::Authentication);
            EXPECT_EQ(pair.responder.write_message("x").error(), Error::Failed);
            continue;
        }
        // Reached by the NN cases that alter message 0 and by all that alter message 1. In the
        // former the responder has accepted the changed bytes, and its transcript hash now differs
        // from the initiator's.
        ASSERT_TRUE(read);
        auto second = pair.responder.write_message("hello, initiator");
        ASSERT_TRUE(second);
        if (c.message == 1) {
            (*second)[c.at] = static_cast<char>((*second)[c.at] ^ 0x04);
        }
        // Both kinds of case end here: either the second message itself was altered, or its tag
        // was made over a hash the initiator does not share. No transport may come out of such a
        // handshake.
        EXPECT_EQ(pair.initiator.read_message(*second).error(), Error::Authentication);
        EXPECT_EQ(pair.initiator.transport().error(), Error::Failed);
    }
}

TEST(NoiseHandshake, WrongPskOrPrologueFails) {
    struct Case {
        Pattern pattern;
        std::optional<Key> init_psk, resp_psk;
        std::string resp_prologue;
        bool responder_notices; // at the first message; else the initiator, at the second
    };
    // The psk and the prologue both feed the state that the first NNpsk0 tag depends on, so the
    // responder sees a mismatch at once. NN has no tag before the second message, which leaves the
    // discovery to the initiator.
    const Case cases[] = {
        {Pattern::NNpsk0, psk_of(1), psk_of(2), "p", true},
        {Pattern::NNpsk0, psk_of(1), psk_of(1), "q", true},
        {Pattern::NN, std::nullopt, std::nullopt, "q", false},
    };
    for (const auto& c : cases) {
        auto pair = start_pair(c.pattern, c.init_psk, c.resp_psk, "p", c.resp_prologue);
        // An empty payload is enough, since an encrypted one still carries its 16-byte tag.
        auto first = pair.initiator.write_message("");
        ASSERT_TRUE(first);
        auto read = pair.responder.read_message(*first);
        if (c.responder_notices) {
            EXPECT_EQ(read.error(), Error::Authentication);
            continue;
        }
        ASSERT_TRUE(read);
        auto second = pair.responder.write_message("");
        ASSERT_TRUE(second);
        EXPECT_EQ(pair.initiator.read_message(*second).error(), Error::Authentication);
    }
}

TEST(NoiseHandshake, TurnsPskAndLengths) {
    // The psk must agree with the pattern in both directions: missing for NNpsk0 and superfluous
    // for NN are each a Usage error at the start.
    auto lone = Handshake::start({Pattern::NNpsk0, Role::Initiator, "", std::nullopt, {}});
    EXPECT_EQ(lone.error(), Error::Usage);
    auto extra = Handshake::start({Pattern::NN, Role::Initiator, "", psk_of(1), {}});
    EXPECT_EQ(extra.error(), Error::Usage);

    // The three early calls below are refused as OutOfTurn and do no harm: the same pair completes
    // its first message afterwards. The 48 bytes given to read_message are the shortest NNpsk0
    // message, 32 + 16, so length is not what gets them refused.
    auto pair = start_pair(Pattern::NNpsk0, psk_of(3), psk_of(3));
    EXPECT_EQ(pair.responder.write_message("").error(), Error::OutOfTurn);
    EXPECT_EQ(pair.initiator.read_message(std::string(48, 'x')).error(), Error::OutOfTurn);
    EXPECT_EQ(pair.initiator.transport().error(), Error::OutOfTurn);
    // 32 + payload + 16 may not pass 65535; a refused length changes nothing.
    EXPECT_EQ(pair.initiator.write_message(std::string(65535 - 48 + 1, 'x')).error(),
              Error::TooLong);
    // The largest payload is 65535 - 48 = 65487 bytes. It is sent by the same initiator that was
    // just refused one byte more.
    auto first = pair.initiator.write_message(std::string(65535 - 48, 'x'));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 65535u);
    ASSERT_TRUE(pair.responder.read_message(*first));

    auto other = start_pair(Pattern::NNpsk0, psk_of(3), psk_of(3));
    // One byte short of the 32-byte key plus the 16-byte tag.
    EXPECT_EQ(other.responder.read_message(std::string(47, 'x')).error(), Error::TooShort);
    auto third = start_pair(Pattern::NN, std::nullopt, std::nullopt);
    EXPECT_EQ(third.responder.read_message(std::string(65536, 'x')).error(), Error::TooLong);
    // 32 bytes would be long enough for a first NN message with an empty payload. It is refused
    // because the oversized read before it already ended this handshake, whereas a write refused
    // for its length leaves the handshake usable.
    EXPECT_EQ(third.responder.read_message(std::string(32, 'x')).error(), Error::Failed);
}

TEST(NoiseTransport, AlteredReplayedReorderedAndReflectedFail) {
    for (auto pattern : {Pattern::NN, Pattern::NNpsk0}) {
        auto t = connect(pattern);
        auto one = t.initiator.send.encrypt_with_ad({}, "one");
        // The nonce does not travel with the message: "one" is sealed with 0 and "two" with 1, and
        // the receiver tries its own counter. Opening "two" first therefore uses nonce 0 and
        // fails.
        auto two = t.initiator.send.encrypt_with_ad({}, "two");
        ASSERT_TRUE(one && two);

        // Reordered: the second before the first.
        EXPECT_EQ(t.responder.receive.decrypt_with_ad({}, *two).error(), Error::Authentication);
        // Reflected: the initiator's own message back to it.
        EXPECT_EQ(t.initiator.receive.decrypt_with_ad({}, *one).error(), Error::Authentication);
        // Altered, anywhere: the ciphertext or the tag.
        for (std::size_t at : {std::size_t{0}, one->size() - 1}) {
            // Works on a copy because the untouched message has to open further down. It has 3 +
            // 16 = 19 bytes, so index 0 is ciphertext and index 18 the end of the tag.
            auto altered = *one;
            altered[at] = static_cast<char>(altered[at] ^ 0x80);
            EXPECT_EQ(t.responder.receive.decrypt_with_ad({}, altered).error(),
                      Error::Authentication);
        }
        // Failures left the counter alone: the first still opens, then the second.
        EXPECT_EQ(*t.responder.receive.decrypt_with_ad({}, *one), "one");
        // Replayed.
        EXPECT_EQ(t.responder.receive.decrypt_with_ad({}, *one).error(), Error::Authentication);
        EXPECT_EQ(*t.responder.receive.decrypt_with_ad({}, *two), "two");
        // Two messages opened, so the counter stands at 2 in spite of the four refusals on this
        // receiver.
        EXPECT_EQ(t.responder.receive.nonce(), 2u);
    }
}

TEST(NoiseTransport, LengthsAndNonceLimit) {
    auto t = connect(Pattern::NNpsk0);
    EXPECT_EQ(
        t.initiator.send.encrypt_with_ad({}, std::string(MAX_PLAINTEXT_BYTES + 1, 'x')).error(),
        Error::TooLong);
    // The refused message before this one used up no nonce; otherwise the responder, still at 0,
    // could not open this one.
    auto largest = t.initiator.send.encrypt_with_ad({}, std::string(MAX_PLAINTEXT_BYTES, 'x'));
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->size(), MAX_MESSAGE_BYTES);
    EXPECT_TRUE(t.responder.receive.decrypt_with_ad({}, *largest));
    EXPECT_EQ(t.responder.receive.decrypt_with_ad({}, std::string(65536, 'x')).error(),
              Error::TooLong);
    // Shorter than the 16-byte tag, which counts as a failed authentication here and not as
    // TooShort, the answer a short handshake message gets.
    EXPECT_EQ(t.responder.receive.decrypt_with_ad({}, std::string(15, 'x')).error(),
              Error::Authentication);

    // The last usable nonce is 2^64 - 2; 2^64 - 1 is refused both ways.
    const auto last = std::numeric_limits<std::uint64_t>::max() - 1;
    // Both counters are moved together, because the receiver opens a message only with the nonce
    // it was sealed with.
    t.initiator.send.set_nonce(last);
    t.responder.receive.set_nonce(last);
    auto final = t.initiator.send.encrypt_with_ad({}, "last");
    ASSERT_TRUE(final);
    EXPECT_TRUE(t.responder.receive.decrypt_with_ad({}, *final));
    EXPECT_EQ(t.initiator.send.encrypt_with_ad({}, "more").error(), Error::NonceExhausted);
    // The same message again would be a replay, but the counter now stands at 2^64 - 1 and that is
    // reported first.
    EXPECT_EQ(t.responder.receive.decrypt_with_ad({}, *final).error(), Error::NonceExhausted);
}

// A CipherState without a key returns the text as it is and adds no tag, which is how the first NN
// payload comes to be sent in the clear. The length limit applies all the same.
TEST(NoiseTransport, WithoutAKeyPassesThrough) {
    CipherState none;
    EXPECT_FALSE(none.has_key());
    EXPECT_EQ(*none.encrypt_with_ad("ad", "plain"), "plain");
    EXPECT_EQ(none.encrypt_with_ad("", std::string(65536, 'x')).error(), Error::TooLong);
}

// Invitations: the table shared with the JavaScript test.

TEST(NoiseInvitation, SharedForms) {
    auto cases = read_json("invitation_cases.json");
    // Each form is checked both ways, from invitation to text and back, and the prologue derived
    // from its endpoint and room is compared as hex.
    for (auto& form : cases.at("forms").as_array()) {
        Invitation invitation{text_of(form.at("room")), key_from_hex(text_of(form.at("key")))};
        auto text = text_of(form.at("text"));
        EXPECT_EQ(invitation_text(invitation), text);
        auto parsed = parse_invitation(text);
        ASSERT_TRUE(parsed.invitation) << parsed.reason;
        EXPECT_EQ(parsed.invitation->room, invitation.room);
        EXPECT_EQ(parsed.invitation->key, invitation.key);
        auto endpoint = text_of(form.at("endpoint")) == "rpc" ? Endpoint::Rpc : Endpoint::Channel;
        EXPECT_EQ(to_hex(e2e_prologue(endpoint, invitation.room)), text_of(form.at("prologue")));
    }
    // Reasons are compared word for word, so a change of wording has to be made in the shared
    // table as well.
    for (auto& refusal : cases.at("refusals").as_array()) {
        auto parsed = parse_invitation(text_of(refusal.at("text")));
        EXPECT_FALSE(parsed.invitation) << text_of(refusal.at("text"));
        EXPECT_EQ(parsed.reason, text_of(refusal.at("reason"))) << text_of(refusal.at("text"));
    }
    // The links in the table are all built with the invitation of the first form, so the order of
    // the forms matters.
    auto& first = cases.at("forms").as_array().at(0);
    Invitation invitation{text_of(first.at("room")), key_from_hex(text_of(first.at("key")))};
    for (auto& link : cases.at("links").as_array()) {
        auto invited = with_invitation(text_of(link.at("url")), invitation);
        EXPECT_EQ(invited, text_of(link.at("invited")));
        auto back = invitation_from_url(invited);
        ASSERT_TRUE(back.invitation) << back.reason;
        EXPECT_EQ(back.invitation->key, invitation.key);
    }
    for (auto& refusal : cases.at("link_refusals").as_array()) {
        auto back = invitation_from_url(text_of(refusal.at("url")));
        EXPECT_FALSE(back.invitation);
        EXPECT_EQ(back.reason, text_of(refusal.at("reason")));
    }
}

// Random values cannot be compared with a table, so this checks that two invitations differ, that
// the text has its fixed length and that parsing gives back the same room and key.
TEST(NoiseInvitation, FreshOnesRoundTrip) {
    auto one = new_invitation();
    auto two = new_invitation();
    ASSERT_TRUE(one && two);
    EXPECT_NE(one->key, two->key);
    EXPECT_NE(one->room, two->room);
    auto text = invitation_text(*one);
    EXPECT_EQ(text.size(), 87u);
    auto parsed = parse_invitation(text);
    ASSERT_TRUE(parsed.invitation) << parsed.reason;
    EXPECT_EQ(parsed.invitation->room, one->room);
    EXPECT_EQ(parsed.invitation->key, one->key);
}

} // namespace
} // namespace relay::client::noise
