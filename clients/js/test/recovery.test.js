// How the library recovers from the faults of a fleet's life, against the real
// executable behind a proxy that fails as networks and fronts do (proxy.js):
// gateway answers, resets, a peer on another instance, half-open connections.
// The half-open cases take the relay's own 60 s idle limit to show.
import assert from "node:assert/strict";
import http from "node:http";
import { after, before, describe, test } from "node:test";
import { WebSocketServer } from "ws";
import { RelayEnded, join, respond, tokenMatches } from "../index.js";
import * as framing from "../src/framing.js";
import { connect, room, sleep, startRelay, trigger } from "./relay.js";
import { startProxy } from "./proxy.js";

let relay;
before(async () => { relay = await startRelay(); });
after(() => relay.stop());

const text = (bytes) => Buffer.from(bytes).toString();

// Resolves with the promise's value, or rejects after `ms` saying what was awaited.
function within(ms, promise, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing after ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

async function until(condition, ms, what) {
  const deadline = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`${what}: not within ${ms} ms`);
    await sleep(20);
  }
}

describe("gateway answers and a full relay are waited out, with reconnect", () => {
  const rows = [
    { status: 502, when: "first join" },
    { status: 503, when: "first join" },
    { status: 504, when: "first join" },
    { status: 502, when: "rejoin" },
    { status: 503, when: "rejoin" },
    { status: 504, when: "rejoin" },
  ];
  for (const { status, when } of rows) {
    test(`${status} on the ${when}`, async (t) => {
      const proxy = await startProxy(relay);
      t.after(() => proxy.stop());
      const id = room(`gw${status}`);
      const options = { endpoint: "rpc", reconnect: true };
      const b = join(relay.base, id, "b", options);
      if (when === "first join") proxy.refuse(status, 3);
      const a = await join(proxy.base, id, "a", options);
      await a.send("first");
      assert.equal(text(await (await b).receive()), "first");
      if (when === "rejoin") {
        proxy.refuse(status, 3);
        proxy.reset();
      }
      await a.send("second");
      assert.equal(text(await (await b).receive()), "second");
      assert.equal(proxy.handshakes, when === "first join" ? 4 : 5);
      await Promise.all([a.close(), (await b).close()]);
    });
  }
});

test("after a rejoin, a client left alone rejoins until it finds its peer", async (t) => {
  const other = await startRelay(); // the instance the peer went to
  const [toA, toB] = [await startProxy(relay), await startProxy(relay)];
  t.after(() => [toA, toB, other].forEach((x) => x.stop()));
  const id = room("moved");
  const events = { a: [], b: [] };
  const options = (side) => ({
    endpoint: "rpc", reconnect: true, pairWithinMs: 1_000, onEvent: (name) => events[side].push(name),
  });
  const b = join(toB.base, id, "b", options("b"));
  const a = await join(toA.base, id, "a", options("a"));
  await b;
  toB.route(other);
  toB.reset();
  await until(() => events.b.includes("rejoined"), 5_000, "b rejoined");
  toA.reset(); // a rejoins on the first instance, alone
  await until(() => events.a.includes("rejoined"), 5_000, "a rejoined");
  toA.route(other);
  const sent = a.send("found");
  assert.equal(text(await within(10_000, (await b).receive(), "the message on the other instance")), "found");
  await sent;
  await Promise.all([a.close(), (await b).close()]);
});

// A stand-in relay that writes a script to the client in slot "b": what the
// relay may write when the client in slot "a" keeps sending while slot "b"
// changes hands (a message queued for the slot from its claim on, before the
// "peer-ready" of the new pairing; or sent before slot "a" saw it).
describe("binary messages around peer-ready", () => {
  const A = Uint8Array.from("A-SESSION", (c) => c.charCodeAt(0)).subarray(0, 8);
  const NONE = new Uint8Array(8);
  const data = (seq, message, payload) => framing.encodeData(seq, 3, message, 0, true, Buffer.from(payload));
  const resume = framing.encodeResume(1, 0, A, NONE, 0, 0);
  const rows = [
    {
      name: "a frame for the slot's previous occupant comes before peer-ready",
      script: [data(7, 2, "two"), "peer-ready", resume, data(2, 2, "two"), data(3, 3, "three")],
      expect: ["two", "three"],
    },
    {
      name: "frames the peer sent before it saw peer-ready come before its resume",
      script: ["peer-ready", framing.encodeControl(framing.HEARTBEAT, 9, 3), data(10, 2, "two"),
        resume, data(2, 2, "two"), data(3, 3, "three")],
      expect: ["two", "three"],
    },
    {
      name: "raw mode: a message before peer-ready is delivered first",
      raw: true,
      script: [Buffer.from("early"), "peer-ready", Buffer.from("late")],
      expect: ["early", "late"],
    },
  ];
  let server;
  let base;
  let script;
  before(async () => {
    const wss = new WebSocketServer({ noServer: true });
    server = http.createServer();
    server.on("upgrade", (request, socket, head) => wss.handleUpgrade(request, socket, head, (ws) => {
      for (const item of script) ws.send(item, { binary: typeof item !== "string" });
    }));
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    base = `ws://127.0.0.1:${server.address().port}`;
  });
  after(() => server.close());

  for (const row of rows) {
    test(row.name, async () => {
      script = row.script;
      const peer = await join(base, room("early"), "b", { raw: row.raw });
      for (const expected of row.expect) {
        assert.equal(text(await within(5_000, peer.receive(), expected)), expected);
      }
      assert.equal(peer.final, null);
      peer.conn.raw.terminate();
    });
  }
});

describe("endings that are the network's", () => {
  test("a reset during a send is a network ending, and the transfer goes on", async (t) => {
    const proxy = await startProxy(relay);
    t.after(() => proxy.stop());
    const id = room("reset");
    const reasons = [];
    const options = { reconnect: true, chunkBytes: 1 << 20 };
    const b = join(relay.base, id, "b", options);
    const a = await join(proxy.base, id, "a", {
      ...options, onEvent: (name, detail) => name === "connection-ended" && reasons.push(detail.kind),
    });
    const message = new Uint8Array(24 << 20).fill(7);
    const sent = a.send(message);
    const received = (await b).receive();
    await sleep(300);
    proxy.reset();
    assert.equal((await within(30_000, received, "the whole message")).length, message.length);
    await sent;
    assert.deepEqual(reasons, ["network"]);
    await Promise.all([a.close(), (await b).close()]);
  });

  test("a responder behind a dead path rejoins, and triggers reach it again", async (t) => {
    const proxy = await startProxy(relay);
    t.after(() => proxy.stop());
    const id = room("deadresp");
    const events = [];
    const responder = await respond(proxy.base, id, {
      checkToken: (token) => tokenMatches("secret", token),
      handle: async () => ({ ok: true }),
      keepaliveMs: 300,
      onEvent: (name) => events.push(name),
    });
    t.after(() => responder.close());
    assert.equal((await trigger(relay, id)).status, 200);
    proxy.blackhole();
    await until(() => events.includes("connection-ended"), 5_000, "the dead path noticed");
    // The relay still holds the dead connection's slot (409) until it ends it.
    proxy.endBlackholed();
    await until(() => events.includes("rejoined"), 10_000, "rejoined");
    assert.equal((await trigger(relay, id)).status, 200);
  });

  test("join() and respond() fail alike for the same cause", async () => {
    const held = room("held");
    const holder = await connect(`${relay.base}/v1/rpc/${held}/a`);
    const calls = {
      join: (id) => join(relay.base, id, "a", { endpoint: "rpc" }),
      respond: (id) => respond(relay.base, id, { checkToken: () => true, handle: () => ({}) }),
    };
    const causes = [["a held slot", held, 409], ["a malformed room", "short", 400]];
    for (const [cause, id, status] of causes) {
      for (const [name, call] of Object.entries(calls)) {
        const error = await call(id).then(() => null, (e) => e);
        assert.ok(error instanceof RelayEnded, `${name}, ${cause}: ${error}`);
        assert.deepEqual([error.ending.kind, error.ending.status], ["refused", status], `${name}, ${cause}`);
      }
    }
    holder.socket.terminate();
  });
});

test("half-open: a peer whose path is black-holed is back within the idle limit and a bit",
  { timeout: 150_000 }, async (t) => {
    const proxy = await startProxy(relay);
    t.after(() => proxy.stop());
    const id = room("halfopen");
    const options = {
      reconnect: true, heartbeatMs: 300, peerTimeoutMs: 1_500, quietRejoinMs: 62_000, // above 60 s idle
    };
    const staying = join(relay.base, id, "b", options);
    const cut = await join(proxy.base, id, "a", options);
    await (await staying).send("before");
    assert.equal(text(await cut.receive()), "before");
    proxy.blackhole(); // the cut side's connection: nothing passes, nothing is closed
    const sent = (await staying).send("after");
    assert.equal(text(await within(120_000, cut.receive(), "the message after the cut")), "after");
    await sent;
    await Promise.all([cut.close(), (await staying).close()]);
  });
