// Answers automation triggers as the client in slot "a" of an rpc room of its
// own (a trigger is refused while slot "b" is taken). Checks each trigger's
// bearer token with the application's callback and never answers after its
// deadline: an answer the relay receives late becomes the answer of the
// room's next trigger, since answers carry no correlation id.

import { LIMITS, PACING_SPARE, PACING_WINDOW_MS } from "./limits.js";
import { Pacer } from "./pacer.js";
import { RawSocket, Refused, webSocketClass } from "./socket.js";
import { endpointUrl, ticketFor } from "./peer.js";
import { RelayEnded, ending } from "./ending.js";
import { BUSY, REJOIN, openRetrying, sleep } from "./retry.js";
import { cancellation, whenAborted } from "./cancel.js";

const OP = "persona_automation_trigger";
const PING = Symbol("ping");

/** Compares two tokens in time that depends on their lengths only. */
export function tokenMatches(expected, given) {
  const a = new TextEncoder().encode(String(expected));
  const b = new TextEncoder().encode(String(given));
  let difference = a.length ^ b.length;
  for (let i = 0; i < a.length; ++i) difference |= a[i] ^ (b[i % (b.length || 1)] ?? 0);
  return difference === 0 && a.length > 0;
}

export function failure(code, message) {
  return { error: { code, message }, ok: false };
}

/** The request of a trigger envelope, or null for anything else. */
export function parseEnvelope(bytes) {
  try {
    const envelope = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes));
    const request = envelope?.request;
    if (envelope?.version !== 1 || request?.op !== OP || typeof request.token !== "string") return null;
    return request;
  } catch {
    return null;
  }
}

export class Responder {
  constructor(base, room, options) {
    if (typeof options?.checkToken !== "function" || typeof options?.handle !== "function") {
      throw new TypeError("respond() needs options.checkToken and options.handle");
    }
    this.base = base;
    this.room = room;
    this.ticket = options.ticket;
    this.checkToken = options.checkToken;
    this.handle = options.handle;
    this.answerWithinMs = Math.min(options.answerWithinMs ?? 12_000, LIMITS.triggerAnswerMs - 1_000);
    // Node: a Ping (else a text) after this long without traffic; a Ping not
    // answered by the next one means the path to the relay is dead.
    this.keepaliveMs = options.keepaliveMs ?? 15_000;
    // How long a rejoin retries 409 (our dead connection holds the slot until
    // the relay's idle limit), 502-504 and failed handshakes; the first
    // connection retries 502-504 as long.
    this.rejoinWithinMs = options.rejoinWithinMs ?? 2 * LIMITS.rpc.idleMs + 10_000;
    this.onEvent = options.onEvent ?? (() => {});
    this.WebSocket = options.WebSocket;
    this.pacer = new Pacer(LIMITS.rpc.burst - PACING_SPARE, PACING_WINDOW_MS);
    this.raw = null;
    this.stopped = false;
    this.working = new Set(); // the AbortControllers of the handlers running
    this.ended = new Promise((resolve) => { this.resolveEnded = resolve; });
  }

  /**
   * Connects; resolves once slot "a" is held. Rejects with RelayEnded, as
   * join() does, when it cannot be (409 at once: the slot is someone's).
   */
  async start(options = {}) {
    const { signal, done } = cancellation(options);
    let undo = () => {};
    const aborted = new Promise((resolve, reject) => {
      undo = whenAborted(signal, (reason) => {
        this.stopped = true;
        this.raw?.terminate();
        this.resolveEnded(ending("closed"));
        reject(reason);
      });
    });
    const starting = this.#start();
    starting.catch(() => {});
    try {
      return await Promise.race([starting, aborted]);
    } finally {
      undo();
      done();
    }
  }

  async #start() {
    this.WebSocketClass = await webSocketClass(this.WebSocket);
    try {
      this.raw = await this.#connect(BUSY);
    } catch (error) {
      throw error instanceof Refused ? new RelayEnded(refusal(error)) : error;
    }
    if (this.stopped) {
      this.raw.terminate();
      throw new RelayEnded(ending("closed"));
    }
    this.#serve(this.raw);
    return this;
  }

  async #connect(statuses) {
    const open = async () => {
      const url = endpointUrl(this.base, "rpc", this.room, "a", await ticketFor(this.ticket, "a"));
      return new RawSocket(this.WebSocketClass, url).opened;
    };
    return openRetrying(open, statuses, Date.now() + this.rejoinWithinMs, () => this.stopped);
  }

  #serve(raw) {
    let lastActivity = Date.now();
    let pinged = null; // { at, pongs } of the Ping not answered yet
    const timer = setInterval(() => {
      const now = Date.now();
      if (pinged && raw.pongs > pinged.pongs) pinged = null;
      if (pinged && now - pinged.at >= this.keepaliveMs) {
        // Nothing comes back: triggers would be written into a dead
        // connection and their callers answered 503. Rejoin instead.
        raw.terminate();
        return;
      }
      if (now - lastActivity >= this.keepaliveMs) {
        lastActivity = now;
        if (raw.isWs && !pinged) pinged = { at: now, pongs: raw.pongs };
        this.#write(raw, raw.isWs ? PING : "keepalive");
      }
    }, Math.min(1_000, this.keepaliveMs / 3));
    timer.unref?.();
    raw.listen((data) => {
      if (data === null) { clearInterval(timer); this.#lost(); return; }
      lastActivity = Date.now();
      if (typeof data !== "string") this.#trigger(raw, data, lastActivity);
    });
  }

  async #trigger(raw, bytes, arrived) {
    const request = parseEnvelope(bytes);
    if (!request) { this.onEvent("not-a-trigger", { bytes: bytes.length }); return; }
    // The handler's signal fires when its answer can no longer be used: at
    // the deadline, when the connection is lost, or at close().
    const deadline = arrived + this.answerWithinMs;
    const work = new AbortController();
    const timer = setTimeout(() => work.abort(new DOMException("the answer is due no later than its deadline",
      "TimeoutError")), Math.max(0, deadline - Date.now()));
    this.working.add(work);
    let answer;
    try {
      answer = await this.checkToken(request.token, request)
        ? await this.handle(request, { signal: work.signal, deadline })
        : failure("UNAUTHORIZED", "the token does not match");
    } catch (error) {
      answer = failure("INTERNAL", String(error?.message ?? error));
    } finally {
      clearTimeout(timer);
      this.working.delete(work);
    }
    if (raw !== this.raw || !raw.isOpen) return; // the trigger's connection is gone
    if (Date.now() - arrived > this.answerWithinMs) {
      // The caller has been (or is about to be) answered 503; a late answer
      // would be taken as the answer of the room's next trigger.
      this.onEvent("late", { id: request.id });
      return;
    }
    this.onEvent("answered", { id: request.id });
    await this.#write(raw, new TextEncoder().encode(JSON.stringify(answer ?? null)));
  }

  async #write(raw, data) {
    const delay = this.pacer.delay();
    if (delay > 0) await sleep(delay);
    this.pacer.record();
    if (data === PING) raw.ping();
    else await raw.send(data);
  }

  #abandonWork() {
    for (const work of this.working) work.abort(new DOMException("the trigger's connection ended", "AbortError"));
  }

  async #lost() {
    this.#abandonWork();
    if (this.stopped) { this.resolveEnded(ending("closed")); return; }
    this.onEvent("connection-ended", {});
    try {
      this.raw = await this.#connect(REJOIN);
      if (this.stopped) { this.raw.close(); return; }
      this.onEvent("rejoined", {});
      this.#serve(this.raw);
    } catch (error) {
      this.resolveEnded(error instanceof Refused ? refusal(error)
        : ending("network", { reason: String(error?.message ?? error) }));
    }
  }

  close() {
    this.stopped = true;
    this.#abandonWork();
    if (this.raw?.isOpen) this.raw.close(1000);
    else this.resolveEnded(ending("closed"));
    return this.ended;
  }
}

// The ending of a connection that could not be had, as join() gives it.
function refusal(error) {
  return ending("refused", { status: error.status, ...(error.reason && { reason: error.reason }) });
}

/** Holds slot "a" of rpc room `room` and answers its triggers. */
export function respond(base, room, options) {
  return new Responder(base, room, options).start(options);
}
