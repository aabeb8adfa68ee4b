#include "client/secure_channel.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace relay::client {

namespace {

constexpr std::string_view MORE_AD("\x00", 1);
constexpr std::string_view LAST_AD("\x01", 1);

} // namespace

SecureChannel::SecureChannel(const noise::InvitationKey& psk, std::string prologue, bool initiator)
    : psk_(psk), prologue_(std::move(prologue)), initiator_(initiator) {}

bool SecureChannel::restart() {
    transport_.reset();
    pending_.reset();
    noise::HandshakeOptions options;
    options.pattern = noise::Pattern::NNpsk0;
    options.role = initiator_ ? noise::Role::Initiator : noise::Role::Responder;
    options.prologue = prologue_;
    options.psk = psk_.bytes();
    auto started = noise::Handshake::start(std::move(options));
    if (!started) {
        handshake_.reset();
        return false;
    }
    handshake_.emplace(std::move(*started));
    if (initiator_) {
        auto first = handshake_->write_message({});
        if (!first) {
            handshake_.reset();
            return false;
        }
        pending_ = std::string(1, SECURE_HANDSHAKE) + *first;
    }
    return true;
}

std::optional<std::string> SecureChannel::take_handshake() {
    return std::exchange(pending_, std::nullopt);
}

SecureChannel::Verdict SecureChannel::open(std::string_view message, std::string& frame) {
    if (message.empty()) {
        return ready() ? Verdict::Tampered : Verdict::Stranger;
    }
    auto type = message.front();
    auto body = message.substr(1);
    if (!ready()) {
        if (type == SECURE_TRANSPORT) {
            return Verdict::Drop; // the peer's previous pairing
        }
        if (type != SECURE_HANDSHAKE || !handshake_ || handshake_->my_turn()) {
            return Verdict::Stranger;
        }
        auto payload = handshake_->read_message(body);
        if (!payload || !payload->empty()) {
            handshake_.reset();
            return Verdict::Stranger;
        }
        if (!initiator_) {
            auto second = handshake_->write_message({});
            if (!second) {
                handshake_.reset();
                return Verdict::Stranger;
            }
            pending_ = std::string(1, SECURE_HANDSHAKE) + *second;
        }
        if (!handshake_->finished()) {
            return Verdict::Stranger;
        }
        auto transport = handshake_->transport();
        handshake_.reset();
        if (!transport) {
            return Verdict::Stranger;
        }
        transport_.emplace(std::move(*transport));
        return Verdict::Progress;
    }
    if (type != SECURE_TRANSPORT) {
        return Verdict::Tampered;
    }
    std::size_t segments =
        std::max<std::size_t>(1, (body.size() + SEGMENT_BYTES - 1) / SEGMENT_BYTES);
    auto last_size = body.size() - (segments - 1) * SEGMENT_BYTES;
    if (last_size < noise::TAG_BYTES) {
        return Verdict::Tampered;
    }
    frame.resize(body.size() - segments * noise::TAG_BYTES);
    std::size_t at = 0;
    for (std::size_t i = 0; i < segments; ++i) {
        bool last = i + 1 == segments;
        auto segment = body.substr(i * SEGMENT_BYTES, last ? last_size : SEGMENT_BYTES);
        if (transport_->receive.decrypt_into(last ? LAST_AD : MORE_AD, segment,
                                             frame.data() + at) != noise::Error::None) {
            return Verdict::Tampered;
        }
        at += segment.size() - noise::TAG_BYTES;
    }
    return Verdict::Frame;
}

bool SecureChannel::seal(std::string_view head, std::string_view body, std::string& out) {
    if (!ready()) {
        return false;
    }
    auto size = head.size() + body.size();
    auto segments = segments_of(size);
    out.resize(sealed_size(size));
    out[0] = SECURE_TRANSPORT;
    // A segment of the body alone is encrypted from where it is; one that
    // takes in the head is put together where its ciphertext goes, and
    // encrypted in place.
    std::size_t from = 0; // in head + body
    for (std::size_t i = 0; i < segments; ++i) {
        auto piece = std::min(SEGMENT_PLAINTEXT, size - from);
        char* at = out.data() + 1 + i * SEGMENT_BYTES;
        std::string_view plaintext;
        if (from >= head.size()) {
            plaintext = body.substr(from - head.size(), piece);
        } else {
            auto part = std::min(piece, head.size() - from);
            std::memcpy(at, head.data() + from, part);
            if (part < piece) {
                std::memcpy(at + part, body.data(), piece - part);
            }
            plaintext = std::string_view(at, piece);
        }
        bool last = i + 1 == segments;
        if (transport_->send.encrypt_into(last ? LAST_AD : MORE_AD, plaintext, at) !=
            noise::Error::None) {
            return false;
        }
        from += piece;
    }
    return true;
}

} // namespace relay::client
