/*
 * Runs the two-message Noise handshake and turns its result into one cipher per direction.
 * Handshake keeps track of turns and drives SymmetricState, which folds public keys, secrets and
 * payloads into a running hash and a chaining key, and rekeys its CipherState along the way. Both
 * peers must mix the same inputs in the same order, or the next tag check fails. After both
 * messages, transport() splits the chaining key once into the sending and receiving ciphers. Each
 * cipher counts its own nonces, so messages must be decrypted in the order they were encrypted.
 */
#include "client/noise/noise.hpp"

#include <algorithm>
#include <limits>
#include <sodium.h>

namespace relay::client::noise {
namespace {

constexpr std::size_t BLOCK_BYTES = 128; // BLAKE2b's block, HMAC's pad
// The counter stops at this value, so ++nonce_ cannot wrap to 0 and repeat a nonce under the same
// key.
constexpr std::uint64_t NONCE_LIMIT = std::numeric_limits<std::uint64_t>::max();

const unsigned char* bytes_of(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

std::string_view view_of(const std::uint8_t* bytes, std::size_t size) {
    return {reinterpret_cast<const char*>(bytes), size};
}

template <std::size_t N> std::string_view view_of(const std::array<std::uint8_t, N>& bytes) {
    return view_of(bytes.data(), N);
}

bool sodium_ready() {
    // The static runs sodium_init once, even with several threads calling, and remembers the
    // outcome.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// ChaCha20-Poly1305's 96-bit nonce: 4 zero bytes, then n little-endian.
std::array<unsigned char, crypto_aead_chacha20poly1305_ietf_NPUBBYTES>
nonce_bytes(std::uint64_t n) {
    std::array<unsigned char, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonce{};
    for (std::size_t i = 0; i < 8; ++i) {
        // For n = 258 (0x0102), byte 4 is 2, byte 5 is 1 and the rest stay zero.
        nonce[4 + i] = static_cast<unsigned char>(n >> (8 * i));
    }
    return nonce;
}

// HKDF(ck, ikm) of the framework: two or three 64-byte outputs.
struct Derived {
    Secret<HASH_BYTES> first, second, third;
};

// Extracts temp_key from the chaining key and the input, then makes each output as an HMAC under
// temp_key of the previous output followed by a counter byte. The first output has no predecessor,
// so its input is the byte 1 alone. With outputs at 2, third stays all zero.
Derived hkdf(const Hash& chaining_key, std::string_view input_key_material, int outputs) {
    Derived out;
    Secret<HASH_BYTES> temp_key(hmac_blake2b(view_of(chaining_key), input_key_material));
    const std::uint8_t one = 1;
    out.first.bytes() = hmac_blake2b(view_of(temp_key.bytes()), view_of(&one, 1));
    std::array<std::uint8_t, HASH_BYTES + 1> chained{};
    std::copy(out.first.bytes().begin(), out.first.bytes().end(), chained.begin());
    chained[HASH_BYTES] = 2;
    out.second.bytes() = hmac_blake2b(view_of(temp_key.bytes()), view_of(chained));
    if (outputs == 3) {
        std::copy(out.second.bytes().begin(), out.second.bytes().end(), chained.begin());
        chained[HASH_BYTES] = 3;
        out.third.bytes() = hmac_blake2b(view_of(temp_key.bytes()), view_of(chained));
    }
    // A plain array does not wipe itself, and this one holds a copy of a secret output.
    wipe_bytes(chained.data(), chained.size());
    return out;
}

// The first 32 bytes of a 64-byte output, as a cipher key.
Secret<KEY_BYTES> truncated(const Secret<HASH_BYTES>& output) {
    Secret<KEY_BYTES> key;
    std::copy_n(output.bytes().begin(), KEY_BYTES, key.bytes().begin());
    return key;
}

} // namespace

void wipe_bytes(void* bytes, std::size_t size) {
    sodium_memzero(bytes, size);
}

std::string_view error_name(Error error) {
    switch (error) {
    case Error::None:
        return "none";
    case Error::TooLong:
        return "message longer than 65535 bytes";
    case Error::TooShort:
        return "handshake message too short";
    case Error::Authentication:
        return "authentication failed";
    case Error::NonceExhausted:
        return "nonces exhausted";
    case Error::OutOfTurn:
        return "out of turn";
    case Error::Failed:
        return "handshake already failed";
    case Error::WeakKey:
        return "weak ephemeral key";
    case Error::Crypto:
        return "libsodium unavailable";
    case Error::Usage:
        return "psk does not fit the pattern";
    }
    return "unknown";
}

Hash blake2b(std::string_view data) {
    Hash out{};
    // The null key selects unkeyed hashing. The output length is itself a BLAKE2b parameter, so a
    // 32-byte hash would not be a prefix of this one.
    crypto_generichash(out.data(), out.size(), bytes_of(data), data.size(), nullptr, 0);
    return out;
}

// Hashes (key ^ 0x36) and the data, then (key ^ 0x5c) and that inner hash. A key over 128 bytes is
// hashed to 64 first; a shorter one is padded with the zeros that block starts with. The 64-byte
// keys from hkdf take the padding path.
Hash hmac_blake2b(std::string_view key, std::string_view data) {
    Secret<BLOCK_BYTES> block;
    if (key.size() > BLOCK_BYTES) {
        Hash hashed = blake2b(key);
        std::copy(hashed.begin(), hashed.end(), block.bytes().begin());
        wipe_bytes(hashed.data(), hashed.size());
    } else {
        std::copy(key.begin(), key.end(), block.bytes().begin());
    }
    Secret<BLOCK_BYTES> pad;
    for (std::size_t i = 0; i < BLOCK_BYTES; ++i) {
        pad.bytes()[i] = block.bytes()[i] ^ 0x36;
    }
    crypto_generichash_state state;
    Secret<HASH_BYTES> inner;
    crypto_generichash_init(&state, nullptr, 0, HASH_BYTES);
    crypto_generichash_update(&state, pad.bytes().data(), BLOCK_BYTES);
    crypto_generichash_update(&state, bytes_of(data), data.size());
    crypto_generichash_final(&state, inner.bytes().data(), HASH_BYTES);
    for (std::size_t i = 0; i < BLOCK_BYTES; ++i) {
        pad.bytes()[i] = block.bytes()[i] ^ 0x5c;
    }
    Hash out{};
    crypto_generichash_init(&state, nullptr, 0, HASH_BYTES);
    crypto_generichash_update(&state, pad.bytes().data(), BLOCK_BYTES);
    crypto_generichash_update(&state, inner.bytes().data(), HASH_BYTES);
    crypto_generichash_final(&state, out.data(), out.size());
    // The state has absorbed the key pad and is no Secret, so it needs wiping by hand.
    wipe_bytes(&state, sizeof state);
    return out;
}

Key public_key(const Key& private_key) {
    Key out{};
    sodium_ready();
    crypto_scalarmult_base(out.data(), private_key.data());
    return out;
}

// CipherState

void CipherState::initialize_key(const Key& key) {
    key_.bytes() = key;
    has_key_ = true;
    // A nonce must be unique only under one key, so a new key starts again at 0. Setting the same
    // key twice would repeat nonces.
    nonce_ = 0;
}

Result<std::string> CipherState::encrypt_with_ad(std::string_view ad, std::string_view plaintext) {
    if (!has_key_) {
        // No tag is added without a key, so the full 65535 bytes are allowed here, against 65519
        // once keyed.
        if (plaintext.size() > MAX_MESSAGE_BYTES) {
            return Error::TooLong;
        }
        return std::string(plaintext);
    }
    if (plaintext.size() > MAX_PLAINTEXT_BYTES) {
        return Error::TooLong;
    }
    if (nonce_ == NONCE_LIMIT) {
        return Error::NonceExhausted;
    }
    std::string out(plaintext.size() + TAG_BYTES, '\0');
    unsigned long long written = 0;
    auto nonce = nonce_bytes(nonce_);
    crypto_aead_chacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char*>(out.data()), &written, bytes_of(plaintext),
        plaintext.size(), bytes_of(ad), ad.size(), nullptr, nonce.data(), key_.bytes().data());
    ++nonce_;
    return out;
}

Result<std::string> CipherState::decrypt_with_ad(std::string_view ad, std::string_view ciphertext) {
    if (ciphertext.size() > MAX_MESSAGE_BYTES) {
        return Error::TooLong;
    }
    if (!has_key_) {
        return std::string(ciphertext);
    }
    // Nothing this short can hold a tag, and the check keeps the subtraction below from wrapping
    // around.
    if (ciphertext.size() < TAG_BYTES) {
        return Error::Authentication;
    }
    if (nonce_ == NONCE_LIMIT) {
        return Error::NonceExhausted;
    }
    std::string out(ciphertext.size() - TAG_BYTES, '\0');
    unsigned long long written = 0;
    auto nonce = nonce_bytes(nonce_);
    if (crypto_aead_chacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(out.data()), &written, nullptr, bytes_of(ciphertext),
            ciphertext.size(), bytes_of(ad), ad.size(), nonce.data(), key_.bytes().data()) != 0) {
        // nonce_ is not advanced, so a forged message does not stop the genuine next one from
        // being decrypted.
        return Error::Authentication;
    }
    ++nonce_;
    return out;
}

// Unlike encrypt_with_ad, this refuses to work without a key instead of passing plaintext through.
// The caller must provide plaintext.size() + 16 bytes at out: for 100 bytes of plaintext, the tag
// takes bytes 100 to 115.
Error CipherState::encrypt_into(std::string_view ad, std::string_view plaintext, char* out) {
    if (!has_key_) {
        return Error::Usage;
    }
    if (plaintext.size() > MAX_PLAINTEXT_BYTES) {
        return Error::TooLong;
    }
    if (nonce_ == NONCE_LIMIT) {
        return Error::NonceExhausted;
    }
    auto nonce = nonce_bytes(nonce_);
    auto* cipher = reinterpret_cast<unsigned char*>(out);
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(
        cipher, cipher + plaintext.size(), nullptr, bytes_of(plaintext), plaintext.size(),
        bytes_of(ad), ad.size(), nullptr, nonce.data(), key_.bytes().data());
    ++nonce_;
    return Error::None;
}

Error CipherState::decrypt_into(std::string_view ad, std::string_view ciphertext, char* out) {
    if (!has_key_) {
        return Error::Usage;
    }
    if (ciphertext.size() > MAX_MESSAGE_BYTES) {
        return Error::TooLong;
    }
    if (ciphertext.size() < TAG_BYTES) {
        return Error::Authentication;
    }
    if (nonce_ == NONCE_LIMIT) {
        return Error::NonceExhausted;
    }
    auto nonce = nonce_bytes(nonce_);
    // The last 16 bytes are the tag: of 116 bytes, 100 are decrypted to out, so decrypting in
    // place leaves the tag untouched.
    auto size = ciphertext.size() - TAG_BYTES;
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(
            reinterpret_cast<unsigned char*>(out), nullptr, bytes_of(ciphertext), size,
            bytes_of(ciphertext.substr(size)), bytes_of(ad), ad.size(), nonce.data(),
            key_.bytes().data()) != 0) {
        return Error::Authentication;
    }
    ++nonce_;
    return Error::None;
}

// SymmetricState

SymmetricState::SymmetricState(std::string_view protocol_name) {
    // Both names of protocol_name() fit (33 and 37 bytes) and are padded with zeros to 64, not
    // hashed. The peers start from the same hash and chaining key only if they chose the same
    // pattern.
    if (protocol_name.size() <= HASH_BYTES) {
        std::copy(protocol_name.begin(), protocol_name.end(), h_.begin());
    } else {
        h_ = blake2b(protocol_name);
    }
    ck_.bytes() = h_;
}

void SymmetricState::mix_key(std::string_view input_key_material) {
    // The old chaining key goes into the new one, so each cipher key depends on everything mixed
    // in by key so far. The cipher's nonce restarts at 0.
    auto out = hkdf(ck_.bytes(), input_key_material, 2);
    ck_ = std::move(out.first);
    cipher_.initialize_key(truncated(out.second).bytes());
}

// Sets h to BLAKE2b(h, data), so the hash depends on the order of the calls as well as their
// contents.
void SymmetricState::mix_hash(std::string_view data) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, HASH_BYTES);
    crypto_generichash_update(&state, h_.data(), h_.size());
    crypto_generichash_update(&state, bytes_of(data), data.size());
    crypto_generichash_final(&state, h_.data(), h_.size());
}

void SymmetricState::mix_key_and_hash(std::string_view input_key_material) {
    auto out = hkdf(ck_.bytes(), input_key_material, 3);
    ck_ = std::move(out.first);
    // Mixing the second output into h makes the handshake hash depend on the psk too; the third
    // output becomes the cipher key.
    mix_hash(view_of(out.second.bytes()));
    cipher_.initialize_key(truncated(out.third).bytes());
}

Result<std::string> SymmetricState::encrypt_and_hash(std::string_view plaintext) {
    // The hash so far is the associated data, which ties the payload to the whole handshake before
    // it. The ciphertext is mixed in afterwards, since it is what both sides have in common.
    auto ciphertext = cipher_.encrypt_with_ad(view_of(h_), plaintext);
    if (ciphertext) {
        mix_hash(*ciphertext);
    }
    return ciphertext;
}

Result<std::string> SymmetricState::decrypt_and_hash(std::string_view ciphertext) {
    auto plaintext = cipher_.decrypt_with_ad(view_of(h_), ciphertext);
    // h moves on only once the tag has verified, and over the same ciphertext the sender mixed in.
    if (plaintext) {
        mix_hash(ciphertext);
    }
    return plaintext;
}

std::pair<CipherState, CipherState> SymmetricState::split() {
    // The input is empty, so the keys come from the chaining key alone. ck_ stays as it was: a
    // second call would return the same keys with nonces at 0 again, which transport() prevents
    // with split_.
    auto out = hkdf(ck_.bytes(), {}, 2);
    return {CipherState(truncated(out.first).bytes()), CipherState(truncated(out.second).bytes())};
}

// Handshake

std::string_view protocol_name(Pattern pattern) {
    return pattern == Pattern::NN ? "Noise_NN_25519_ChaChaPoly_BLAKE2b"
                                  : "Noise_NNpsk0_25519_ChaChaPoly_BLAKE2b";
}

Handshake::Handshake(const HandshakeOptions& options)
    : pattern_(options.pattern), role_(options.role), symmetric_(protocol_name(options.pattern)) {
    // The prologue is hashed before any message, so peers with different prologues disagree on h
    // and the first tag check fails.
    symmetric_.mix_hash(options.prologue);
    if (options.psk) {
        psk_.bytes() = *options.psk;
    }
    if (options.ephemeral) {
        ephemeral_private_.bytes() = *options.ephemeral;
    } else {
        randombytes_buf(ephemeral_private_.bytes().data(), KEY_BYTES);
    }
    crypto_scalarmult_base(ephemeral_public_.data(), ephemeral_private_.bytes().data());
}

Result<Handshake> Handshake::start(HandshakeOptions options) {
    // Must come before the constructor, which hashes and may draw random bytes.
    if (!sodium_ready()) {
        return Error::Crypto;
    }
    bool wants_psk = options.pattern == Pattern::NNpsk0;
    // Refuses both mismatches: NNpsk0 without a psk and NN with one.
    if (wants_psk != options.psk.has_value()) {
        return Error::Usage;
    }
    Handshake handshake(options);
    if (options.psk) {
        // Wipes only this function's own copies, as options came by value; the caller's copies
        // remain the caller's to wipe.
        wipe_bytes(options.psk->data(), KEY_BYTES);
    }
    if (options.ephemeral) {
        wipe_bytes(options.ephemeral->data(), KEY_BYTES);
    }
    return handshake;
}

bool Handshake::my_turn() const {
    // The initiator writes message 0, the responder message 1.
    return step_ < 2 && (step_ == 0) == (role_ == Role::Initiator);
}

Result<std::string> Handshake::fail(Error error) {
    // Failure is final because symmetric_ may already be partly advanced; a retry would mix the
    // same inputs in twice.
    failed_ = true;
    ephemeral_private_.wipe();
    psk_.wipe();
    return error;
}

// The e token's hashing: MixHash(e), and with a psk also MixKey(e).
void Handshake::mix_ephemeral(std::string_view public_key) {
    symmetric_.mix_hash(public_key);
    // With a psk, message 0 is encrypted before any ee, so the fresh public key goes into the key
    // as well; otherwise the same psk would give the same key in every session.
    if (pattern_ == Pattern::NNpsk0) {
        symmetric_.mix_key(public_key);
    }
}

Result<std::string> Handshake::write_message(std::string_view payload) {
    if (failed_) {
        return Error::Failed;
    }
    if (!my_turn()) {
        return Error::OutOfTurn;
    }
    // A key is mixed in by the time the payload goes when there is a psk (both
    // messages) or after ee (the second message).
    bool keyed = pattern_ == Pattern::NNpsk0 || step_ == 1;
    // The payload limit is thus 65535 - 32 - 16 = 65487 bytes when keyed, and 65503 for the first
    // NN message.
    if (KEY_BYTES + payload.size() + (keyed ? TAG_BYTES : 0) > MAX_MESSAGE_BYTES) {
        return Error::TooLong; // refused before any state changes: the caller may retry
    }
    // psk0 puts the psk ahead of e in the first message, and read_message follows the same order.
    if (step_ == 0 && pattern_ == Pattern::NNpsk0) {
        symmetric_.mix_key_and_hash(view_of(psk_.bytes()));
    }
    std::string message(view_of(ephemeral_public_));
    mix_ephemeral(view_of(ephemeral_public_));
    // The writer of message 1 is the responder, whose remote_ephemeral_ was filled in by reading
    // message 0.
    if (step_ == 1) {
        if (Error error = mix_shared_secret(); error != Error::None) {
            return fail(error);
        }
    }
    auto ciphertext = symmetric_.encrypt_and_hash(payload);
    if (!ciphertext) {
        return fail(ciphertext.error());
    }
    message += *ciphertext;
    // Advancing the step hands the turn to the peer, or finishes the handshake after the second
    // message.
    ++step_;
    return message;
}

Error Handshake::mix_shared_secret() {
    Secret<KEY_BYTES> shared;
    // Each side combines its own private key with the other's public key and gets the same 32
    // bytes. libsodium returns nonzero when the result is all zero.
    if (crypto_scalarmult(shared.bytes().data(), ephemeral_private_.bytes().data(),
                          remote_ephemeral_.data()) != 0) {
        return Error::WeakKey;
    }
    symmetric_.mix_key(view_of(shared.bytes()));
    return Error::None;
}

Result<std::string> Handshake::read_message(std::string_view message) {
    if (failed_) {
        return Error::Failed;
    }
    // my_turn() is also false once both messages are done, so that case needs its own test.
    if (step_ >= 2 || my_turn()) {
        return Error::OutOfTurn;
    }
    if (message.size() > MAX_MESSAGE_BYTES) {
        return fail(Error::TooLong);
    }
    bool keyed = pattern_ == Pattern::NNpsk0 || step_ == 1;
    // The least is 48 bytes when keyed and 32 for the first NN message; an empty payload is
    // allowed.
    if (message.size() < KEY_BYTES + (keyed ? TAG_BYTES : 0)) {
        return fail(Error::TooShort);
    }
    if (step_ == 0 && pattern_ == Pattern::NNpsk0) {
        symmetric_.mix_key_and_hash(view_of(psk_.bytes()));
    }
    std::copy_n(message.begin(), KEY_BYTES, remote_ephemeral_.begin());
    mix_ephemeral(message.substr(0, KEY_BYTES));
    if (step_ == 1) {
        if (Error error = mix_shared_secret(); error != Error::None) {
            return fail(error);
        }
    }
    auto payload = symmetric_.decrypt_and_hash(message.substr(KEY_BYTES));
    if (!payload) {
        return fail(payload.error());
    }
    ++step_;
    return payload;
}

Result<Transport> Handshake::transport() {
    if (failed_) {
        return Error::Failed;
    }
    if (!finished() || split_) {
        return Error::OutOfTurn;
    }
    split_ = true;
    // The chaining key already contains what these secrets contributed, so split() does not need
    // them.
    ephemeral_private_.wipe();
    psk_.wipe();
    auto [initiator_to_responder, responder_to_initiator] = symmetric_.split();
    Transport transport;
    transport.handshake_hash = symmetric_.handshake_hash();
    // Each side's send must be the other's receive, so the roles take the pair in opposite order.
    if (role_ == Role::Initiator) {
        transport.send = std::move(initiator_to_responder);
        transport.receive = std::move(responder_to_initiator);
    } else {
        transport.send = std::move(responder_to_initiator);
        transport.receive = std::move(initiator_to_responder);
    }
    return transport;
}

} // namespace relay::client::noise
