#include "soak/traffic.hpp"

#include <cstring>
#include <sstream>

namespace relay::soak {

namespace {

constexpr std::uint32_t MAGIC = 0x56524C59; // "VRLY"

template <class T> void put(std::string& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

template <class T> T get(std::string_view in, std::size_t at) {
    T value{};
    std::memcpy(&value, in.data() + at, sizeof(T));
    return value;
}

void fill_body(char* out, std::size_t size, std::uint32_t stream, std::uint64_t seq) {
    std::uint64_t x = (static_cast<std::uint64_t>(stream) << 32) ^ (seq * 0x9E3779B97F4A7C15ULL) ^
                      0xD1B54A32D192ED03ULL;
    for (std::size_t i = 0; i < size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(out + i, &x, std::min<std::size_t>(8, size - i));
    }
}

std::uint64_t fnv1a(std::string_view bytes) {
    std::uint64_t hash = 0xCBF29CE484222325ULL;
    for (unsigned char c : bytes) {
        hash = (hash ^ c) * 0x100000001B3ULL;
    }
    return hash;
}

} // namespace

std::string stamped_payload(std::uint32_t stream, std::uint64_t seq, std::size_t body_size) {
    std::string body(body_size, '\0');
    fill_body(body.data(), body_size, stream, seq);
    std::string out;
    out.reserve(STAMP_SIZE + body_size);
    put(out, MAGIC);
    put(out, stream);
    put(out, seq);
    put(out, static_cast<std::uint32_t>(body_size));
    put(out, fnv1a(body));
    out += body;
    return out;
}

std::optional<Stamp> verify_payload(std::string_view payload, std::string& why) {
    if (payload.size() < STAMP_SIZE || get<std::uint32_t>(payload, 0) != MAGIC) {
        why = "not a stamped payload (" + std::to_string(payload.size()) + " bytes)";
        return std::nullopt;
    }
    Stamp stamp{get<std::uint32_t>(payload, 4), get<std::uint64_t>(payload, 8)};
    auto length = get<std::uint32_t>(payload, 16);
    auto body = payload.substr(STAMP_SIZE);
    if (body.size() != length) {
        why = "length " + std::to_string(body.size()) + " where " + std::to_string(length) +
              " was sent";
        return std::nullopt;
    }
    if (fnv1a(body) != get<std::uint64_t>(payload, 20)) {
        why = "digest mismatch";
        return std::nullopt;
    }
    std::string expected(length, '\0');
    fill_body(expected.data(), length, stamp.stream, stamp.seq);
    if (body != expected) {
        why = "body differs from what was sent";
        return std::nullopt;
    }
    return stamp;
}

std::uint32_t fresh_stream_id() {
    static std::atomic<std::uint32_t> next{1};
    return next.fetch_add(1);
}

void Figures::violation(const std::string& what) {
    std::lock_guard lock(mutex_);
    if (violations_.size() < 200) {
        violations_.push_back(what);
    }
}

std::vector<std::string> Figures::violations() {
    std::lock_guard lock(mutex_);
    return violations_;
}

std::string Figures::summary() const {
    std::ostringstream out;
    out << "messages sent " << messages_sent << ", verified " << messages_verified << " ("
        << bytes_verified / (1024 * 1024) << " MiB), dropped by rpc " << messages_dropped
        << "; websocket sessions " << websocket_sessions << ", connect/disconnect cycles "
        << connect_cycles << ", vanished clients " << vanished_clients << " (" << resets
        << " by reset); admission races " << admission_races << ", capacity rounds "
        << capacity_rounds << "; triggers answered " << triggers_answered << ", abandoned "
        << triggers_abandoned << ", refused in flight " << triggers_refused_in_flight
        << ", timed out " << triggers_timed_out << "; stalled clients ended "
        << stalled_clients_ended << "; repeated peer-ready " << repeated_announcements
        << "; descriptor exhaustion rounds " << exhaustion_rounds;
    return out.str();
}

void Inbox::expect(std::uint32_t stream, bool lossless) {
    std::lock_guard lock(mutex_);
    for (auto& [id, track] : tracks_) {
        if (id == stream) {
            track.lossless = lossless;
            return;
        }
    }
    tracks_.push_back({stream, Track{lossless, 0, 0}});
}

std::uint64_t Inbox::received_from(std::uint32_t stream) {
    std::lock_guard lock(mutex_);
    for (auto& [id, track] : tracks_) {
        if (id == stream) {
            return track.count;
        }
    }
    return 0;
}

std::uint64_t Inbox::received() {
    std::lock_guard lock(mutex_);
    return received_;
}

bool Inbox::accept(std::string_view payload) {
    std::string why;
    auto stamp = verify_payload(payload, why);
    if (!stamp) {
        figures_.violation(name_ + ": corrupted message: " + why);
        return false;
    }
    std::lock_guard lock(mutex_);
    Track* track = nullptr;
    for (auto& [id, t] : tracks_) {
        if (id == stamp->stream) {
            track = &t;
        }
    }
    if (track == nullptr) {
        figures_.violation(name_ + ": message of stream " + std::to_string(stamp->stream) +
                           ", which was never sent to this client");
        return false;
    }
    if (stamp->seq <= track->last) {
        figures_.violation(name_ + ": message " + std::to_string(stamp->seq) + " after " +
                           std::to_string(track->last) + " (duplicated or reordered)");
        return false;
    }
    if (stamp->seq != track->last + 1) {
        if (track->lossless) {
            figures_.violation(name_ + ": message " + std::to_string(stamp->seq) + " after " +
                               std::to_string(track->last) + " (lost in between)");
            return false;
        }
        figures_.messages_dropped += stamp->seq - track->last - 1;
    }
    track->last = stamp->seq;
    ++track->count;
    ++received_;
    ++figures_.messages_verified;
    figures_.bytes_verified += payload.size();
    return true;
}

} // namespace relay::soak
