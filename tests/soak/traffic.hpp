#pragma once

// Checked traffic: every payload carries its stream, its sequence number, its
// length and a digest, and its body is derived from (stream, sequence), so a
// receiver can rebuild exactly what was sent and tell corruption, duplication
// and reordering from loss. Counters and violations are shared by all the
// soak's threads.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "soak/soak_client.hpp"

namespace relay::soak {

// Header: magic, stream, sequence, body length, FNV-1a digest of the body.
inline constexpr std::size_t STAMP_SIZE = 4 + 4 + 8 + 4 + 8;

std::string stamped_payload(std::uint32_t stream, std::uint64_t seq, std::size_t body_size);

struct Stamp {
    std::uint32_t stream = 0;
    std::uint64_t seq = 0;
};

// The stamp when the payload is exactly what stamped_payload() gives for it;
// otherwise none, with `why` set.
std::optional<Stamp> verify_payload(std::string_view payload, std::string& why);

std::uint32_t fresh_stream_id();

struct Figures {
    std::atomic<std::uint64_t> messages_sent{0};
    std::atomic<std::uint64_t> messages_verified{0};
    std::atomic<std::uint64_t> bytes_verified{0};
    std::atomic<std::uint64_t> messages_dropped{0}; // gaps allowed by the rpc endpoint
    std::atomic<std::uint64_t> websocket_sessions{0};
    std::atomic<std::uint64_t> connect_cycles{0};
    std::atomic<std::uint64_t> vanished_clients{0};
    std::atomic<std::uint64_t> resets{0};
    std::atomic<std::uint64_t> admission_races{0};
    std::atomic<std::uint64_t> capacity_rounds{0};
    std::atomic<std::uint64_t> triggers_answered{0};
    std::atomic<std::uint64_t> triggers_abandoned{0};
    std::atomic<std::uint64_t> triggers_refused_in_flight{0};
    std::atomic<std::uint64_t> triggers_timed_out{0};
    std::atomic<std::uint64_t> stalled_clients_ended{0};
    std::atomic<std::uint64_t> repeated_announcements{0};
    std::atomic<std::uint64_t> exhaustion_rounds{0};

    void violation(const std::string& what);
    std::vector<std::string> violations();
    std::string summary() const;

private:
    std::mutex mutex_;
    std::vector<std::string> violations_;
};

// What one receiving client has seen of the streams sent to it. Rules: every
// payload verifies and belongs to a stream sent to this client; per stream,
// sequence numbers only rise; for a `lossless` stream none is skipped (the
// channel endpoint ends a sender rather than drop, and flow-controlled rpc
// senders never overflow a queue). Thread-safe.
class Inbox {
public:
    Inbox(Figures& figures, std::string name) : figures_(figures), name_(std::move(name)) {}

    void expect(std::uint32_t stream, bool lossless);
    // Checks one binary message; false when it broke a rule (recorded).
    bool accept(std::string_view payload);
    std::uint64_t received_from(std::uint32_t stream);
    std::uint64_t received();

private:
    struct Track {
        bool lossless = true;
        std::uint64_t last = 0; // sequence numbers start at 1
        std::uint64_t count = 0;
    };
    Figures& figures_;
    std::string name_;
    std::mutex mutex_;
    std::vector<std::pair<std::uint32_t, Track>> tracks_;
    std::uint64_t received_ = 0;
};

} // namespace relay::soak
