// Every way a connection ends, typed. The relay itself never says why (it
// closes without a Close frame, code 1006), so the kind is inferred from what
// this side knows: how long the connection lived, when it last saw traffic,
// how many frames it wrote, whether it had just written to a peer that left.

/** What a client should do after each kind of ending. */
export const ADVICE = Object.freeze({
  closed: "nothing: this side closed it",
  refused: "by status: 503 back off with jitter and retry; 409 take the other slot or wait; 400/404 fix the URL;"
    + " 403 the front refused the access ticket (reason says why): get a fresh one for this room and slot",
  rate: "a fault of the sender: pace under the burst limit (the library does, except in raw mode)",
  idle: "rejoin; keep the connection alive within the idle limit (the library does unless keepalive is off)",
  lifetime: "rejoin; the library resumes a transfer where it stopped",
  "peer-gone": "rejoin and wait for the peer; if the old connection is half-open, 409 lasts up to the idle limit",
  undeliverable: "the peer left or its queue was full: rejoin, keep at most the queue's worth unacknowledged",
  protocol: "the peer does not speak the library's framing: use raw mode",
  network: "rejoin with backoff",
  "peer-changed": "another client took the peer's slot: the sends it had not acknowledged failed;"
    + " send them again if they are meant for the newcomer too",
  stranger: "the peer does not hold the invitation's key (or is not this library): final, do not rejoin;"
    + " check the invitation, or make a new one if it may have leaked",
  tampered: "something between the peers altered, dropped, replayed or reordered encrypted messages:"
    + " final; join again with the invitation when the path can be trusted",
});

export class RelayEnded extends Error {
  constructor(ending) {
    super(`relay connection ended: ${ending.kind}${ending.status ? ` ${ending.status}` : ""}`);
    this.ending = ending;
  }
}

export function ending(kind, extra = {}) {
  return Object.freeze({ kind, advice: ADVICE[kind], ...extra });
}

/**
 * Why a connection that this side did not close has ended.
 * facts: { limits, openedAt, lastActivity, endedAt, recentFrames, lastBinaryAt, code, framed, reset }
 *
 * The relay ends a channel sender whose message finds no peer by closing the
 * connection; a reset (the network, or a front) is not that, even while
 * sending, and is told as "network".
 */
export function classify(facts) {
  const { limits, openedAt, lastActivity, endedAt, code } = facts;
  const slack = 1_500;
  if (endedAt - openedAt >= limits.lifetimeMs - slack) return ending("lifetime", { code });
  if (endedAt - lastActivity >= limits.idleMs - slack) return ending("idle", { code });
  if (facts.recentFrames > limits.burst) return ending("rate", { code });
  if (limits.endsSenderWhenUndeliverable && facts.lastBinaryAt !== null && !facts.reset
      && endedAt - facts.lastBinaryAt < 2_000) {
    return ending(facts.framed ? "peer-gone" : "undeliverable", { code });
  }
  return ending("network", { code });
}
