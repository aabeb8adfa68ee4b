#pragma once

// The Noise Protocol Framework (revision 34), as much of it as end-to-end
// encryption between two peers needs: Noise_NN_25519_ChaChaPoly_BLAKE2b and
// Noise_NNpsk0_25519_ChaChaPoly_BLAKE2b. Pure: no I/O, no clock; the only
// outside input is libsodium's random source for the ephemeral keys (and a
// test can hand those in). Errors are values.
//
//   NN:      -> e            NNpsk0:  -> psk, e
//            <- e, ee                 <- e, ee
//
// Every message (handshake or transport) is at most 65535 bytes, tag and
// ephemeral key included; longer ones are refused in both directions.
// Secrets (keys, chaining key, ephemeral private keys) are wiped with
// sodium_memzero when their holder goes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace relay::client::noise {

inline constexpr std::size_t KEY_BYTES = 32;  // cipher keys, psk, X25519 keys
inline constexpr std::size_t HASH_BYTES = 64; // BLAKE2b
inline constexpr std::size_t TAG_BYTES = 16;  // Poly1305
inline constexpr std::size_t MAX_MESSAGE_BYTES = 65535;
// The largest plaintext a transport message can carry.
inline constexpr std::size_t MAX_PLAINTEXT_BYTES = MAX_MESSAGE_BYTES - TAG_BYTES;

using Key = std::array<std::uint8_t, KEY_BYTES>;
using Hash = std::array<std::uint8_t, HASH_BYTES>;

enum class Error {
    None,
    TooLong,        // a message or plaintext past 65535 bytes
    TooShort,       // a handshake message shorter than its keys and tag
    Authentication, // the tag did not verify: altered, replayed, reordered, wrong key or psk
    NonceExhausted, // 2^64 - 1 messages sent or received with one key
    OutOfTurn,      // a handshake message written or read when it is the other side's turn
    Failed,         // the handshake already failed once; it cannot go on
    WeakKey,        // the peer's ephemeral key gave an all-zero shared secret
    Crypto,         // libsodium could not be initialised
    Usage, // options that do not fit the pattern (a psk missing for NNpsk0, or given for NN)
};

std::string_view error_name(Error error);

// A value or the Error that prevented it.
// sodium_memzero, kept out of this header.
void wipe_bytes(void* bytes, std::size_t size);

template <typename T> class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : error_(error) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    Error error() const { return error_; }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }

private:
    std::optional<T> value_;
    Error error_ = Error::None;
};

// Secret bytes, wiped when their holder goes (and when moved from).
template <std::size_t N> class Secret {
public:
    Secret() = default;
    explicit Secret(const std::array<std::uint8_t, N>& bytes) : bytes_(bytes) {}
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    Secret(Secret&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
    Secret& operator=(Secret&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            other.wipe();
        }
        return *this;
    }
    ~Secret() { wipe(); }

    const std::array<std::uint8_t, N>& bytes() const { return bytes_; }
    std::array<std::uint8_t, N>& bytes() { return bytes_; }
    void wipe() { wipe_bytes(bytes_.data(), N); }

private:
    std::array<std::uint8_t, N> bytes_{};
};

// One direction's cipher: ChaCha20-Poly1305 (IETF) with the nonce 4 zero
// bytes + the 64-bit little-endian counter n. Without a key it passes
// plaintext through, as the framework's CipherState does.
class CipherState {
public:
    CipherState() = default;
    explicit CipherState(const Key& key) { initialize_key(key); }

    void initialize_key(const Key& key);
    bool has_key() const { return has_key_; }
    std::uint64_t nonce() const { return nonce_; }
    // For tests (the nonce 2^64 - 1 is refused): the framework's SetNonce.
    void set_nonce(std::uint64_t nonce) { nonce_ = nonce; }

    // The ciphertext (plaintext + 16-byte tag); n goes up by one only on success.
    Result<std::string> encrypt_with_ad(std::string_view ad, std::string_view plaintext);
    // The plaintext; a failure leaves n where it was.
    Result<std::string> decrypt_with_ad(std::string_view ad, std::string_view ciphertext);
    // The same without a string of their own (a keyed cipher only): the
    // ciphertext (plaintext.size() + 16 bytes) or the plaintext
    // (ciphertext.size() - 16 bytes) is written at `out`, which may be where
    // the input is (in place).
    Error encrypt_into(std::string_view ad, std::string_view plaintext, char* out);
    Error decrypt_into(std::string_view ad, std::string_view ciphertext, char* out);

private:
    Secret<KEY_BYTES> key_;
    bool has_key_ = false;
    std::uint64_t nonce_ = 0;
};

// The handshake's chaining key ck, hash h and cipher.
class SymmetricState {
public:
    explicit SymmetricState(std::string_view protocol_name);

    void mix_key(std::string_view input_key_material);
    void mix_hash(std::string_view data);
    void mix_key_and_hash(std::string_view input_key_material);
    Result<std::string> encrypt_and_hash(std::string_view plaintext);
    Result<std::string> decrypt_and_hash(std::string_view ciphertext);
    // The two transport ciphers: initiator to responder, then back.
    std::pair<CipherState, CipherState> split();

    const Hash& handshake_hash() const { return h_; }
    bool has_key() const { return cipher_.has_key(); }

private:
    Secret<HASH_BYTES> ck_;
    Hash h_{};
    CipherState cipher_;
};

// HMAC-BLAKE2b (block 128 bytes, output 64) and the framework's HKDF over it,
// exposed for tests.
Hash hmac_blake2b(std::string_view key, std::string_view data);
Hash blake2b(std::string_view data);

enum class Pattern { NN, NNpsk0 };
enum class Role { Initiator, Responder };

std::string_view protocol_name(Pattern pattern);

// What a finished handshake leaves: each side's sending and receiving cipher
// (the initiator sends with the first of Split(), the responder with the
// second) and the handshake hash, the same on both sides, which a caller may
// use to bind the session to something else (channel binding).
struct Transport {
    CipherState send;
    CipherState receive;
    Hash handshake_hash{};
};

struct HandshakeOptions {
    Pattern pattern = Pattern::NNpsk0;
    Role role = Role::Initiator;
    std::string prologue;   // the same bytes on both sides, or the handshake fails
    std::optional<Key> psk; // required for NNpsk0, refused for NN
    // The ephemeral private key; empty: 32 bytes from libsodium's random source.
    std::optional<Key> ephemeral;
};

class Handshake {
public:
    // Error::Crypto when libsodium cannot start, Error::Usage when the psk
    // does not fit the pattern.
    static Result<Handshake> start(HandshakeOptions options);

    // Whose turn it is: true when this side writes the next message.
    bool my_turn() const;
    // Both messages have gone; transport() is available.
    bool finished() const { return step_ == 2; }

    // The next message, carrying `payload` (encrypted when a key is already
    // mixed in: always with a psk, in NN from the second message).
    Result<std::string> write_message(std::string_view payload);
    // The payload of the peer's message. Any failure ends the handshake:
    // every later call returns Error::Failed.
    Result<std::string> read_message(std::string_view message);

    // After finished(): the transport ciphers (once; later calls return
    // Error::OutOfTurn) and the handshake hash.
    Result<Transport> transport();
    const Hash& handshake_hash() const { return symmetric_.handshake_hash(); }

private:
    explicit Handshake(const HandshakeOptions& options);

    Result<std::string> fail(Error error);
    void mix_ephemeral(std::string_view public_key);
    // ee: MixKey(DH(e, re)); fails the handshake on a low-order key.
    Error mix_shared_secret();

    Pattern pattern_;
    Role role_;
    SymmetricState symmetric_;
    Secret<KEY_BYTES> psk_;
    Secret<KEY_BYTES> ephemeral_private_;
    Key ephemeral_public_{};
    Key remote_ephemeral_{};
    int step_ = 0; // messages done: 0, 1, 2
    bool failed_ = false;
    bool split_ = false;
};

// The X25519 public key of a private one (tests use it for the vectors).
Key public_key(const Key& private_key);

} // namespace relay::client::noise
