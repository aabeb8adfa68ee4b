// A client in one slot of one room: joins, waits for "peer-ready", and then
// exchanges messages with the peer within the relay's rules. In the default
// (framed) mode both sides use this library: messages of any size are cut
// into chunks, acknowledged, paced and resumed on a new connection; in raw
// mode payloads travel unchanged and only pacing and keepalive apply.

import * as framing from "./framing.js";
import { LIMITS, PACING_SPARE, PACING_WINDOW_MS, WINDOW_ELICITING, WINDOW_FRAMES } from "./limits.js";
import { Pacer } from "./pacer.js";
import { RawSocket, Refused, webSocketClass } from "./socket.js";
import { RelayEnded, classify, ending } from "./ending.js";
import { randomBytes } from "./random.js";
import { BUSY, REJOIN, jittered, openRetrying, sleep } from "./retry.js";
import { cancellation, whenAborted } from "./cancel.js";
import { parseInvitation } from "./invitation.js";
import { SecureChannel, SecureFailure, largestFrame } from "./secure_channel.js";

const DEFAULT_CHUNK = 16 << 20;
const DEFAULT_RECEIVE_BUFFER = 32 << 20;
const DEFAULT_SEND_BUFFER = 64 << 20;
const DEFAULT_SEND_MESSAGES = 64;
const MAX_CHUNK = LIMITS.messageBytes - framing.DATA_HEADER_BYTES;
// Encrypted: the type byte and a tag per 65,519 bytes within the same limit.
const MAX_SEALED_CHUNK = largestFrame(LIMITS.messageBytes) - framing.DATA_HEADER_BYTES;
const TICK_MS = 250;
const ZERO_SESSION = new Uint8Array(8);
// Endings after which a client with reconnect does not rejoin.
const FINAL = new Set(["closed", "protocol", "stranger", "tampered"]);

const randomSession = () => randomBytes(8);

// A room id, or an invitation ({ room, key } or its text "<room>.<key>": a
// room id never holds a '.'), which turns encryption on.
function invitationOf(room) {
  if (typeof room === "string") return room.includes(".") ? parseInvitation(room) : null;
  if (room && typeof room === "object" && typeof room.room === "string") {
    if (!(room.key instanceof Uint8Array) || room.key.length !== 32) {
      throw new TypeError("an invitation's key is 32 bytes");
    }
    return { room: room.room, key: Uint8Array.from(room.key) };
  }
  throw new TypeError("the room is a room id or an invitation");
}

function sameBytes(a, b) {
  return a.length === b.length && a.every((byte, i) => byte === b[i]);
}

function asBytes(data) {
  if (typeof data === "string") return new TextEncoder().encode(data);
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  throw new TypeError("send() takes a string, an ArrayBuffer or a typed array");
}

// Node 18 has EventTarget but not (without a flag) CustomEvent.
const DetailEvent = globalThis.CustomEvent ?? class extends Event {
  constructor(type, init) {
    super(type, init);
    this.detail = init?.detail ?? null;
  }
};

/**
 * Base URL (http(s) or ws(s)) plus endpoint, room and slot, and the front's
 * access ticket, when there is one, in the query parameter `ticket`.
 */
export function endpointUrl(base, endpoint, room, slot, ticket) {
  const url = new URL(base);
  url.protocol = url.protocol.replace(/^http/, "ws");
  url.pathname = `${url.pathname.replace(/\/+$/, "")}/v1/${endpoint}/${room}/${slot}`;
  if (ticket) url.searchParams.set("ticket", ticket);
  return url.toString();
}

/**
 * The ticket for one handshake: options.ticket is a string (for "auto" it
 * must name both slots, "ab") or a function of the slot, asked again before
 * every handshake so that a client that rejoins after its ticket expired can
 * fetch a fresh one from its backend.
 */
export async function ticketFor(ticket, slot) {
  if (typeof ticket === "function") return ticket(slot);
  if (ticket === undefined || ticket === null || typeof ticket === "string") return ticket ?? undefined;
  throw new TypeError("options.ticket is a string or a function of the slot");
}

export class Peer extends EventTarget {
  constructor(base, room, slot, options = {}) {
    super();
    this.base = base;
    const invitation = invitationOf(room);
    this.room = invitation ? invitation.room : room;
    this.invitation = invitation;
    this.endpoint = options.endpoint ?? "channel";
    this.limits = LIMITS[this.endpoint];
    if (!this.limits) throw new TypeError(`endpoint must be "channel" or "rpc"`);
    this.requestedSlot = slot;
    this.slot = null;
    this.raw = options.raw === true;
    if (this.raw && invitation) throw new TypeError("encryption works on the library's framing: not with raw");
    this.reconnect = options.reconnect === true && !this.raw;
    this.chunkBytes = Math.min(options.chunkBytes ?? DEFAULT_CHUNK, invitation ? MAX_SEALED_CHUNK : MAX_CHUNK);
    this.heartbeatMs = options.heartbeatMs ?? 5_000;
    this.peerTimeoutMs = options.peerTimeoutMs ?? 20_000;
    this.keepaliveMs = options.keepaliveMs ?? Math.min(15_000, this.limits.idleMs / 4);
    // With reconnect: how long a rejoin retries 409, 502-504 and failed
    // handshakes (the first join 502-504); a half-open connection of ours
    // holds the slot until the relay's idle limit, counted from the last
    // message written to it.
    this.rejoinWithinMs = options.rejoinWithinMs ?? 2 * this.limits.idleMs + 10_000;
    // With reconnect: after a rejoin, no "peer-ready" within this (x 0.75-1.25)
    // means the peer may have gone to another relay instance: rejoin again.
    this.pairWithinMs = options.pairWithinMs ?? 30_000;
    // With reconnect: how long to stay joined and quiet for a peer that fell
    // silent before rejoining (x 1-1.25). Longer than the idle limit, so the
    // relay has freed a half-open peer connection that nothing was written to.
    this.quietRejoinMs = options.quietRejoinMs ?? this.limits.idleMs + 10_000;
    // Memory: complete-but-unread messages plus the one being assembled are
    // acknowledged only within receiveBufferBytes; send() takes messages
    // while those not yet acknowledged are under both send bounds.
    this.receiveBufferBytes = options.receiveBufferBytes ?? DEFAULT_RECEIVE_BUFFER;
    this.sendBufferBytes = options.sendBufferBytes ?? DEFAULT_SEND_BUFFER;
    this.sendBufferMessages = options.sendBufferMessages ?? DEFAULT_SEND_MESSAGES;
    this.onEvent = options.onEvent ?? (() => {});
    this.WebSocket = options.WebSocket;
    this.ticket = options.ticket;
    this.session = randomSession();
    this.peerSession = ZERO_SESSION;
    this.outgoing = []; // taken, not acknowledged: {number, data, nextOffset, sentLast, resolve, reject}
    this.waiting = []; // sends not taken yet (the send bounds)
    this.outgoingBytes = 0;
    this.unreadBytes = 0;
    this.peaks = { receiveBytes: 0, sendBytes: 0, sendMessages: 0 };
    this.nextMessage = 1; // numbered when their first chunk is written
    this.incoming = { message: 0, offset: 0, parts: [] }; // message 0: take the next one that starts
    this.delivered = [];
    this.receivers = [];
    this.final = null;
    this.conn = null;
    this.ended = new Promise((resolve) => { this.resolveEnded = resolve; });
  }

  /** Whether this peer joined with an invitation (end-to-end encrypted). */
  get encrypted() {
    return this.invitation !== null;
  }

  // ------------------------------------------------------------- joining

  /**
   * Opens a connection (slot "auto": "a", then "b" on 409) and resolves at
   * "peer-ready". With reconnect, 502-504 are retried with backoff.
   */
  async start(options = {}) {
    if (options?.signal?.aborted) {
      this.#finish(ending("closed"));
      throw options.signal.reason;
    }
    const { signal, done } = cancellation(options);
    let undo = () => {};
    const aborted = new Promise((resolve, reject) => {
      undo = whenAborted(signal, (reason) => {
        this.#finish(ending("closed")); // ends the connection, if one is open
        reject(reason);
      });
    });
    const joining = this.#join();
    joining.catch(() => {});
    try {
      return await Promise.race([joining, aborted]);
    } finally {
      undo();
      done();
    }
  }

  async #join() {
    const WS = await webSocketClass(this.WebSocket);
    this.WebSocketClass = WS;
    const slots = this.requestedSlot === "auto" ? ["a", "b"] : [this.requestedSlot];
    const retried = this.reconnect ? BUSY : [];
    const deadline = Date.now() + this.rejoinWithinMs;
    let refused = null;
    for (const slot of slots) {
      try {
        const raw = await openRetrying(() => this.#open(slot), retried, deadline, () => this.final !== null);
        if (this.final) {
          raw.terminate();
          throw new RelayEnded(this.final);
        }
        this.slot = slot;
        const paired = this.#attach(raw);
        await paired;
        return this;
      } catch (error) {
        // A browser shows no status: any failed handshake may be the 409 of a
        // taken slot. A front's 403 is for the ticket, which "b" would not fix.
        if (error instanceof Refused && (error.status === 409 || error.status === 0)) {
          refused = error;
          continue;
        }
        throw this.#refusedOr(error);
      }
    }
    throw this.#refusedOr(refused);
  }

  #refusedOr(error) {
    if (error instanceof Refused) {
      const end = ending("refused", { status: error.status, ...(error.reason && { reason: error.reason }) });
      this.#finish(end);
      return new RelayEnded(end);
    }
    return error;
  }

  async #open(slot) {
    const ticket = await ticketFor(this.ticket, slot);
    const raw = new RawSocket(this.WebSocketClass, endpointUrl(this.base, this.endpoint, this.room, slot, ticket));
    return raw.opened;
  }

  // Starts serving one connection; resolves at its first "peer-ready". A
  // connection of a rejoin that stays alone past `pairBy` is ended (#tick).
  #attach(raw, rejoined = false) {
    const now = Date.now();
    const conn = {
      raw, openedAt: now, lastActivity: now, lastSentAt: now, lastBinaryAt: null,
      pacer: new Pacer(this.limits.burst - PACING_SPARE, PACING_WINDOW_MS),
      paired: false, closing: null, wake: null, timer: null, quietUntil: null,
      pairBy: rejoined ? now + jittered(this.pairWithinMs, 0.75, 1.25) : Infinity,
    };
    if (this.invitation) {
      this.secure ??= new SecureChannel({ invitation: this.invitation, endpoint: this.endpoint, slot: this.slot });
      conn.secure = this.secure;
    }
    this.conn = conn;
    const paired = new Promise((resolve, reject) => { conn.onPaired = resolve; conn.onEnded = reject; });
    paired.catch(() => {});
    raw.listen((data) => this.#received(conn, data));
    conn.timer = setInterval(() => this.#tick(conn), TICK_MS);
    conn.timer.unref?.();
    this.#pump(conn);
    return paired;
  }

  #newPairing(conn) {
    const now = Date.now();
    Object.assign(conn, {
      paired: true, sendSeq: 1, peerAck: 0, staleAcks: 0, recvSeq: 0, ackSeq: 0, ackSent: 0, ackPending: false,
      resumeSent: false, peerResumed: this.raw, inflight: [], lastPeerFrameAt: now,
      quietUntil: null, pairBy: Infinity,
    });
    for (const message of this.outgoing) message.sentLast = false;
    conn.secure?.pair();
    const resumed = this.everPaired === true;
    this.everPaired = true;
    this.#emit("peer-ready", { slot: this.slot, resumed });
    conn.onPaired(this);
    this.#kick(conn);
  }

  // ------------------------------------------------------------- receiving

  #received(conn, data) {
    if (conn !== this.conn) return;
    if (data === null) { this.#connectionEnded(conn); return; }
    conn.lastActivity = Date.now();
    if (typeof data === "string") {
      if (data === "peer-ready") this.#newPairing(conn);
      return;
    }
    if (this.raw) { this.#deliver(data); return; }
    if (conn.secure) {
      if (conn.closing || !conn.paired) return; // before peer-ready: for the slot's previous occupant
      try {
        data = conn.secure.open(data);
      } catch (error) {
        if (!(error instanceof SecureFailure)) throw error;
        conn.secure.wipe();
        this.#endConnection(conn, ending(error.kind));
        return;
      }
      if (data === null) { this.#kick(conn); return; } // the handshake's, or stale
    }
    let frame;
    try {
      frame = framing.decode(data);
    } catch {
      this.#endConnection(conn, ending("protocol"));
      return;
    }
    if (!conn.paired || (!conn.peerResumed && frame.type !== framing.RESUME)) {
      // Sent by the peer to this slot's previous occupant (the relay queues a
      // message for a slot from its claim on, and "peer-ready" only follows),
      // or before the peer saw this pairing's "peer-ready": the peer's resume
      // of this pairing says where to take up, so nothing is lost by
      // dropping it.
      return;
    }
    // The peer's resume is its frame 1 of the pairing; the others follow in order.
    if (frame.seq !== (conn.peerResumed ? conn.recvSeq + 1 : 1)) {
      this.#endConnection(conn, ending("protocol"));
      return;
    }
    conn.recvSeq = frame.seq;
    conn.lastPeerFrameAt = conn.lastActivity;
    conn.quietUntil = null; // the peer speaks again
    if (framing.elicitsAck(frame.type)) conn.ackPending = true;
    this.#acknowledged(conn, frame.ack);
    if (frame.type === framing.DATA) this.#chunk(conn, frame);
    else if (frame.type === framing.RESUME) this.#resume(conn, frame);
    this.#release(conn);
    this.#kick(conn);
  }

  #acknowledged(conn, ack) {
    if (ack <= conn.peerAck) {
      // The peer speaks but does not acknowledge our full window: it holds
      // our frames (its receive bound), which takes a frame or two to tell
      // from frames that crossed ours.
      if (conn.sendSeq - 1 - conn.peerAck >= WINDOW_ELICITING) conn.staleAcks += 1;
      return;
    }
    conn.staleAcks = 0;
    conn.peerAck = ack;
    while (conn.inflight.length && conn.inflight[0].seq <= ack) {
      const { message, end } = conn.inflight.shift();
      if (end === message.data.length && message.sentLast && this.outgoing[0] === message) {
        this.#untake(message).resolve();
      }
    }
  }

  // Acknowledges what has been received while the unread bytes are within
  // the receive bound (or nothing complete is unread: a message larger than
  // the bound is still taken, one at a time). Held frames stop the peer's
  // window; they are acknowledged together once the app has read enough.
  #release(conn) {
    if (!conn.paired || conn.ackSeq === conn.recvSeq) return;
    const held = this.unreadBytes + this.incoming.offset;
    if (this.unreadBytes === 0 || held <= this.receiveBufferBytes) conn.ackSeq = conn.recvSeq;
  }

  // The ack field of a frame being written.
  #ackField(conn) {
    conn.ackSent = conn.ackSeq;
    if (conn.ackSeq === conn.recvSeq) conn.ackPending = false;
    return conn.ackSeq;
  }

  #chunk(conn, frame) {
    const incoming = this.incoming;
    if (incoming.message === 0 && frame.offset === 0) incoming.message = frame.message;
    if (frame.message < incoming.message
        || (frame.message === incoming.message && frame.offset < incoming.offset)) {
      return; // already received before a resume
    }
    if (frame.message !== incoming.message || frame.offset !== incoming.offset) {
      this.#endConnection(conn, ending("protocol"));
      return;
    }
    incoming.parts.push(frame.payload);
    incoming.offset += frame.payload.length;
    this.#peak("receiveBytes", this.unreadBytes + incoming.offset);
    // Judged before a last chunk makes its message unread: the frame that
    // completes a message larger than the bound is taken like the others.
    this.#release(conn);
    if (!frame.last) return;
    const parts = incoming.parts;
    this.incoming = { message: frame.message + 1, offset: 0, parts: [] };
    if (parts.length === 1) { this.#deliver(parts[0]); return; }
    const whole = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
    let at = 0;
    for (const part of parts) { whole.set(part, at); at += part.length; }
    this.#deliver(whole);
  }

  #resume(conn, frame) {
    conn.peerResumed = true;
    if (!sameBytes(frame.session, this.peerSession)) {
      // Another peer (or the same one restarted): nothing of ours carries
      // over. What the previous one did not acknowledge was meant for it:
      // those sends fail, and the app decides whether to send them again.
      const changed = !sameBytes(this.peerSession, ZERO_SESSION);
      this.peerSession = frame.session;
      this.incoming = { message: 0, offset: 0, parts: [] };
      if (changed) {
        const error = new RelayEnded(ending("peer-changed"));
        const dropped = [...this.outgoing, ...this.waiting];
        this.outgoing = [];
        this.waiting = [];
        this.outgoingBytes = 0;
        conn.inflight = [];
        for (const message of dropped) message.reject(error);
        this.#emit("peer-changed", { slot: this.slot, rejected: dropped.length });
      }
    }
    const knowsUs = sameBytes(frame.peerSession, this.session) && frame.message !== 0;
    while (knowsUs && this.outgoing.length && this.outgoing[0].number < frame.message) {
      this.#untake(this.outgoing[0]).resolve();
    }
    for (const message of this.outgoing) {
      message.nextOffset = knowsUs && message.number === frame.message ? frame.offset : 0;
      message.sentLast = false;
    }
  }

  #deliver(bytes) {
    const receiver = this.receivers.shift();
    if (receiver) { receiver.resolve(bytes); return; }
    this.delivered.push(bytes);
    this.unreadBytes += bytes.length;
    this.#peak("receiveBytes", this.unreadBytes);
    // Raw: nothing to hold back but the socket itself (Node only).
    if (this.raw && this.unreadBytes > this.receiveBufferBytes) this.conn?.raw.pause();
  }

  #takeDelivered() {
    const bytes = this.delivered.shift();
    this.unreadBytes -= bytes.length;
    const conn = this.conn;
    if (conn && this.raw && this.unreadBytes <= this.receiveBufferBytes) conn.raw.resume();
    if (conn && !this.raw) {
      this.#release(conn);
      this.#kick(conn);
    }
    return bytes;
  }

  /**
   * The next message from the peer. Rejects with RelayEnded once the peer is
   * gone for good, or with the signal's reason (a message is never lost to
   * a cancelled receive).
   */
  receive(options) {
    const { signal, done } = cancellation(options);
    if (signal?.aborted) { done(); return Promise.reject(signal.reason); }
    if (this.delivered.length) { done(); return Promise.resolve(this.#takeDelivered()); }
    if (this.final) { done(); return Promise.reject(new RelayEnded(this.final)); }
    return new Promise((resolve, reject) => {
      let undo = () => {};
      const receiver = {
        resolve: (bytes) => { undo(); done(); resolve(bytes); },
        reject: (error) => { undo(); done(); reject(error); },
      };
      this.receivers.push(receiver);
      undo = whenAborted(signal, (reason) => {
        const at = this.receivers.indexOf(receiver);
        if (at >= 0) this.receivers.splice(at, 1);
        receiver.reject(reason);
      });
    });
  }

  /** The next message decoded as UTF-8. */
  async receiveText(options) {
    return new TextDecoder().decode(await this.receive(options));
  }

  /** Messages until this side's close; any other ending throws its RelayEnded. */
  async *[Symbol.asyncIterator]() {
    for (;;) {
      let message;
      try {
        message = await this.receive();
      } catch (error) {
        if (error instanceof RelayEnded && error.ending.kind === "closed") return;
        throw error;
      }
      yield message;
    }
  }

  /** What the library holds now, and the most it has held (for tests and monitoring). */
  get buffered() {
    return {
      receiveBytes: this.unreadBytes + this.incoming.offset,
      sendBytes: this.outgoingBytes,
      sendMessages: this.outgoing.length,
      waitingSends: this.waiting.length,
      peaks: { ...this.peaks },
    };
  }

  #peak(name, value) {
    if (value > this.peaks[name]) this.peaks[name] = value;
  }

  #emit(name, detail) {
    this.onEvent(name, detail);
    this.dispatchEvent(new DetailEvent(name, { detail }));
  }

  // ------------------------------------------------------------- sending

  /**
   * Sends one message. Framed: any size, resolves once the peer's library has
   * it. Raw: at most 32 MiB, resolves once written.
   */
  send(data, options) {
    if (this.final) return Promise.reject(new RelayEnded(this.final));
    const bytes = asBytes(data);
    if (this.raw && bytes.length > LIMITS.messageBytes) {
      return Promise.reject(new RangeError("raw messages are limited to 32 MiB"));
    }
    const { signal, done } = cancellation(options);
    if (signal?.aborted) { done(); return Promise.reject(signal.reason); }
    return new Promise((resolve, reject) => {
      let undo = () => {};
      const message = {
        number: undefined, data: bytes, nextOffset: 0, sentLast: false,
        resolve: () => { undo(); done(); resolve(); },
        reject: (error) => { undo(); done(); reject(error); },
      };
      this.waiting.push(message);
      undo = whenAborted(signal, (reason) => this.#withdraw(message, reason));
      this.#admit();
    });
  }

  /** Sends a string as UTF-8 (it arrives as a Uint8Array: receiveText() decodes it). */
  sendText(text, options) {
    return this.send(new TextEncoder().encode(String(text)), options);
  }

  // Takes waiting sends while the unacknowledged ones are under both bounds;
  // with nothing pending, one message is taken whatever its size.
  #admit() {
    while (this.waiting.length) {
      const full = this.outgoing.length > 0 && (this.outgoingBytes >= this.sendBufferBytes
        || this.outgoing.length >= this.sendBufferMessages);
      if (full) break;
      const message = this.waiting.shift();
      this.outgoing.push(message);
      this.outgoingBytes += message.data.length;
      this.#peak("sendBytes", this.outgoingBytes);
      this.#peak("sendMessages", this.outgoing.length);
    }
    if (this.conn) this.#kick(this.conn);
  }

  // Removes a taken message (acknowledged, or settled otherwise) and takes
  // the waiting ones that now fit.
  #untake(message) {
    const at = this.outgoing.indexOf(message);
    if (at >= 0) {
      this.outgoing.splice(at, 1);
      this.outgoingBytes -= message.data.length;
      this.#admit();
    }
    return message;
  }

  // A cancelled send: withdrawn unless its first byte has gone out (bytes
  // cannot be taken back; it then completes and settles as usual).
  #withdraw(message, reason) {
    const waitingAt = this.waiting.indexOf(message);
    if (waitingAt >= 0) {
      this.waiting.splice(waitingAt, 1);
      message.reject(reason);
    } else if (this.outgoing.includes(message) && message.number === undefined && !message.taken) {
      this.#untake(message).reject(reason);
    }
  }

  #kick(conn) {
    const wake = conn.wake;
    conn.wake = null;
    wake?.();
  }

  // One writer per connection: waits for something to send, for the pacer,
  // then writes one frame and waits until it has left the process.
  async #pump(conn) {
    while (conn === this.conn && conn.raw.isOpen && !conn.closing) {
      let frame = this.#nextFrame(conn, false);
      if (!frame) {
        await new Promise((resolve) => { conn.wake = resolve; });
        continue;
      }
      const delay = conn.pacer.delay();
      if (delay > 0) { await sleep(delay); continue; }
      frame = this.#nextFrame(conn, true);
      if (!frame) continue;
      conn.pacer.record();
      const now = Date.now();
      conn.lastSentAt = now;
      conn.lastActivity = now;
      if (typeof frame !== "string") conn.lastBinaryAt = now;
      conn.writing = true;
      await conn.raw.send(frame);
      conn.writing = false;
    }
  }

  // What to write next, or null. With take, the frame is built and counted
  // (encrypted: sealed, after this pairing's handshake message).
  #nextFrame(conn, take) {
    const secure = conn.secure;
    if (secure && conn.paired && conn.quietUntil === null && !secure.ready) {
      if (secure.hasHandshake) return take ? secure.takeHandshake() : true;
      return Date.now() - conn.lastActivity < this.keepaliveMs ? null : "keepalive";
    }
    const frame = this.#nextPlainFrame(conn, take);
    if (!take || !secure || !(frame instanceof Uint8Array)) return frame;
    return secure.seal(frame);
  }

  #nextPlainFrame(conn, take) {
    const now = Date.now();
    if (!conn.paired || conn.quietUntil !== null || (this.raw && this.outgoing.length === 0)) {
      if (now - conn.lastActivity < this.keepaliveMs) return null;
      return "keepalive"; // text: the relay counts it as activity and never forwards it
    }
    if (this.raw) {
      if (!take) return true;
      const message = this.outgoing[0];
      message.taken = true;
      this.#untake(message).resolve();
      return message.data;
    }
    const unacked = conn.sendSeq - 1 - conn.peerAck;
    if (!conn.resumeSent) {
      if (!take) return true;
      conn.resumeSent = true;
      const incoming = this.incoming;
      return framing.encodeResume(conn.sendSeq++, this.#ackField(conn), this.session, this.peerSession,
        incoming.message, incoming.message === 0 ? 0 : incoming.offset);
    }
    const message = conn.peerResumed && this.outgoing.find((m) => !m.sentLast);
    if (message && unacked < WINDOW_ELICITING) {
      if (!take) return true;
      const end = Math.min(message.data.length, message.nextOffset + this.chunkBytes);
      const last = end === message.data.length;
      const seq = conn.sendSeq++;
      message.number ??= this.nextMessage++;
      const frame = framing.encodeData(seq, this.#ackField(conn), message.number, message.nextOffset, last,
        message.data.subarray(message.nextOffset, end));
      message.nextOffset = end;
      message.sentLast = last;
      conn.inflight.push({ seq, message, end });
      return frame;
    }
    if (conn.ackPending && conn.ackSeq > conn.ackSent && unacked < WINDOW_FRAMES) {
      if (!take) return true;
      return framing.encodeControl(framing.ACK, conn.sendSeq++, this.#ackField(conn));
    }
    if (now - conn.lastSentAt >= this.heartbeatMs && unacked < WINDOW_ELICITING) {
      if (!take) return true;
      return framing.encodeControl(framing.HEARTBEAT, conn.sendSeq++, this.#ackField(conn));
    }
    return null;
  }

  #tick(conn) {
    if (conn !== this.conn) return;
    const now = Date.now();
    if (!conn.paired && now >= conn.pairBy) {
      // Alone since a rejoin: the peer may be waiting on another relay instance.
      this.#endConnection(conn, ending("peer-gone"));
      return;
    }
    // A hold stops both directions once the windows are full: the holder's
    // frames wait for acknowledgements the held side cannot write. Neither
    // counts that silence: the holder knows it holds, the held side has
    // seen the peer speak without acknowledging its full window.
    const holding = conn.paired && !this.raw && conn.ackSeq < conn.recvSeq;
    const held = conn.paired && !this.raw && conn.staleAcks >= 2
      && conn.sendSeq - 1 - conn.peerAck >= WINDOW_ELICITING;
    if (holding || held) conn.lastPeerFrameAt = now;
    if (conn.paired && !this.raw && conn.quietUntil === null
        && now - conn.lastPeerFrameAt > this.peerTimeoutMs) {
      conn.goneReported = true;
      this.#emit("peer-gone", { silentMs: now - conn.lastPeerFrameAt });
      if (!this.reconnect) {
        this.#endConnection(conn, ending("peer-gone"));
        return;
      }
      // Stop feeding the relay for a peer that went silent: if its connection
      // is half-open, the idle limit frees its slot only once nothing reaches
      // it. A rejoin now would have the relay write "peer-ready" into it.
      conn.quietUntil = now + jittered(this.quietRejoinMs, 1, 1.25);
    }
    if (conn.quietUntil !== null && now >= conn.quietUntil) {
      this.#endConnection(conn, ending("peer-gone"));
      return;
    }
    this.#kick(conn);
  }

  // ------------------------------------------------------------- ending

  #endConnection(conn, reason) {
    if (conn.closing) return;
    conn.closing = reason;
    conn.raw.terminate();
  }

  #connectionEnded(conn) {
    clearInterval(conn.timer);
    this.#kick(conn);
    const info = conn.raw.closeInfo;
    const reason = conn.closing ?? classify({
      limits: this.limits, openedAt: conn.openedAt, lastActivity: conn.lastActivity,
      endedAt: info.at, code: info.code, recentFrames: conn.pacer.recent(LIMITS.rateWindowMs, info.at),
      lastBinaryAt: conn.lastBinaryAt, framed: !this.raw, reset: conn.raw.reset,
    });
    if (reason.kind === "peer-gone" && !conn.goneReported) this.#emit("peer-gone", { silentMs: null });
    this.#emit("connection-ended", reason);
    if (!this.everPaired) {
      conn.onEnded(new RelayEnded(reason));
      this.#finish(reason);
      return;
    }
    if (this.reconnect && !FINAL.has(reason.kind)) {
      this.#rejoin();
      return;
    }
    this.#finish(reason);
  }

  // Takes the same slot again. 409 means the old connection still holds it
  // (half-open): the relay frees it by the idle limit once nothing is written
  // to it. 502-504 and failed handshakes are backed off too.
  async #rejoin() {
    const deadline = Date.now() + this.rejoinWithinMs;
    try {
      const raw = await openRetrying(() => this.#open(this.slot), REJOIN, deadline,
        () => this.final !== null);
      if (this.final) { raw.close(); return; }
      this.#emit("rejoined", { slot: this.slot });
      this.#attach(raw, true).catch(() => {});
    } catch (error) {
      const status = error instanceof Refused ? error.status : 0;
      this.#finish(ending("refused", { status, ...(error?.reason && { reason: error.reason }) }));
    }
  }

  #finish(reason) {
    if (this.final) return;
    this.final = reason;
    if (this.conn?.raw.isOpen) this.conn.raw.terminate();
    const error = new RelayEnded(reason);
    const unsent = [...this.outgoing.splice(0), ...this.waiting.splice(0)];
    this.outgoingBytes = 0;
    for (const message of unsent) message.reject(error);
    for (const receiver of this.receivers.splice(0)) receiver.reject(error);
    this.resolveEnded(reason);
    this.#emit("ended", reason);
  }

  /**
   * Closes the connection with a Close frame, after the messages already sent
   * are acknowledged (at most `drainMs`); resolves with the ending.
   */
  async close(drainMs = 10_000) {
    const pending = [...this.outgoing, ...this.waiting].map((message) => new Promise((resolve) => {
      const { resolve: done, reject } = message;
      message.resolve = () => { done(); resolve(); };
      message.reject = (error) => { reject(error); resolve(); };
    }));
    const deadline = Date.now() + drainMs;
    if (pending.length && !this.final) {
      let timer;
      await Promise.race([Promise.all(pending), new Promise((r) => { timer = setTimeout(r, drainMs); })]);
      clearTimeout(timer);
    }
    // The peer's messages acknowledged too, so that its sender does not wait
    // for an acknowledgement that never comes.
    // Quiet: no frames; held back by the receive bound: nothing to acknowledge yet.
    const acking = (conn) => conn.ackPending && conn.ackSeq > conn.ackSent && conn.quietUntil === null;
    while (this.conn && !this.final && (acking(this.conn) || this.conn.writing) && Date.now() < deadline) {
      await sleep(10);
    }
    const conn = this.conn;
    if (conn && !conn.closing && conn.raw.isOpen) {
      conn.closing = ending("closed");
      conn.raw.close(1000);
      // The relay echoes the Close; a connection that is already gone may not.
      setTimeout(() => conn.raw.isOpen && conn.raw.terminate(), 2_000).unref?.();
    } else {
      this.#finish(ending("closed"));
    }
    return this.ended;
  }
}

/** Joins `room` in `slot` ("a", "b" or "auto") and resolves at "peer-ready". */
export async function join(base, room, slot, options) {
  return new Peer(base, room, slot, options).start(options);
}
