// The encrypted mode's layer between the library's framing and the socket:
// Noise_NNpsk0_25519_ChaChaPoly_BLAKE2b with the invitation's key as psk,
// one handshake per pairing (after every "peer-ready"), slot "a" initiating.
//
// Every binary message starts with a type byte:
//   0x01  a handshake message (48 bytes after the type: e + the tag of an
//         empty payload)
//   0x02  one library frame as Noise transport messages ("segments"): the
//         frame cut into pieces of 65,519 bytes (the last shorter), each
//         encrypted with the next nonce and a one-byte associated data, 0x00
//         when more segments follow in this message and 0x01 for the last.
//         Every segment but the last is 65,535 bytes.
// The counter nonces make a dropped, replayed, reordered or spliced segment or
// message fail authentication; the last segment's associated data makes a
// truncated message fail.
import { MAX_MESSAGE_BYTES, MAX_PLAINTEXT_BYTES, TAG_BYTES, startHandshake } from "./noise.js";
import { e2ePrologue } from "./invitation.js";

export const HANDSHAKE = 0x01;
export const TRANSPORT = 0x02;
const MORE = Uint8Array.of(0);
const LAST = Uint8Array.of(1);

/** Why a pairing's encryption failed: `kind` is the ending, "stranger" or "tampered". */
export class SecureFailure extends Error {
  constructor(kind, message) {
    super(message ?? kind);
    this.kind = kind;
  }
}

/** The encrypted size of a frame of `bytes` bytes, the type byte excluded. */
export function sealedBytes(bytes) {
  return bytes + TAG_BYTES * Math.max(1, Math.ceil(bytes / MAX_PLAINTEXT_BYTES));
}

/** The largest frame whose message (type byte included) fits in `limit` bytes. */
export function largestFrame(limit) {
  const whole = Math.floor((limit - 1) / MAX_MESSAGE_BYTES);
  const rest = limit - 1 - whole * MAX_MESSAGE_BYTES;
  return whole * MAX_PLAINTEXT_BYTES + Math.max(0, rest - TAG_BYTES);
}

/**
 * One side's encryption over the pairings of one peer: pair() at each
 * "peer-ready", then seal() frames to write and open() binary messages read.
 */
export class SecureChannel {
  #psk;
  #prologue;
  #initiator;
  #handshake = null;
  #send = null;
  #receive = null;
  #outgoing = null; // a handshake message to write before anything else

  constructor({ invitation, endpoint, slot }) {
    this.#psk = invitation.key;
    this.#prologue = e2ePrologue(endpoint, invitation.room);
    this.#initiator = slot === "a";
  }

  /** A new pairing: a fresh handshake, nonces from zero. */
  pair() {
    this.#send?.wipe();
    this.#receive?.wipe();
    this.#send = null;
    this.#receive = null;
    this.#outgoing = null;
    this.#handshake = startHandshake({
      role: this.#initiator ? "initiator" : "responder", prologue: this.#prologue, psk: this.#psk,
    });
    if (this.#initiator) this.#outgoing = this.#typed(HANDSHAKE, this.#handshake.writeMessage());
  }

  /** Frames may be sealed (the handshake is done and its last message taken). */
  get ready() {
    return this.#send !== null && this.#outgoing === null;
  }

  /** A handshake message waiting to be written, taken once. */
  takeHandshake() {
    const out = this.#outgoing;
    this.#outgoing = null;
    return out;
  }

  get hasHandshake() {
    return this.#outgoing !== null;
  }

  #typed(type, body) {
    const out = new Uint8Array(1 + body.length);
    out[0] = type;
    out.set(body, 1);
    return out;
  }

  #finish() {
    const { send, receive } = this.#handshake.transport();
    this.#send = send;
    this.#receive = receive;
    this.#handshake = null;
  }

  /** One frame as a transport message. */
  seal(frame) {
    const out = new Uint8Array(1 + sealedBytes(frame.length));
    out[0] = TRANSPORT;
    let at = 1;
    let from = 0;
    do {
      const to = Math.min(frame.length, from + MAX_PLAINTEXT_BYTES);
      const segment = this.#send.encryptWithAd(to === frame.length ? LAST : MORE, frame.subarray(from, to));
      out.set(segment, at);
      at += segment.length;
      from = to;
    } while (from < frame.length);
    return out;
  }

  /**
   * A binary message read: the frame it carries, or null when it is the
   * handshake's or a stale one. Throws SecureFailure.
   */
  open(message) {
    const type = message[0];
    if (this.#handshake) {
      // The handshake message of this pairing is due; transport messages
      // before it are the peer's from its previous pairing.
      if (type === TRANSPORT) return null;
      if (type !== HANDSHAKE || this.#handshake.myTurn) {
        throw new SecureFailure("stranger", "not a handshake message");
      }
      let payload;
      try {
        payload = this.#handshake.readMessage(message.subarray(1));
      } catch (error) {
        throw new SecureFailure("stranger", `handshake: ${error.code ?? error.message}`);
      }
      if (payload.length !== 0) throw new SecureFailure("stranger", "handshake payload");
      if (!this.#initiator) this.#outgoing = this.#typed(HANDSHAKE, this.#handshake.writeMessage());
      this.#finish();
      return null;
    }
    if (!this.#receive) throw new SecureFailure("tampered", "not paired");
    if (type !== TRANSPORT) throw new SecureFailure("tampered", `message type ${type}`);
    const body = message.subarray(1);
    const segments = Math.max(1, Math.ceil(body.length / MAX_MESSAGE_BYTES));
    const lastBytes = body.length - (segments - 1) * MAX_MESSAGE_BYTES;
    if (lastBytes < TAG_BYTES) throw new SecureFailure("tampered", "short segment");
    if (segments === 1) return this.#decrypt(LAST, body);
    const frame = new Uint8Array(body.length - segments * TAG_BYTES);
    let at = 0;
    for (let i = 0; i < segments; ++i) {
      const last = i === segments - 1;
      const from = i * MAX_MESSAGE_BYTES;
      const piece = this.#decrypt(last ? LAST : MORE, body.subarray(from, last ? body.length : from + MAX_MESSAGE_BYTES));
      frame.set(piece, at);
      at += piece.length;
    }
    return frame;
  }

  #decrypt(ad, segment) {
    try {
      return this.#receive.decryptWithAd(ad, segment);
    } catch (error) {
      throw new SecureFailure("tampered", `segment: ${error.code ?? error.message}`);
    }
  }

  /** After a failure: nothing more is read or written with these keys. */
  wipe() {
    this.#send?.wipe();
    this.#receive?.wipe();
    this.#send = this.#receive = this.#handshake = this.#outgoing = null;
  }
}
