// The encrypted mode (join with an invitation) against the real executable:
// messages of every size arrive byte for byte and unreadable on the path, a
// reconnect re-handshakes and resumes, and an attacker on the path between
// one client and the relay (proxy.js, watching) or a client without the key
// ends the pair with a typed ending, delivering nothing of the attack.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { after, before, describe, test } from "node:test";
import {
  InvitationRefused, RelayEnded, invitationFromUrl, invitationText, join, newInvitation, withInvitation,
} from "../index.js";
import { connect, room, sleep, startRelay } from "./relay.js";
import { startProxy } from "./proxy.js";
import { startHandshake } from "../src/noise.js";
import { e2ePrologue } from "../src/invitation.js";

let relay;
before(async () => { relay = await startRelay(); });
after(() => relay.stop());

const HANDSHAKE = 1;
const TRANSPORT = 2;
const SEGMENT = 65_535;
const FAST = { heartbeatMs: 200, peerTimeoutMs: 3_000, keepaliveMs: 1_000 };

function within(ms, promise, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing after ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

function patterned(size, seed) {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; ++i) bytes[i] = (i * 31 + seed) & 0xff;
  return bytes;
}

// Messages until the ending: { delivered: [...], ending }.
async function drain(peer) {
  const delivered = [];
  for (;;) {
    try {
      delivered.push(await peer.receive());
    } catch (error) {
      assert.ok(error instanceof RelayEnded, `receive() threw ${error}`);
      return { delivered, ending: error.ending };
    }
  }
}

describe("an encrypted pair", () => {
  const sizes = [0, 1, 65_519, 65_520, 200_000, 3 << 20];
  const marker = Buffer.from("a marker the path must not see in clear");
  for (const encrypted of [true, false]) {
    test(`${encrypted ? "encrypted" : "plaintext"}: messages of ${sizes.length} sizes, byte for byte`, async (t) => {
      const proxy = await startProxy(relay);
      t.after(() => proxy.stop());
      const seen = [];
      proxy.watch = (message) => { if (message.opcode === 2) seen.push(message.payload); };
      const invitation = newInvitation();
      const target = encrypted ? invitationText(invitation) : room("clear");
      const b = join(relay.base, target, "b", { chunkBytes: 1 << 20 });
      const a = await join(proxy.base, encrypted ? invitation : target, "a");
      assert.equal(a.encrypted, encrypted);
      assert.equal((await b).encrypted, encrypted);
      const messages = [...sizes.map((size) => patterned(size, size)), marker];
      const sent = Promise.all(messages.map((m) => (async () => (await b).send(m))()));
      for (const m of messages) assert.deepEqual(Buffer.from(await within(20_000, a.receive(), "a message")), Buffer.from(m));
      await sent;
      const inClear = seen.some((payload) => payload.includes(marker));
      assert.equal(inClear, !encrypted);
      if (encrypted) {
        assert.deepEqual([...new Set(seen.map((payload) => payload[0]))].sort(), [HANDSHAKE, TRANSPORT]);
        assert.ok(seen.filter((p) => p[0] === TRANSPORT).every((p) => (p.length - 1) % SEGMENT >= 16));
        assert.equal(seen.find((p) => p[0] === HANDSHAKE).length, 49);
      }
      await Promise.all([a.close(), (await b).close()]);
    });
  }

  test("a reset mid-transfer: rejoined, handshaken again, resumed byte for byte", async (t) => {
    const proxy = await startProxy(relay);
    t.after(() => proxy.stop());
    const invitation = newInvitation();
    const events = [];
    const options = { reconnect: true, chunkBytes: 256 << 10 }; // 32 chunks: about 2 s of pacing
    const b = join(relay.base, invitation, "b", options);
    const a = await join(proxy.base, invitation, "a", {
      ...options, onEvent: (name, detail) => events.push(name === "connection-ended" ? detail.kind : name),
    });
    const message = patterned(8 << 20, 3);
    const sent = a.send(message);
    const received = (await b).receive();
    for (const by = Date.now() + 10_000; (await b).buffered.receiveBytes < 1 << 20 && Date.now() < by;) {
      await sleep(10); // mid-transfer
    }
    proxy.reset();
    assert.ok(Buffer.from(await within(30_000, received, "the whole message")).equals(Buffer.from(message)));
    await sent;
    assert.deepEqual(events, ["peer-ready", "network", "rejoined", "peer-ready"]);
    await (await b).send("after");
    assert.equal(Buffer.from(await a.receive()).toString(), "after");
    await Promise.all([a.close(), (await b).close()]);
  });

  test("invitations: text and link forms join; raw and malformed ones are refused", async () => {
    const invitation = newInvitation();
    const link = withInvitation("https://app.example/join?x=1#old", invitation);
    assert.deepEqual(invitationFromUrl(link), invitation);
    await assert.rejects(join(relay.base, invitation, "a", { raw: true }), TypeError);
    await assert.rejects(join(relay.base, "no.invitation", "a"), InvitationRefused);
  });
});

// The attacked side is "a", behind the watching proxy; "b" sends it messages.
// `attack(message, nth transport message, context)` returns what the proxy
// writes instead (undefined: the message itself).
describe("attacks on the path end the pair, typed, delivering nothing of them", () => {
  const flip = (payload, at) => { const out = Buffer.from(payload); out[at] ^= 0x10; return out; };
  const binary = (payload) => [{ opcode: 2, payload }];
  const rows = [
    { name: "a bit flipped", attack: (m, n) => n === 3 && binary(flip(m.payload, m.payload.length >> 1)) },
    { name: "a message replayed", attack: (m, n) => n === 3 && [m, m] },
    {
      name: "two messages reordered",
      attack: (m, n, c) => {
        if (n === 3) { c.held = m; return []; }
        return n === 4 && [m, c.held];
      },
    },
    { name: "a message dropped", attack: (m, n) => n === 3 && [] },
    {
      name: "its own message reflected back",
      attack: (m, n, c) => n === 3 && [c.pair.sent.filter((s) => s.opcode === 2 && s.payload[0] === TRANSPORT).at(-1), m],
    },
    {
      name: "a message spliced in from an earlier session of the room",
      earlier: true,
      attack: (m, n, c) => n === 3 && binary(c.earlier[2]),
    },
    {
      name: "a message truncated after its first segment",
      attack: (m) => m.payload.length > 1 + SEGMENT && binary(m.payload.subarray(0, 1 + SEGMENT)),
    },
    { name: "a last segment shorter than a tag", attack: (m) => m.payload.length > 1 + SEGMENT && binary(m.payload.subarray(0, 1 + SEGMENT + 7)) },
    { name: "an unknown type byte", attack: (m, n) => n === 3 && binary(Buffer.concat([Buffer.of(3), m.payload.subarray(1)])) },
    { name: "a second handshake message", attack: (m, n) => n === 3 && binary(Buffer.concat([Buffer.of(HANDSHAKE), randomBytes(48)])) },
  ];
  for (const row of rows) {
    test(row.name, async (t) => {
      const proxy = await startProxy(relay);
      t.after(() => proxy.stop());
      const invitation = newInvitation();
      const context = { earlier: [], transports: 0, recording: row.earlier === true };
      proxy.watch = (message, pair) => {
        if (message.opcode !== 2 || message.payload[0] !== TRANSPORT) return undefined;
        if (context.recording) { context.earlier.push(message.payload); return undefined; }
        context.pair = pair;
        return row.attack(message, ++context.transports, context) || undefined;
      };
      if (row.earlier) {
        const b = join(relay.base, invitation, "b", FAST);
        const a = await join(proxy.base, invitation, "a", FAST);
        for (const word of ["one", "two", "three"]) await (await b).sendText(word);
        for (let i = 0; i < 3; ++i) await a.receive();
        await Promise.all([a.close(), (await b).close()]);
        context.recording = false;
      }
      const b = join(relay.base, invitation, "b", { ...FAST, reconnect: true });
      const a = await join(proxy.base, invitation, "a", { ...FAST, reconnect: true });
      const messages = ["one", patterned(100_000, 1), "three", patterned(70_000, 2), "five"].map(
        (m) => (typeof m === "string" ? Buffer.from(m) : m));
      for (const m of messages) (await b).send(m).catch(() => {});
      const { delivered, ending } = await within(15_000, drain(a), "a's ending");
      assert.equal(ending.kind, "tampered");
      assert.equal((await a.ended).kind, "tampered");
      assert.ok(delivered.length < messages.length, "the attack went unnoticed");
      delivered.forEach((m, i) => assert.ok(Buffer.from(m).equals(Buffer.from(messages[i])), `message ${i}`));
      await (await b).close(100);
    });
  }
});

describe("a stranger in the free slot ends the pair as stranger", () => {
  const rows = [
    {
      name: "a raw client answering with a made-up handshake",
      honest: "a",
      async stranger(id) {
        const raw = await connect(`${relay.base}/v1/channel/${id}/b`);
        assert.equal(await raw.next(), "peer-ready");
        assert.equal((await raw.next())[0], HANDSHAKE);
        raw.socket.send(Buffer.concat([Buffer.of(HANDSHAKE), randomBytes(48)]));
        return { close: () => raw.socket.terminate() };
      },
    },
    {
      name: "a library client with another key",
      honest: "b",
      stranger: (id) => join(relay.base, { room: id, key: newInvitation().key }, "a", FAST),
    },
    {
      name: "a library client without encryption",
      honest: "a",
      stranger: (id) => join(relay.base, id, "b", FAST),
    },
  ];
  for (const row of rows) {
    test(row.name, async () => {
      const invitation = newInvitation();
      const honest = join(relay.base, invitation, row.honest, { ...FAST, reconnect: true });
      honest.catch(() => {});
      await sleep(100); // the honest side first: the stranger joins the free slot
      const stranger = await row.stranger(invitation.room);
      const peer = await honest;
      const { delivered, ending } = await within(10_000, drain(peer), "the honest side's ending");
      assert.equal(ending.kind, "stranger");
      assert.deepEqual(delivered, []);
      await stranger.close(100);
    });
  }
});

// A raw client in slot "b" plays the responder's side by hand with the Noise core.
describe("the handshake's timing", () => {
  const rows = [
    { name: "a peer that never answers the handshake is a silent peer", answer: false, ending: "peer-gone" },
    { name: "a stale transport message before the handshake's is dropped", answer: true, ending: null },
  ];
  for (const row of rows) {
    test(row.name, async () => {
      const invitation = newInvitation();
      const honest = join(relay.base, invitation, "a", { ...FAST, peerTimeoutMs: 500 });
      await sleep(100);
      const raw = await connect(`${relay.base}/v1/channel/${invitation.room}/b`);
      const peer = await honest;
      assert.equal(await raw.next(), "peer-ready");
      const first = await raw.next();
      assert.equal(first[0], HANDSHAKE);
      if (row.answer) {
        raw.socket.send(Buffer.concat([Buffer.of(TRANSPORT), randomBytes(80)]));
        const responder = startHandshake({
          role: "responder", prologue: e2ePrologue("channel", invitation.room), psk: invitation.key,
        });
        responder.readMessage(first.subarray(1));
        raw.socket.send(Buffer.concat([Buffer.of(HANDSHAKE), responder.writeMessage()]));
        const { receive } = responder.transport();
        const resume = await raw.next(); // a's resume frame, sealed
        assert.equal(resume[0], TRANSPORT);
        assert.equal(receive.decryptWithAd(Uint8Array.of(1), resume.subarray(1))[0], 4);
        assert.equal(peer.final, null);
      } else {
        assert.equal((await within(5_000, peer.ended, "the silent peer's ending")).kind, row.ending);
      }
      raw.socket.terminate();
      await peer.close(100);
    });
  }
});

// The segments of a transport message, byte for byte as the C++ library
// writes and reads them: pieces of 65,519 bytes, the last shorter or whole,
// never an empty segment after a whole piece.
test("sealed sizes at the segment boundaries are the other library's", async () => {
  const { SecureChannel, sealedBytes } = await import("../src/secure_channel.js");
  const invitation = { room: "R".repeat(43), key: new Uint8Array(32).fill(7) };
  const a = new SecureChannel({ invitation, endpoint: "channel", slot: "a" });
  const b = new SecureChannel({ invitation, endpoint: "channel", slot: "b" });
  a.pair();
  b.pair();
  assert.equal(b.open(a.takeHandshake()), null);
  assert.equal(a.open(b.takeHandshake()), null);
  const cases = [
    [1, 1 + 1 + 16],
    [65_518, 1 + 65_534],
    [65_519, 1 + 65_535],
    [65_520, 1 + 65_520 + 2 * 16],
    [2 * 65_519, 1 + 2 * 65_535],
    [2 * 65_519 + 1, 1 + 2 * 65_519 + 1 + 3 * 16],
  ];
  for (const [frameBytes, sealed] of cases) {
    const frame = randomBytes(frameBytes);
    const message = a.seal(frame);
    assert.equal(message.length, sealed, `frame of ${frameBytes}`);
    assert.equal(1 + sealedBytes(frameBytes), sealed);
    assert.equal(Buffer.compare(b.open(message), frame), 0);
  }
});
