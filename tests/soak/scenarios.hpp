#pragma once

// The soak's fault scenarios against a running relay. Each is bounded in
// count and time, checks what it can as it goes (into Figures) and leaves no
// client connected when it returns.
//
// They are written for the relay's built-in limits: senders stay under the
// burst limits (16 messages a second on channel, 64 on rpc), keep at most
// four messages in flight per direction when they must not lose any (the
// queue holds eight), and nothing idles longer than a few seconds unless
// idling is the point.

#include <cstdint>
#include <sys/types.h>

#include "soak/peer.hpp"
#include "soak/traffic.hpp"

namespace relay::soak {

enum class Endpoint { Channel, Rpc };

struct Target {
    std::uint16_t port = 0;
    pid_t pid = 0;
    Figures* figures = nullptr;
    bool long_run = false;
};

// Two well-behaved clients exchange checked messages both ways until
// `deadline`; everything sent must arrive, in order, intact.
void exchange_pair(const Target& target, Endpoint endpoint, Clock::time_point deadline,
                   std::size_t largest_body, Leave how);

// A client vanishes mid-handshake, before reading the 101, right after it,
// mid-frame of a large message and while its queue is full; each time its
// slot comes free and the peer that stayed is unharmed.
void vanish_at_every_stage(const Target& target, Endpoint endpoint, Leave how);

// Slot "a" receives a trigger's envelope and vanishes; the caller gets 503 at
// the answer limit, and the room takes a new trigger afterwards.
void vanish_while_trigger_waits(const Target& target, Leave how);

// Slow readers (rpc drops, channel ends the sender; either way nothing
// corrupted, duplicated or reordered); a reader that stops entirely is ended
// at the write limit; a writer that stalls mid-frame still receives, and
// nothing partial travels. With long_run, a stalled channel writer is ended
// at the idle limit.
void slow_and_stalled(const Target& target);

// Abandoned triggers free the room at once; overlapping triggers give one
// envelope and 409 to the rest; triggers racing a reconnecting slot "a" end
// in 200 or 503, never hang.
void trigger_faults(const Target& target, Leave how);

// Many clients race for the same slot: exactly one wins.
void admission_races(const Target& target, int rounds);

// Every room of both tables taken (the next one refused with 503), then all
// released, `rounds` times.
void fill_and_empty(const Target& target, int rounds);

// Short connections opened and closed (or reset) in every state.
void connect_cycles(const Target& target, Clock::time_point deadline, int threads);

// The relay runs out of descriptors, keeps serving what it has, and serves
// new connections again once they are free. `limit` is its RLIMIT_NOFILE.
void descriptor_exhaustion(const Target& target, int limit);

} // namespace relay::soak
