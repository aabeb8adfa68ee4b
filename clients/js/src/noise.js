// The Noise Protocol Framework (revision 34), as much of it as end-to-end
// encryption between two peers needs: Noise_NN_25519_ChaChaPoly_BLAKE2b and
// Noise_NNpsk0_25519_ChaChaPoly_BLAKE2b. Pure: no I/O, no clock; the only
// outside input is the random source for the ephemeral keys (a test can hand
// those in). The same state machine as src/client/noise/noise.cpp.
//
//   NN:      -> e            NNpsk0:  -> psk, e
//            <- e, ee                 <- e, ee
//
// Every message (handshake or transport) is at most 65535 bytes, tag and
// ephemeral key included; longer ones are refused in both directions. Failures
// throw NoiseError, whose `code` names the same cases as the C++ Error.
//
// Cryptography from the @noble packages (1.x: plain ES modules that run on
// Node 18 and in browsers without a build step): X25519, ChaCha20-Poly1305
// (IETF), BLAKE2b and HMAC. Secrets are overwritten with zeros when a
// handshake ends or fails, as far as JavaScript lets anyone do that.
import { chacha20poly1305 } from "@noble/ciphers/chacha.js";
import { x25519 } from "@noble/curves/ed25519.js";
import { blake2b } from "@noble/hashes/blake2b.js";
import { hmac } from "@noble/hashes/hmac.js";
import { randomBytes } from "@noble/hashes/utils.js";

// On Node, its own (OpenSSL's) ChaCha20-Poly1305 for the ciphers: the same
// construction, several times faster than JavaScript's, which the encrypted
// mode's throughput needs. Browsers use @noble's.
const nodeCrypto = globalThis.process?.versions?.node
  ? await import("node:crypto").then((m) => (m.getCiphers().includes("chacha20-poly1305") ? m : null), () => null)
  : null;

function seal(key, nonce, ad, plaintext) {
  if (!nodeCrypto) return chacha20poly1305(key, nonce, ad).encrypt(plaintext);
  const cipher = nodeCrypto.createCipheriv("chacha20-poly1305", key, nonce, { authTagLength: TAG_BYTES });
  cipher.setAAD(ad, { plaintextLength: plaintext.length });
  const out = new Uint8Array(plaintext.length + TAG_BYTES);
  out.set(cipher.update(plaintext));
  cipher.final();
  out.set(cipher.getAuthTag(), plaintext.length);
  return out;
}

// Throws on a failed authentication.
function open(key, nonce, ad, ciphertext) {
  if (!nodeCrypto) return chacha20poly1305(key, nonce, ad).decrypt(ciphertext);
  const body = ciphertext.length - TAG_BYTES;
  const decipher = nodeCrypto.createDecipheriv("chacha20-poly1305", key, nonce, { authTagLength: TAG_BYTES });
  decipher.setAuthTag(ciphertext.subarray(body));
  decipher.setAAD(ad, { plaintextLength: body });
  const out = decipher.update(ciphertext.subarray(0, body));
  decipher.final();
  // Not a view of a shared pool, which would show other bytes through .buffer.
  return out.byteLength === out.buffer.byteLength ? new Uint8Array(out.buffer) : Uint8Array.from(out);
}

// X25519 on Node through its own (OpenSSL's) as well: a key pair and a shared
// secret cost about 0.4 ms there against about 3 ms in JavaScript. Keys go in
// and out of OpenSSL as JWK, whose raw base64url fields it reads directly
// (its DER decoders take about 1 ms a key). A private key held by OpenSSL
// cannot be overwritten when the handshake ends; its copy here is.
const base64url = (bytes) => Buffer.from(bytes).toString("base64url");
const fromBase64url = (text) => Uint8Array.from(Buffer.from(text, "base64url"));

// { privateKey, publicKey } raw, and OpenSSL's handle of the private key on
// Node; `privateKey` given (the tests' fixed ephemerals) or fresh.
function x25519KeyPair(privateKey) {
  if (!nodeCrypto) {
    const own = privateKey ?? randomBytes(KEY_BYTES);
    return { privateKey: own, publicKey: x25519.getPublicKey(own), handle: null };
  }
  if (privateKey === undefined) {
    const pair = nodeCrypto.generateKeyPairSync("x25519");
    const jwk = pair.privateKey.export({ format: "jwk" });
    return { privateKey: fromBase64url(jwk.d), publicKey: fromBase64url(jwk.x), handle: pair.privateKey };
  }
  const publicKey = x25519.getPublicKey(privateKey);
  const handle = nodeCrypto.createPrivateKey({
    key: { kty: "OKP", crv: "X25519", d: base64url(privateKey), x: base64url(publicKey) },
    format: "jwk",
  });
  return { privateKey, publicKey, handle };
}

// Throws when the peer's key is of low order (the secret would be all zeros).
function x25519SharedSecret(ours, publicKey) {
  if (!ours.handle) return x25519.getSharedSecret(ours.privateKey, publicKey);
  const theirs = nodeCrypto.createPublicKey({
    key: { kty: "OKP", crv: "X25519", x: base64url(publicKey) },
    format: "jwk",
  });
  const secret = nodeCrypto.diffieHellman({ privateKey: ours.handle, publicKey: theirs });
  const shared = Uint8Array.from(secret);
  secret.fill(0);
  if (shared.every((byte) => byte === 0)) throw new Error("low-order public key");
  return shared;
}

export const KEY_BYTES = 32;
export const HASH_BYTES = 64;
export const TAG_BYTES = 16;
export const MAX_MESSAGE_BYTES = 65535;
export const MAX_PLAINTEXT_BYTES = MAX_MESSAGE_BYTES - TAG_BYTES;

const NONCE_LIMIT = 2n ** 64n - 1n;
const EMPTY = new Uint8Array(0);

const PROTOCOL_NAMES = {
  NN: "Noise_NN_25519_ChaChaPoly_BLAKE2b",
  NNpsk0: "Noise_NNpsk0_25519_ChaChaPoly_BLAKE2b",
};

// code: "too-long", "too-short", "authentication" (altered, replayed,
// reordered, wrong key or psk), "nonce-exhausted", "out-of-turn", "failed"
// (the handshake already failed once), "weak-key" (an all-zero shared
// secret), "usage" (options that do not fit the pattern).
export class NoiseError extends Error {
  constructor(code, message) {
    super(message ?? code);
    this.name = "NoiseError";
    this.code = code;
  }
}

export function protocolName(pattern) {
  const name = PROTOCOL_NAMES[pattern];
  if (!name) throw new NoiseError("usage", `unknown pattern ${pattern}`);
  return name;
}

function concat(...parts) {
  const out = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

function bytesOf(value, what) {
  if (value instanceof Uint8Array) return value;
  if (typeof value === "string") return new TextEncoder().encode(value);
  if (value === undefined || value === null) return EMPTY;
  throw new TypeError(`${what} must be a Uint8Array or a string`);
}

function keyOf(value, what) {
  if (!(value instanceof Uint8Array) || value.length !== KEY_BYTES) {
    throw new NoiseError("usage", `${what} must be ${KEY_BYTES} bytes`);
  }
  return Uint8Array.from(value);
}

// ChaCha20-Poly1305's 96-bit nonce: 4 zero bytes, then n little-endian.
function nonceBytes(n) {
  const nonce = new Uint8Array(12);
  new DataView(nonce.buffer).setBigUint64(4, n, true);
  return nonce;
}

// HMAC-BLAKE2b (64-byte output); on Node, OpenSSL's, about ten times
// faster than JavaScript's for the handshake's short inputs.
function hmacBlake2b(key, data) {
  if (!nodeCrypto) return hmac(blake2b, key, data);
  const mac = nodeCrypto.createHmac("blake2b512", key).update(data).digest();
  return Uint8Array.from(mac);
}

// HKDF(ck, ikm) of the framework over HMAC-BLAKE2b: two or three outputs.
function hkdf(chainingKey, inputKeyMaterial, outputs) {
  const tempKey = hmacBlake2b(chainingKey, inputKeyMaterial);
  const first = hmacBlake2b(tempKey, Uint8Array.of(1));
  const second = hmacBlake2b(tempKey, concat(first, Uint8Array.of(2)));
  const out = [first, second];
  if (outputs === 3) out.push(hmacBlake2b(tempKey, concat(second, Uint8Array.of(3))));
  tempKey.fill(0);
  return out;
}

// One direction's cipher; without a key it passes plaintext through, as the
// framework's CipherState does.
export class CipherState {
  #key = null;
  #nonce = 0n;

  constructor(key) {
    if (key !== undefined) this.initializeKey(key);
  }

  initializeKey(key) {
    this.#key = keyOf(key, "a cipher key");
    this.#nonce = 0n;
  }

  hasKey() {
    return this.#key !== null;
  }

  // n, a bigint.
  get nonce() {
    return this.#nonce;
  }

  // For tests (the nonce 2^64 - 1 is refused): the framework's SetNonce.
  setNonce(nonce) {
    this.#nonce = BigInt(nonce);
  }

  // The ciphertext (plaintext + 16-byte tag); n goes up by one only on success.
  encryptWithAd(ad, plaintext) {
    plaintext = bytesOf(plaintext, "the plaintext");
    if (!this.#key) {
      if (plaintext.length > MAX_MESSAGE_BYTES) throw new NoiseError("too-long");
      return Uint8Array.from(plaintext);
    }
    if (plaintext.length > MAX_PLAINTEXT_BYTES) throw new NoiseError("too-long");
    if (this.#nonce === NONCE_LIMIT) throw new NoiseError("nonce-exhausted");
    const out = seal(this.#key, nonceBytes(this.#nonce), bytesOf(ad, "ad"), plaintext);
    this.#nonce += 1n;
    return out;
  }

  // The plaintext; a failure leaves n where it was.
  decryptWithAd(ad, ciphertext) {
    ciphertext = bytesOf(ciphertext, "the ciphertext");
    if (ciphertext.length > MAX_MESSAGE_BYTES) throw new NoiseError("too-long");
    if (!this.#key) return Uint8Array.from(ciphertext);
    if (ciphertext.length < TAG_BYTES) throw new NoiseError("authentication");
    if (this.#nonce === NONCE_LIMIT) throw new NoiseError("nonce-exhausted");
    let out;
    try {
      out = open(this.#key, nonceBytes(this.#nonce), bytesOf(ad, "ad"), ciphertext);
    } catch {
      throw new NoiseError("authentication");
    }
    this.#nonce += 1n;
    return out;
  }

  wipe() {
    this.#key?.fill(0);
    this.#key = null;
  }
}

// The handshake's chaining key ck, hash h and cipher.
export class SymmetricState {
  #ck;
  #h;
  #cipher = new CipherState();

  constructor(protocol) {
    const name = new TextEncoder().encode(protocol);
    if (name.length <= HASH_BYTES) {
      this.#h = new Uint8Array(HASH_BYTES);
      this.#h.set(name);
    } else {
      this.#h = blake2b(name);
    }
    this.#ck = Uint8Array.from(this.#h);
  }

  mixKey(inputKeyMaterial) {
    const [ck, tempKey] = hkdf(this.#ck, inputKeyMaterial, 2);
    this.#ck.fill(0);
    this.#ck = ck;
    this.#cipher.initializeKey(tempKey.subarray(0, KEY_BYTES));
    tempKey.fill(0);
  }

  mixHash(data) {
    this.#h = blake2b.create({}).update(this.#h).update(data).digest();
  }

  mixKeyAndHash(inputKeyMaterial) {
    const [ck, tempHash, tempKey] = hkdf(this.#ck, inputKeyMaterial, 3);
    this.#ck.fill(0);
    this.#ck = ck;
    this.mixHash(tempHash);
    this.#cipher.initializeKey(tempKey.subarray(0, KEY_BYTES));
    tempKey.fill(0);
  }

  encryptAndHash(plaintext) {
    const ciphertext = this.#cipher.encryptWithAd(this.#h, plaintext);
    this.mixHash(ciphertext);
    return ciphertext;
  }

  decryptAndHash(ciphertext) {
    const plaintext = this.#cipher.decryptWithAd(this.#h, ciphertext);
    this.mixHash(ciphertext);
    return plaintext;
  }

  // The two transport ciphers: initiator to responder, then back.
  split() {
    const [first, second] = hkdf(this.#ck, EMPTY, 2);
    const pair = [new CipherState(first.subarray(0, KEY_BYTES)), new CipherState(second.subarray(0, KEY_BYTES))];
    first.fill(0);
    second.fill(0);
    return pair;
  }

  get handshakeHash() {
    return Uint8Array.from(this.#h);
  }

  hasKey() {
    return this.#cipher.hasKey();
  }

  wipe() {
    this.#ck.fill(0);
    this.#cipher.wipe();
  }
}

// A handshake, one side of it.
//   startHandshake({ pattern: "NNpsk0" | "NN", role: "initiator" | "responder",
//                    prologue, psk, ephemeral })
// prologue: bytes or a string, the same on both sides or the handshake fails;
// psk: 32 bytes, required for NNpsk0 and refused for NN; ephemeral: the
// 32-byte ephemeral private key, for tests (else random).
export function startHandshake(options = {}) {
  return new Handshake(options);
}

export class Handshake {
  #pattern;
  #initiator;
  #symmetric;
  #psk = null;
  #ephemeral;
  #ephemeralPublic;
  #remoteEphemeral = null;
  #step = 0; // messages done: 0, 1, 2
  #failed = false;
  #split = false;

  constructor({ pattern = "NNpsk0", role, prologue, psk, ephemeral } = {}) {
    const name = protocolName(pattern);
    if (role !== "initiator" && role !== "responder") {
      throw new NoiseError("usage", 'role must be "initiator" or "responder"');
    }
    if ((pattern === "NNpsk0") !== (psk !== undefined && psk !== null)) {
      throw new NoiseError("usage", "a psk is required for NNpsk0 and refused for NN");
    }
    this.#pattern = pattern;
    this.#initiator = role === "initiator";
    this.#symmetric = new SymmetricState(name);
    this.#symmetric.mixHash(bytesOf(prologue, "the prologue"));
    if (pattern === "NNpsk0") this.#psk = keyOf(psk, "the psk");
    this.#ephemeral = x25519KeyPair(
      ephemeral === undefined ? undefined : keyOf(ephemeral, "the ephemeral key"));
    this.#ephemeralPublic = this.#ephemeral.publicKey;
  }

  // Whether this side writes the next message.
  get myTurn() {
    return this.#step < 2 && (this.#step === 0) === this.#initiator;
  }

  // Both messages have gone; transport() is available.
  get finished() {
    return this.#step === 2;
  }

  get handshakeHash() {
    return this.#symmetric.handshakeHash;
  }

  // A key is mixed in by the time the payload goes when there is a psk (both
  // messages) or after ee (the second message).
  #keyed() {
    return this.#pattern === "NNpsk0" || this.#step === 1;
  }

  #fail(error) {
    this.#failed = true;
    this.#wipe();
    return error;
  }

  #wipe() {
    this.#ephemeral.privateKey.fill(0);
    this.#psk?.fill(0);
  }

  // The e token's hashing: MixHash(e), and with a psk also MixKey(e).
  #mixEphemeral(publicKey) {
    this.#symmetric.mixHash(publicKey);
    if (this.#pattern === "NNpsk0") this.#symmetric.mixKey(publicKey);
  }

  #mixSharedSecret() {
    let shared;
    try {
      shared = x25519SharedSecret(this.#ephemeral, this.#remoteEphemeral);
    } catch {
      throw this.#fail(new NoiseError("weak-key"));
    }
    this.#symmetric.mixKey(shared);
    shared.fill(0);
  }

  // The next message, carrying `payload` (bytes or a string).
  writeMessage(payload) {
    if (this.#failed) throw new NoiseError("failed");
    if (!this.myTurn) throw new NoiseError("out-of-turn");
    payload = bytesOf(payload, "the payload");
    if (KEY_BYTES + payload.length + (this.#keyed() ? TAG_BYTES : 0) > MAX_MESSAGE_BYTES) {
      throw new NoiseError("too-long"); // before any state changes: the caller may retry
    }
    if (this.#step === 0 && this.#psk) this.#symmetric.mixKeyAndHash(this.#psk);
    this.#mixEphemeral(this.#ephemeralPublic);
    if (this.#step === 1) this.#mixSharedSecret();
    let ciphertext;
    try {
      ciphertext = this.#symmetric.encryptAndHash(payload);
    } catch (error) {
      throw this.#fail(error);
    }
    this.#step += 1;
    return concat(this.#ephemeralPublic, ciphertext);
  }

  // The payload of the peer's message. Any failure ends the handshake: every
  // later call throws NoiseError "failed".
  readMessage(message) {
    if (this.#failed) throw new NoiseError("failed");
    if (this.#step >= 2 || this.myTurn) throw new NoiseError("out-of-turn");
    message = bytesOf(message, "the message");
    if (message.length > MAX_MESSAGE_BYTES) throw this.#fail(new NoiseError("too-long"));
    if (message.length < KEY_BYTES + (this.#keyed() ? TAG_BYTES : 0)) {
      throw this.#fail(new NoiseError("too-short"));
    }
    if (this.#step === 0 && this.#psk) this.#symmetric.mixKeyAndHash(this.#psk);
    this.#remoteEphemeral = message.slice(0, KEY_BYTES);
    this.#mixEphemeral(this.#remoteEphemeral);
    if (this.#step === 1) this.#mixSharedSecret();
    let payload;
    try {
      payload = this.#symmetric.decryptAndHash(message.subarray(KEY_BYTES));
    } catch (error) {
      throw this.#fail(error);
    }
    this.#step += 1;
    return payload;
  }

  // After `finished`: { send, receive, handshakeHash }, once. The initiator
  // sends with the first cipher of Split(), the responder with the second.
  // The handshake hash is the same on both sides (for channel binding).
  transport() {
    if (this.#failed) throw new NoiseError("failed");
    if (!this.finished || this.#split) throw new NoiseError("out-of-turn");
    this.#split = true;
    this.#wipe();
    const [toResponder, toInitiator] = this.#symmetric.split();
    const handshakeHash = this.#symmetric.handshakeHash;
    this.#symmetric.wipe();
    return this.#initiator
      ? { send: toResponder, receive: toInitiator, handshakeHash }
      : { send: toInitiator, receive: toResponder, handshakeHash };
  }
}
