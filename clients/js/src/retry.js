// How the library retries a handshake: jittered exponential backoff, only for
// the answers that say "not now" rather than "no", and only until a deadline.

import { Refused } from "./socket.js";

// A front's gateway answers (its upstream relay is restarting, overloaded or
// slow) and the relay's own 503 (it holds its rooms): the same later may work.
export const BUSY = Object.freeze([502, 503, 504]);
// Rejoining also waits out 409 (our own earlier connection may still hold the
// slot until the relay's idle limit frees it) and failures without a status
// (no answer, or a browser, which shows none).
export const REJOIN = Object.freeze([0, 409, ...BUSY]);

const FIRST_BACKOFF_MS = 250;
const LAST_BACKOFF_MS = 8_000;

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** `ms` scaled by a random factor in [low, high). */
export function jittered(ms, low, high) {
  return ms * (low + Math.random() * (high - low));
}

/**
 * Calls `open()` until it resolves; a Refused whose status is in `statuses`
 * is retried after a jittered backoff (0.25 s doubling to 8 s, each times
 * 0.5-1.5) while `deadline` has not passed and `stop()` is false. Anything
 * else is thrown.
 */
export async function openRetrying(open, statuses, deadline, stop = () => false) {
  let backoff = FIRST_BACKOFF_MS;
  for (;;) {
    try {
      return await open();
    } catch (error) {
      const retried = error instanceof Refused && statuses.includes(error.status);
      if (!retried || stop() || Date.now() >= deadline) throw error;
      await sleep(Math.min(jittered(backoff, 0.5, 1.5), Math.max(0, deadline - Date.now())));
      backoff = Math.min(backoff * 2, LAST_BACKOFF_MS);
    }
  }
}
