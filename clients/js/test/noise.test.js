// The Noise core (src/noise.js) and the invitation helpers (src/invitation.js):
// the published cacophony vectors and the invitation table, the same files
// the C++ test reads (tests/unit/), and the failures that matter.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";

import {
  e2ePrologue,
  invitationFromUrl,
  invitationText,
  InvitationRefused,
  newInvitation,
  parseInvitation,
  withInvitation,
} from "../src/invitation.js";
import {
  CipherState,
  MAX_MESSAGE_BYTES,
  MAX_PLAINTEXT_BYTES,
  NoiseError,
  protocolName,
  startHandshake,
} from "../src/noise.js";

const unit = new URL("../../../tests/unit/", import.meta.url);
const readJson = (name) => JSON.parse(readFileSync(new URL(name, unit), "utf8"));

const fromHex = (hex) => Uint8Array.from(hex.match(/../g) ?? [], (pair) => parseInt(pair, 16));
const toHex = (bytes) => Buffer.from(bytes).toString("hex");

function rejects(action, code) {
  assert.throws(action, (error) => error instanceof NoiseError && error.code === code);
}

test("every cacophony vector: handshake, transport and handshake hash", () => {
  const { vectors } = readJson("noise_vectors.json");
  assert.equal(vectors.length, 2);
  for (const vector of vectors) {
    const pattern = vector.init_psks ? "NNpsk0" : "NN";
    assert.equal(protocolName(pattern), vector.protocol_name);
    const initiator = startHandshake({
      pattern,
      role: "initiator",
      prologue: fromHex(vector.init_prologue),
      psk: vector.init_psks && fromHex(vector.init_psks[0]),
      ephemeral: fromHex(vector.init_ephemeral),
    });
    const responder = startHandshake({
      pattern,
      role: "responder",
      prologue: fromHex(vector.resp_prologue),
      psk: vector.resp_psks && fromHex(vector.resp_psks[0]),
      ephemeral: fromHex(vector.resp_ephemeral),
    });
    let sides;
    vector.messages.forEach(({ payload, ciphertext }, i) => {
      const fromInitiator = i % 2 === 0;
      let sent;
      let received;
      if (i < 2) {
        const [writer, reader] = fromInitiator ? [initiator, responder] : [responder, initiator];
        sent = writer.writeMessage(fromHex(payload));
        received = reader.readMessage(sent);
      } else {
        const [writer, reader] = fromInitiator ? sides : [sides[1], sides[0]];
        sent = writer.send.encryptWithAd(null, fromHex(payload));
        received = reader.receive.decryptWithAd(null, sent);
      }
      assert.equal(toHex(sent), ciphertext, `${vector.protocol_name} message ${i}`);
      assert.equal(toHex(received), payload);
      if (i === 1) sides = [initiator.transport(), responder.transport()];
    });
    for (const hash of [initiator.handshakeHash, responder.handshakeHash, ...sides.map((s) => s.handshakeHash)]) {
      assert.equal(toHex(hash), vector.handshake_hash);
    }
  }
});

const psk = (fill) => new Uint8Array(32).fill(fill);

function pair(pattern, { initPsk, respPsk, initPrologue = "p", respPrologue = "p" } = {}) {
  return [
    startHandshake({ pattern, role: "initiator", prologue: initPrologue, psk: initPsk }),
    startHandshake({ pattern, role: "responder", prologue: respPrologue, psk: respPsk }),
  ];
}

function connect(pattern) {
  const key = pattern === "NNpsk0" ? psk(7) : undefined;
  const [initiator, responder] = pair(pattern, { initPsk: key, respPsk: key });
  responder.readMessage(initiator.writeMessage("hello"));
  initiator.readMessage(responder.writeMessage("welcome"));
  return { initiator: initiator.transport(), responder: responder.transport() };
}

test("random ephemerals agree, and differ between handshakes", () => {
  for (const pattern of ["NN", "NNpsk0"]) {
    const one = connect(pattern);
    const two = connect(pattern);
    assert.deepEqual(one.initiator.handshakeHash, one.responder.handshakeHash);
    assert.notDeepEqual(one.initiator.handshakeHash, two.initiator.handshakeHash);
    const back = one.initiator.receive.decryptWithAd(null, one.responder.send.encryptWithAd(null, "back"));
    assert.equal(new TextDecoder().decode(back), "back");
  }
});

// Where an altered handshake is noticed: with a psk the first message is
// authenticated; in NN only the second one is, through the hash of the first.
test("an altered handshake message fails authentication", () => {
  const cases = [
    { pattern: "NNpsk0", message: 0, at: 3, failsOnRead: true },
    { pattern: "NNpsk0", message: 0, at: 40, failsOnRead: true },
    { pattern: "NNpsk0", message: 1, at: 3, failsOnRead: true },
    { pattern: "NNpsk0", message: 1, at: 50, failsOnRead: true },
    { pattern: "NN", message: 0, at: 3, failsOnRead: false },
    { pattern: "NN", message: 0, at: 33, failsOnRead: false },
    { pattern: "NN", message: 1, at: 3, failsOnRead: true },
    { pattern: "NN", message: 1, at: 60, failsOnRead: true },
  ];
  for (const c of cases) {
    const key = c.pattern === "NNpsk0" ? psk(1) : undefined;
    const [initiator, responder] = pair(c.pattern, { initPsk: key, respPsk: key });
    const first = initiator.writeMessage("hello, responder");
    if (c.message === 0) first[c.at] ^= 0x04;
    if (c.message === 0 && c.failsOnRead) {
      rejects(() => responder.readMessage(first), "authentication");
      rejects(() => responder.writeMessage("x"), "failed");
      continue;
    }
    responder.readMessage(first);
    const second = responder.writeMessage("hello, initiator");
    if (c.message === 1) second[c.at] ^= 0x04;
    rejects(() => initiator.readMessage(second), "authentication");
    rejects(() => initiator.transport(), "failed");
  }
});

test("a wrong psk or prologue fails", () => {
  const cases = [
    { pattern: "NNpsk0", initPsk: psk(1), respPsk: psk(2), respPrologue: "p", responderNotices: true },
    { pattern: "NNpsk0", initPsk: psk(1), respPsk: psk(1), respPrologue: "q", responderNotices: true },
    { pattern: "NN", respPrologue: "q", responderNotices: false },
  ];
  for (const c of cases) {
    const [initiator, responder] = pair(c.pattern, c);
    const first = initiator.writeMessage("");
    if (c.responderNotices) {
      rejects(() => responder.readMessage(first), "authentication");
      continue;
    }
    responder.readMessage(first);
    rejects(() => initiator.readMessage(responder.writeMessage("")), "authentication");
  }
});

test("turns, psk rules and lengths of the handshake", () => {
  rejects(() => startHandshake({ pattern: "NNpsk0", role: "initiator" }), "usage");
  rejects(() => startHandshake({ pattern: "NN", role: "initiator", psk: psk(1) }), "usage");
  rejects(() => startHandshake({ pattern: "NNpsk0", role: "initiator", psk: new Uint8Array(31) }), "usage");

  const [initiator, responder] = pair("NNpsk0", { initPsk: psk(3), respPsk: psk(3) });
  rejects(() => responder.writeMessage(""), "out-of-turn");
  rejects(() => initiator.readMessage(new Uint8Array(48)), "out-of-turn");
  rejects(() => initiator.transport(), "out-of-turn");
  // 32 + payload + 16 may not pass 65535; a refused length changes nothing.
  rejects(() => initiator.writeMessage(new Uint8Array(65535 - 48 + 1)), "too-long");
  const first = initiator.writeMessage(new Uint8Array(65535 - 48));
  assert.equal(first.length, 65535);
  responder.readMessage(first);

  const [, other] = pair("NNpsk0", { initPsk: psk(3), respPsk: psk(3) });
  rejects(() => other.readMessage(new Uint8Array(47)), "too-short");
  const [, third] = pair("NN");
  rejects(() => third.readMessage(new Uint8Array(65536)), "too-long");
  rejects(() => third.readMessage(new Uint8Array(32)), "failed");
});

test("altered, replayed, reordered and reflected transport messages fail", () => {
  for (const pattern of ["NN", "NNpsk0"]) {
    const t = connect(pattern);
    const one = t.initiator.send.encryptWithAd(null, "one");
    const two = t.initiator.send.encryptWithAd(null, "two");
    rejects(() => t.responder.receive.decryptWithAd(null, two), "authentication"); // reordered
    rejects(() => t.initiator.receive.decryptWithAd(null, one), "authentication"); // reflected
    for (const at of [0, one.length - 1]) {
      const altered = Uint8Array.from(one);
      altered[at] ^= 0x80;
      rejects(() => t.responder.receive.decryptWithAd(null, altered), "authentication");
    }
    // Failures left the counter alone: the first still opens, then the second.
    assert.equal(new TextDecoder().decode(t.responder.receive.decryptWithAd(null, one)), "one");
    rejects(() => t.responder.receive.decryptWithAd(null, one), "authentication"); // replayed
    assert.equal(new TextDecoder().decode(t.responder.receive.decryptWithAd(null, two)), "two");
    assert.equal(t.responder.receive.nonce, 2n);
  }
});

test("transport lengths and the nonce limit", () => {
  const t = connect("NNpsk0");
  rejects(() => t.initiator.send.encryptWithAd(null, new Uint8Array(MAX_PLAINTEXT_BYTES + 1)), "too-long");
  const largest = t.initiator.send.encryptWithAd(null, new Uint8Array(MAX_PLAINTEXT_BYTES));
  assert.equal(largest.length, MAX_MESSAGE_BYTES);
  t.responder.receive.decryptWithAd(null, largest);
  rejects(() => t.responder.receive.decryptWithAd(null, new Uint8Array(65536)), "too-long");
  rejects(() => t.responder.receive.decryptWithAd(null, new Uint8Array(15)), "authentication");

  // The last usable nonce is 2^64 - 2; 2^64 - 1 is refused both ways.
  const last = 2n ** 64n - 2n;
  t.initiator.send.setNonce(last);
  t.responder.receive.setNonce(last);
  const final = t.initiator.send.encryptWithAd(null, "last");
  t.responder.receive.decryptWithAd(null, final);
  rejects(() => t.initiator.send.encryptWithAd(null, "more"), "nonce-exhausted");
  rejects(() => t.responder.receive.decryptWithAd(null, final), "nonce-exhausted");

  const none = new CipherState();
  assert.equal(none.hasKey(), false);
  assert.equal(new TextDecoder().decode(none.encryptWithAd("ad", "plain")), "plain");
  rejects(() => none.encryptWithAd(null, new Uint8Array(65536)), "too-long");
});

test("invitation forms, prologues and refusals shared with the C++ helpers", () => {
  const cases = readJson("invitation_cases.json");
  for (const form of cases.forms) {
    const invitation = { room: form.room, key: fromHex(form.key) };
    assert.equal(invitationText(invitation), form.text);
    assert.deepEqual(parseInvitation(form.text), invitation);
    assert.equal(toHex(e2ePrologue(form.endpoint, form.room)), form.prologue);
  }
  for (const { text, reason } of cases.refusals) {
    assert.throws(() => parseInvitation(text), (error) => error instanceof InvitationRefused && error.reason === reason, text);
  }
  const invitation = { room: cases.forms[0].room, key: fromHex(cases.forms[0].key) };
  for (const { url, invited } of cases.links) {
    assert.equal(withInvitation(url, invitation), invited);
    assert.deepEqual(invitationFromUrl(invited), invitation);
    assert.deepEqual(invitationFromUrl(new URL(invited)), invitation);
  }
  for (const { url, reason } of cases.link_refusals) {
    assert.throws(() => invitationFromUrl(url), (error) => error instanceof InvitationRefused && error.reason === reason, url);
  }
  assert.throws(() => e2ePrologue("other", invitation.room), TypeError);
});

test("fresh invitations round trip", () => {
  const one = newInvitation();
  const two = newInvitation();
  assert.notDeepEqual(one.key, two.key);
  assert.notEqual(one.room, two.room);
  const text = invitationText(one);
  assert.equal(text.length, 87);
  assert.deepEqual(parseInvitation(text), one);
});
