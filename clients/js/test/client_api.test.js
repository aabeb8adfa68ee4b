// What an application builds on: bounded memory whatever it does, cancellation
// ({ signal, timeoutMs }), the typed events, endings of `for await`, a changed
// peer, and the text helpers; against the real executable.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { RelayEnded, join, respond, tokenMatches } from "../index.js";
import { room, sleep, startRelay, trigger } from "./relay.js";

let relay;
before(async () => { relay = await startRelay(); });
after(() => relay.stop());

const MiB = 1 << 20;
const WINDOW = 6; // data frames a sender has unacknowledged at most (limits.js)

function pattern(size, seed) {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i += 4096) bytes[i] = (i / 4096 + seed) & 0xff;
  bytes[size - 1] = seed;
  return bytes;
}

// Polls `condition` until it holds; fails (rather than hangs) after `ms`.
async function until(condition, what, ms = 20_000) {
  for (const end = Date.now() + ms; !await condition();) {
    if (Date.now() > end) assert.fail(`never: ${what}`);
    await sleep(20);
  }
}

const pair = (id, options = {}, optionsB = options) =>
  Promise.all([join(relay.base, id, "a", options), join(relay.base, id, "b", optionsB)]);

const settled = (promise) => promise.then(() => "resolved", (error) => error);

describe("bounded memory", () => {
  test("80 sends of one reused 4 MiB buffer to a receiver that does not read", async () => {
    const [a, b] = await pair(room("bounded"), { peerTimeoutMs: 60_000 });
    const buffer = pattern(4 * MiB, 3);
    let resolved = 0;
    const sent = Array.from({ length: 80 }, () => a.send(buffer).then(() => { resolved += 1; }));
    // The receiver holds frames unacknowledged, and the sender's window is full.
    await until(() => b.conn.recvSeq > b.conn.ackSeq && a.conn.sendSeq - 1 - a.conn.peerAck >= WINDOW,
      "the receiver holds back and the sender stops");
    assert.ok(a.buffered.waitingSends > 0 && resolved < 80, `${resolved} sends resolved`);
    assert.ok(b.buffered.receiveBytes <= 32 * MiB + WINDOW * 4 * MiB, JSON.stringify(b.buffered));
    for (let i = 0; i < 80; ++i) {
      assert.equal(Buffer.compare(await b.receive(), buffer), 0, `message ${i}`);
    }
    await Promise.all(sent);
    const [send, receive] = [a.buffered.peaks, b.buffered.peaks];
    assert.ok(send.sendBytes <= 64 * MiB + 4 * MiB && send.sendMessages <= 64, JSON.stringify(send));
    assert.ok(receive.receiveBytes <= 32 * MiB + WINDOW * 4 * MiB, JSON.stringify(receive));
    await Promise.all([a.close(), b.close()]);
  });

  test("the send bounds: by messages, by bytes, and one larger message alone", async () => {
    const cases = [
      // [options, sizes, most taken at once]
      [{ sendBufferMessages: 2 }, [10, 10, 10, 10, 10], 2],
      [{ sendBufferBytes: 3000 }, [1000, 1000, 1000, 1000, 1000], 3],
      [{ sendBufferBytes: 1000 }, [5000, 5000, 10], 1],
    ];
    for (const [options, sizes, most] of cases) {
      const [a, b] = await pair(room("sendbound"), options);
      const messages = sizes.map((size, i) => pattern(size, i));
      const sent = messages.map((m) => a.send(m));
      assert.equal(a.buffered.sendMessages, most, JSON.stringify(options));
      for (const m of messages) assert.equal(Buffer.compare(await b.receive(), m), 0);
      await Promise.all(sent);
      assert.equal(a.buffered.peaks.sendMessages, most, JSON.stringify(options));
      await Promise.all([a.close(), b.close()]);
    }
  });

  test("a message larger than the receive bound is taken, one at a time", async () => {
    const [a, b] = await pair(room("bigger"), {
      // The silence limit is short, but not so short that a busy machine
      // (the suite's files run side by side) starves the event loop for it.
      receiveBufferBytes: MiB, chunkBytes: 256 * 1024, heartbeatMs: 100, peerTimeoutMs: 1_500,
    });
    const messages = [0, 1, 2].map((i) => pattern(3 * MiB, i));
    const sent = messages.map((m) => a.send(m));
    await settled(sent[0]);
    await until(() => b.conn.recvSeq > b.conn.ackSeq, "the second message is held back");
    // Held back longer than the silence limit: heartbeats and their
    // acknowledgements still flow, so neither side takes the other for gone.
    await sleep(3_500);
    assert.deepEqual([a.final, b.final], [null, null]);
    for (const m of messages) assert.equal(Buffer.compare(await b.receive(), m), 0);
    await Promise.all(sent);
    assert.ok(b.buffered.peaks.receiveBytes <= 3 * MiB + WINDOW * 256 * 1024, JSON.stringify(b.buffered));
    await Promise.all([a.close(), b.close()]);
  });

  test("raw mode pauses the socket over the bound", async () => {
    const [a, b] = await pair(room("rawbound"), { raw: true }, { raw: true, receiveBufferBytes: 2 * MiB });
    const messages = [0, 1, 2, 3].map((i) => pattern(MiB, i));
    await Promise.all(messages.map((m) => a.send(m)));
    await until(() => b.conn.raw.socket.isPaused, "the socket is paused");
    for (const m of messages) assert.equal(Buffer.compare(await b.receive(), m), 0);
    assert.equal(b.conn.raw.socket.isPaused, false);
    await Promise.all([a.close(), b.close()]);
  });
});

describe("cancellation", () => {
  test("receive: a timeout or an abort loses no message", async () => {
    const [a, b] = await pair(room("recvcancel"));
    const timedOut = await settled(b.receive({ timeoutMs: 50 }));
    assert.equal(timedOut.name, "TimeoutError");
    const controller = new AbortController();
    const aborted = b.receive({ signal: controller.signal });
    controller.abort();
    assert.equal((await settled(aborted)).name, "AbortError");
    await a.sendText("still here");
    assert.equal(await b.receiveText({ timeoutMs: 10_000 }), "still here");
    await Promise.all([a.close(), b.close()]);
  });

  test("send: withdrawn before it starts, completed once it has", async () => {
    const [a, b] = await pair(room("sendcancel"), { sendBufferMessages: 1, chunkBytes: 256 * 1024 });
    const first = a.send(pattern(10, 1));
    const controller = new AbortController();
    const withdrawn = settled(a.send(pattern(10, 2), { signal: controller.signal }));
    controller.abort();
    const big = pattern(4 * MiB, 3);
    const going = new AbortController();
    const started = settled(a.send(big, { signal: going.signal }));
    await until(() => a.outgoing[0]?.data === big && a.outgoing[0].number !== undefined, "the big one starts");
    going.abort();
    assert.equal((await withdrawn).name, "AbortError");
    assert.equal(await settled(first), "resolved");
    assert.deepEqual([...await b.receive()], [...pattern(10, 1)]);
    assert.equal(Buffer.compare(await b.receive(), big), 0);
    assert.equal(await started, "resolved");
    await Promise.all([a.close(), b.close()]);
  });

  test("join: a timeout ends its connection and frees the slot", async () => {
    const id = room("joincancel");
    for (const options of [{ timeoutMs: 200 }, { signal: AbortSignal.abort() }]) {
      const error = await settled(join(relay.base, id, "a", options));
      assert.ok(["TimeoutError", "AbortError"].includes(error.name), String(error));
    }
    // The slot is free again once the relay has seen the connection end.
    const joinB = join(relay.base, id, "b");
    let a;
    await until(async () => {
      a = await join(relay.base, id, "a", { timeoutMs: 5_000 }).catch(() => null);
      return a !== null;
    }, "slot a is free");
    const b = await joinB;
    await Promise.all([a.close(), b.close()]);
  });

  test("respond: the handler's signal fires when its answer is no longer wanted", async () => {
    const id = room("respcancel");
    const seen = [];
    const responder = await respond(relay.base, id, {
      timeoutMs: 5_000,
      answerWithinMs: 300,
      checkToken: (token) => tokenMatches("secret", token),
      handle: async (request, { signal, deadline }) => {
        seen.push(deadline > Date.now());
        await new Promise((resolve) => signal.addEventListener("abort", resolve));
        seen.push(signal.reason.name);
        return { ok: true };
      },
    });
    trigger(relay, id).catch(() => {}); // answered 503 by the relay later: not waited for
    await until(() => seen.length === 2, "the handler's signal fires");
    assert.deepEqual(seen, [true, "TimeoutError"]);
    await responder.close();
  });
});

describe("events and endings", () => {
  test("typed events, and for await: a close ends the loop, a lost peer throws", async () => {
    const id = room("events");
    const seen = [];
    const a = new (await import("../index.js")).Peer(relay.base, id, "a", { peerTimeoutMs: 1_000, heartbeatMs: 200 });
    for (const name of ["peer-ready", "peer-gone", "connection-ended", "ended"]) {
      a.addEventListener(name, (event) => seen.push([name, event.detail.resumed ?? event.detail.kind ?? "silent"]));
    }
    const [, b] = await Promise.all([a.start(), join(relay.base, id, "b")]);
    const loopB = (async () => { for await (const m of b) seen.push(["b got", m.length]); return "ended"; })();
    await a.send(new Uint8Array(3));
    a.conn.raw.socket.pause(); // a sees nothing more from b: b is silent to it
    const thrown = await (async () => {
      try { for await (const m of a) seen.push(["a got", m.length]); } catch (error) { return error; }
      return null;
    })();
    assert.ok(thrown instanceof RelayEnded && thrown.ending.kind === "peer-gone", String(thrown));
    await b.close();
    assert.equal(await loopB, "ended");
    assert.deepEqual(seen, [
      ["peer-ready", false], ["b got", 3], ["peer-gone", "silent"],
      ["connection-ended", "peer-gone"], ["ended", "peer-gone"],
    ]);
  });

  test("a different client in the peer's slot: peer-changed, the unacknowledged sends fail", async () => {
    const id = room("changed");
    const events = [];
    const [a, b] = await pair(id, { reconnect: true }, {});
    a.addEventListener("peer-changed", (event) => events.push(event.detail));
    b.conn.raw.socket.pause(); // b's library never acknowledges these
    const unacknowledged = [1, 2, 3].map((i) => a.send(pattern(1000, i)));
    await until(() => a.conn.sendSeq > 3, "a writes them");
    b.conn.raw.socket.terminate();
    const newcomer = await join(relay.base, id, "b");
    const failed = await Promise.all(unacknowledged.map(settled));
    assert.deepEqual(failed.map((error) => error.ending?.kind), ["peer-changed", "peer-changed", "peer-changed"]);
    assert.deepEqual(events, [{ slot: "a", rejected: 3 }]);
    await a.sendText("for the newcomer");
    assert.equal(await newcomer.receiveText(), "for the newcomer");
    await Promise.all([a.close(), newcomer.close()]);
  });
});
