// Answers automation triggers as the client in slot "a" of an rpc room of its
// own (a trigger is refused while slot "b" is taken). Checks each trigger's
// bearer token with the application's callback and never answers after its
// deadline: an answer the relay receives late becomes the answer of the
// room's next trigger, since answers carry no correlation id.

import { LIMITS, PACING_SPARE, PACING_WINDOW_MS } from "./limits.js";
import { Pacer } from "./pacer.js";
import { RawSocket, Refused, webSocketClass } from "./socket.js";
import { endpointUrl, ticketFor } from "./peer.js";
import { ending } from "./ending.js";

const OP = "persona_automation_trigger";
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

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
    this.keepaliveMs = options.keepaliveMs ?? 15_000;
    this.onEvent = options.onEvent ?? (() => {});
    this.WebSocket = options.WebSocket;
    this.pacer = new Pacer(LIMITS.rpc.burst - PACING_SPARE, PACING_WINDOW_MS);
    this.raw = null;
    this.stopped = false;
    this.ended = new Promise((resolve) => { this.resolveEnded = resolve; });
  }

  /** Connects; resolves once slot "a" is held. Rejects with the refusal when it cannot be. */
  async start() {
    this.WebSocketClass = await webSocketClass(this.WebSocket);
    this.raw = await this.#connect(0);
    this.#serve(this.raw);
    return this;
  }

  // 409: our own earlier connection may still hold the slot (half-open) until
  // the idle limit frees it; 503: the relay is full. Both are retried with
  // jittered backoff within `patienceMs`.
  async #connect(patienceMs) {
    const deadline = Date.now() + patienceMs;
    let backoff = 250;
    for (;;) {
      try {
        const url = endpointUrl(this.base, "rpc", this.room, "a", await ticketFor(this.ticket, "a"));
        return await new RawSocket(this.WebSocketClass, url).opened;
      } catch (error) {
        const status = error instanceof Refused ? error.status : 0;
        if (this.stopped || ![0, 409, 503].includes(status) || Date.now() >= deadline) throw error;
        await sleep(backoff / 2 + Math.random() * backoff);
        backoff = Math.min(backoff * 2, 8_000);
      }
    }
  }

  #serve(raw) {
    let lastActivity = Date.now();
    const timer = setInterval(() => {
      if (Date.now() - lastActivity >= this.keepaliveMs) {
        lastActivity = Date.now();
        this.#write(raw, "keepalive");
      }
    }, 1_000);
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
    let answer;
    try {
      answer = await this.checkToken(request.token, request)
        ? await this.handle(request)
        : failure("UNAUTHORIZED", "the token does not match");
    } catch (error) {
      answer = failure("INTERNAL", String(error?.message ?? error));
    }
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
    await raw.send(data);
  }

  async #lost() {
    if (this.stopped) { this.resolveEnded(ending("closed")); return; }
    this.onEvent("connection-ended", {});
    try {
      this.raw = await this.#connect(LIMITS.rpc.idleMs + 10_000);
      if (this.stopped) { this.raw.close(); return; }
      this.onEvent("rejoined", {});
      this.#serve(this.raw);
    } catch (error) {
      this.resolveEnded(ending("refused", {
        status: error?.status ?? 0, ...(error?.reason && { reason: error.reason }) }));
    }
  }

  close() {
    this.stopped = true;
    if (this.raw?.isOpen) this.raw.close(1000);
    else this.resolveEnded(ending("closed"));
    return this.ended;
  }
}

/** Holds slot "a" of rpc room `room` and answers its triggers. */
export function respond(base, room, options) {
  return new Responder(base, room, options).start();
}
