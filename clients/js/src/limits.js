// The relay's built-in limits, as a client must respect them. The relay has no
// way to tell a client these numbers; they are fixed in the relay itself.

/** @type {import('../index').Limits} */
export const LIMITS = Object.freeze({
  channel: Object.freeze({
    rooms: 4, burst: 16, idleMs: 60_000, lifetimeMs: 600_000, queue: 8, endsSenderWhenUndeliverable: true,
  }),
  rpc: Object.freeze({
    rooms: 8, burst: 64, idleMs: 300_000, lifetimeMs: 3_600_000, queue: 8, endsSenderWhenUndeliverable: false,
  }),
  messageBytes: 33_554_432,
  rateWindowMs: 1_000,
  writeLimitMs: 10_000,
  triggerAnswerMs: 15_000,
  bodyBytes: 2_097_152,
});

// What this library keeps below the limits. Frames are counted over a window
// a little longer than the relay's, so arrival jitter of up to PACING_SLACK_MS
// cannot squeeze one window's worth into the relay's.
export const PACING_WINDOW_MS = 1_100;
export const PACING_SPARE = 2;
// Frames of ours the peer has not acknowledged: the relay queues at most 8
// for the peer, and "peer-ready" may still hold one place.
export const WINDOW_FRAMES = 7;
// Of those, frames that ask for an acknowledgement (data, heartbeat, resume);
// the last place is kept for a bare acknowledgement, so two senders whose
// windows are both full can always acknowledge each other.
export const WINDOW_ELICITING = 6;
