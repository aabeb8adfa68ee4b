// The library against the real executable: what it absorbs of the relay's
// rules (pacing, the queue, sending alone, pairing, endings, resume, triggers).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import {
  LIMITS, Peer, RelayEnded, classify, invitationText, join, newInvitation, newRoomId, respond, tokenMatches,
} from "../index.js";
import { connect, room, sleep, startRelay, trigger } from "./relay.js";

let relay;
before(async () => { relay = await startRelay(); });
after(() => relay.stop());

function pattern(size, seed) {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i += 4096) bytes[i] = (i / 4096 + seed) & 0xff;
  bytes[size - 1] = seed;
  return bytes;
}

const pair = (id, options = {}) =>
  Promise.all([join(relay.base, id, "a", options), join(relay.base, id, "b", options)]);

describe("pairing", () => {
  test("join resolves at peer-ready, also when it comes with the 101", async () => {
    const id = newRoomId();
    assert.match(id, /^[A-Za-z0-9_-]{43}$/);
    const a = join(relay.base, id, "a");
    await sleep(100);
    const b = await join(relay.base, id, "b"); // peer-ready in the same read as the 101
    await a;
    await Promise.all([(await a).close(), b.close()]);
  });

  test("slot auto takes a, then b; a full room is refused with 409", async () => {
    const id = room("auto");
    // The second join starts once the first holds its slot (its 101 came).
    const peer = new Peer(relay.base, id, "auto");
    const first = peer.start();
    while (!peer.conn && !peer.final) await sleep(20);
    const second = await join(relay.base, id, "auto");
    assert.deepEqual([(await first).slot, second.slot], ["a", "b"]);
    const third = await join(relay.base, id, "auto").catch((error) => error);
    assert.ok(third instanceof RelayEnded);
    assert.deepEqual([third.ending.kind, third.ending.status], ["refused", 409]);
    await Promise.all([(await first).close(), second.close()]);
  });

  test("refusals carry their status: 400 for a bad room, 503 for a full relay", async () => {
    const bad = await join(relay.base, "short", "a").catch((error) => error.ending);
    assert.deepEqual([bad.kind, bad.status], ["refused", 400]);
    const own = await startRelay();
    const held = await Promise.all([0, 1, 2, 3].map((i) =>
      connect(`${own.base}/v1/channel/${room(`full${i}`)}/a`)));
    const full = await join(own.base, room("full"), "a").catch((error) => error.ending);
    assert.deepEqual([full.kind, full.status], ["refused", 503]);
    held.forEach((client) => client.socket.terminate());
    own.stop();
  });
});

describe("sending", () => {
  test("60 messages sent at once arrive in order: paced under 16 a second", async () => {
    const [a, b] = await pair(room("pace"));
    const sent = Array.from({ length: 60 }, (_, i) => a.send(new Uint8Array([i, 1, 2])));
    for (let i = 0; i < 60; ++i) assert.equal((await b.receive())[0], i);
    await Promise.all(sent);
    await Promise.all([a.close(), b.close()]);
  });

  test("a receiver that stops reading does not end the sender: at most the queue's worth in flight", async () => {
    const [a, b] = await pair(room("window"), { peerTimeoutMs: 30_000 });
    b.conn.raw.socket.pause();
    const sent = Array.from({ length: 20 }, (_, i) => a.send(pattern(1 << 20, i)));
    await sleep(2_500);
    b.conn.raw.socket.resume();
    for (let i = 0; i < 20; ++i) assert.equal(Buffer.compare(await b.receive(), pattern(1 << 20, i)), 0);
    await Promise.all(sent);
    await Promise.all([a.close(), b.close()]);
  });

  test("a 40 MiB message is cut into chunks and arrives whole", async () => {
    const [a, b] = await pair(room("big"));
    const data = pattern(40 << 20, 9);
    const [, got] = await Promise.all([a.send(data), b.receive()]);
    assert.equal(Buffer.compare(Buffer.from(got), Buffer.from(data)), 0);
    await Promise.all([a.close(), b.close()]);
  });

  test("raw mode passes payloads unchanged to a plain client", async () => {
    const id = room("raw");
    const plain = await connect(`${relay.base}/v1/rpc/${id}/b`);
    const lib = await join(relay.base, id, "a", { endpoint: "rpc", raw: true });
    assert.equal(await plain.next(), "peer-ready");
    await lib.send("hello");
    assert.equal((await plain.next()).toString(), "hello");
    plain.socket.send(Buffer.from([1, 2, 3]));
    assert.deepEqual([...await lib.receive()], [1, 2, 3]);
    plain.socket.terminate();
    await lib.close();
  });
});

describe("endings and resume", () => {
  test("a transfer resumes where it stopped after its connection is lost", async () => {
    const events = [];
    const [a, b] = await pair(room("resume"), {
      reconnect: true, chunkBytes: 1 << 20, onEvent: (name) => events.push(name),
    });
    const messages = [0, 1, 2].map((i) => pattern(6 << 20, i));
    const sent = messages.map((m) => a.send(m));
    const received = (async () => {
      const got = [];
      for (let i = 0; i < 3; ++i) got.push(await b.receive());
      return got;
    })();
    await sleep(300);
    a.conn.raw.socket.terminate(); // the network goes away mid-transfer
    const got = await received;
    for (let i = 0; i < 3; ++i) assert.equal(Buffer.compare(got[i], messages[i]), 0, `message ${i}`);
    await Promise.all(sent);
    assert.ok(events.includes("rejoined"), events.join(","));
    await Promise.all([a.close(), b.close()]);
  });

  test("a peer whose heartbeat stops is reported gone", async () => {
    const id = room("silent");
    const silent = await connect(`${relay.base}/v1/channel/${id}/a`); // pairs, then says nothing
    const peer = await join(relay.base, id, "b", { heartbeatMs: 300, peerTimeoutMs: 1_500 });
    const ending = await peer.ended;
    assert.equal(ending.kind, "peer-gone");
    await assert.rejects(peer.receive(), RelayEnded);
    silent.socket.terminate();
  });

  test("endings are told apart by what the client knows", () => {
    const limits = LIMITS.channel;
    const base = { limits, openedAt: 0, lastActivity: 0, recentFrames: 1, lastBinaryAt: null, code: 1006, framed: true };
    const rows = [
      [{ endedAt: 600_000, lastActivity: 599_000 }, "lifetime"],
      [{ endedAt: 61_000 }, "idle"],
      [{ endedAt: 5_000, lastActivity: 5_000, recentFrames: 17 }, "rate"],
      [{ endedAt: 5_000, lastActivity: 5_000, lastBinaryAt: 4_900 }, "peer-gone"],
      [{ endedAt: 5_000, lastActivity: 5_000, lastBinaryAt: 4_900, framed: false }, "undeliverable"],
      [{ endedAt: 5_000, lastActivity: 5_000, lastBinaryAt: 4_900, limits: LIMITS.rpc }, "network"],
      [{ endedAt: 5_000, lastActivity: 5_000, lastBinaryAt: 4_900, reset: true }, "network"],
      [{ endedAt: 5_000, lastActivity: 5_000 }, "network"],
    ];
    for (const [facts, kind] of rows) assert.equal(classify({ ...base, ...facts }).kind, kind, JSON.stringify(facts));
  });
});

describe("trigger responder", () => {
  test("checks the token, answers, maps failures, rejoins after a lost connection", async () => {
    const id = room("resp");
    const events = [];
    const responder = await respond(relay.base, id, {
      checkToken: (token) => tokenMatches("secret", token),
      handle: async (request) => {
        if (request.id === "locked") return { ok: false, error: { code: "LOCKED", message: "busy" } };
        if (request.id === "throw") throw new Error("boom");
        return { ok: true, hook: request.id, vault: request.vault };
      },
      onEvent: (name) => events.push(name),
    });
    const rows = [
      [{ body: '{"hook":"h"}' }, 200, '{"hook":"h","ok":true,"vault":"v"}'],
      [{ body: '{"id":"h2"}' }, 200, '{"hook":"h2","ok":true,"vault":"v"}'],
      [{ token: "wrong" }, 401, '{"error":{"code":"UNAUTHORIZED","message":"the token does not match"},"ok":false}'],
      [{ body: '{"hook":"locked"}' }, 423],
      [{ body: '{"hook":"throw"}' }, 400],
    ];
    for (const [opts, status, body] of rows) {
      const got = await trigger(relay, id, opts);
      assert.equal(got.status, status, JSON.stringify(opts));
      if (body) assert.equal(got.body, body);
    }
    responder.raw.socket.terminate();
    await sleep(500);
    assert.ok(events.includes("rejoined"), events.join(","));
    assert.equal((await trigger(relay, id)).status, 200);
    await responder.close();
  });

  test("tokenMatches", () => {
    assert.ok(tokenMatches("secret", "secret"));
    for (const other of ["secreT", "secret ", "", "s"]) assert.ok(!tokenMatches("secret", other), other);
    assert.ok(!tokenMatches("", ""));
  });
});

// The C++ library speaks the same framing: its example program sends a file
// to this library (CLIENT_SEND_FILE: vostrel-relay-send-file; left out without it).
test("a C++ peer sends a file to a JavaScript one", { skip: !process.env.CLIENT_SEND_FILE }, async () => {
  const work = await mkdtemp(path.join(os.tmpdir(), "relay-interop-"));
  try {
    const data = pattern(20 << 20, 5);
    const file = path.join(work, "in.bin");
    await writeFile(file, data);
    const id = room("interop");
    const sender = spawn(process.env.CLIENT_SEND_FILE,
      [relay.http, id, "send", file], { stdio: ["ignore", "pipe", "inherit"] });
    const exited = new Promise((resolve) => sender.on("exit", (code) => resolve(code)));
    await sleep(300);
    const peer = await join(relay.base, id, "b");
    assert.equal(Buffer.compare(await peer.receive(), data), 0);
    assert.equal(await exited, 0);
    await peer.close();
  } finally {
    await rm(work, { recursive: true, force: true });
  }
});

// Encrypted, both ways: the C++ example with --invitation (slot "a", the
// handshake's initiator, as it joins first) and this library with the same
// invitation's text; files over a segment and over a chunk.
for (const cppSends of [true, false]) {
  test(`encrypted: a ${cppSends ? "C++ peer sends to a JavaScript one" : "JavaScript peer sends to a C++ one"}`,
    { skip: !process.env.CLIENT_SEND_FILE }, async () => {
      const work = await mkdtemp(path.join(os.tmpdir(), "relay-interop-e2e-"));
      try {
        const data = pattern(20 << 20, cppSends ? 6 : 7);
        const file = path.join(work, "file.bin");
        if (cppSends) await writeFile(file, data);
        const invitation = newInvitation();
        const text = invitationText(invitation);
        const cpp = spawn(process.env.CLIENT_SEND_FILE,
          ["--invitation", text, relay.http, "-", cppSends ? "send" : "receive", file],
          { stdio: ["ignore", "pipe", "inherit"] });
        const exited = new Promise((resolve) => cpp.on("exit", (code) => resolve(code)));
        await sleep(300);
        const peer = await join(relay.base, text, "b");
        assert.ok(peer.encrypted);
        if (cppSends) {
          assert.equal(Buffer.compare(await peer.receive(), data), 0);
        } else {
          await peer.send(data);
        }
        assert.equal(await exited, 0);
        await peer.close();
        if (!cppSends) assert.equal(Buffer.compare(await readFile(file), data), 0);
      } finally {
        await rm(work, { recursive: true, force: true });
      }
    });
}
