// The relay's rules as docs/protocol.md states them for client authors,
// checked against the real executable with plain `ws` clients: one test per
// table of the guide.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  connect, endsWithin, handshake, rawClient, request, room, sleep, startRelay, trigger,
} from "./relay.js";

let relay;
before(async () => { relay = await startRelay(); });
after(() => relay.stop());

const url = (endpoint, roomId, slot) => `${relay.base}/v1/${endpoint}/${roomId}/${slot}`;

async function pair(endpoint) {
  const id = room(endpoint);
  const a = await connect(url(endpoint, id, "a"));
  const b = await connect(url(endpoint, id, "b"));
  assert.equal(await a.next(), "peer-ready");
  assert.equal(await b.next(), "peer-ready");
  return { id, a, b };
}

async function closeAll(...clients) {
  for (const client of clients) client.socket.terminate();
  await sleep(50);
}

function burst(client, count, kind) {
  for (let i = 0; i < count; ++i) {
    if (kind === "ping") client.socket.ping();
    else client.socket.send(kind === "text" ? "x" : Buffer.from([i]));
  }
}

// Guide: "Limits of a connection". Each row: what a client does, and whether
// the relay ends that client (close 1006, no Close frame) or lets it be.
describe("limits of a connection", { concurrency: false }, () => {
  const rows = [
    { name: "channel: 16 text frames in a second", endpoint: "channel", lone: true, act: (c) => burst(c, 16, "text"), ends: false },
    { name: "channel: the 17th frame in a second ends the sender", endpoint: "channel", lone: true, act: (c) => burst(c, 17, "text"), ends: true },
    { name: "channel: Pings count toward the burst limit", endpoint: "channel", lone: true, act: (c) => burst(c, 17, "ping"), ends: true },
    { name: "rpc: 64 frames in a second", endpoint: "rpc", lone: true, act: (c) => burst(c, 64, "text"), ends: false },
    { name: "rpc: the 65th frame ends the sender", endpoint: "rpc", lone: true, act: (c) => burst(c, 65, "text"), ends: true },
    { name: "channel: a binary message while alone ends the sender", endpoint: "channel", lone: true, act: (c) => burst(c, 1, "binary"), ends: true },
    { name: "rpc: a binary message while alone is dropped", endpoint: "rpc", lone: true, act: (c) => burst(c, 1, "binary"), ends: false },
    { name: "channel: a full peer queue ends the sender", endpoint: "channel", flood: true, ends: true },
    { name: "rpc: a full peer queue drops the message", endpoint: "rpc", flood: true, ends: false },
    { name: "a 32 MiB message is relayed", endpoint: "channel", size: 32 << 20, ends: false },
    { name: "32 MiB + 1 byte ends the sender, nothing reaches the peer", endpoint: "channel", size: (32 << 20) + 1, ends: true },
  ];
  for (const row of rows) {
    test(row.name, async () => {
      if (row.lone) {
        const client = await connect(url(row.endpoint, room("lone"), "a"));
        row.act(client);
        assert.equal(await endsWithin(client, 700), row.ends ? 1006 : "open");
        await closeAll(client);
        return;
      }
      const { a, b } = await pair(row.endpoint);
      if (row.flood) {
        // b stops reading: the relay's write to b stalls, b's queue (8) fills.
        b.socket.pause();
        const chunk = Buffer.alloc(4 << 20);
        for (let i = 0; i < 14; ++i) a.socket.send(chunk);
        assert.equal(await endsWithin(a, 3_000), row.ends ? 1006 : "open");
        assert.ok(b.isOpen(), "the receiver stays");
      } else {
        a.socket.send(Buffer.alloc(row.size, 1));
        if (row.ends) {
          assert.equal(await endsWithin(a, 5_000), 1006);
          await assert.rejects(b.next(500));
        } else {
          assert.equal((await b.next(10_000)).length, row.size);
        }
      }
      await closeAll(a, b);
    });
  }
});

// Guide: "Refusals". Status and body of each refused handshake.
describe("refusals", () => {
  test("refused handshakes", async () => {
    const rows = [
      { name: "room id of 42 characters", path: (r) => `/v1/channel/${r.slice(1)}/a`, status: 400, body: "" },
      { name: "room id with '+'", path: (r) => `/v1/channel/${r.slice(1)}+/a`, status: 400, body: "" },
      { name: "slot 'c'", path: (r) => `/v1/channel/${r}/c`, status: 400, body: "" },
      { name: "trailing slash", path: (r) => `/v1/channel/${r}/a/`, status: 404 },
      { name: "POST", path: (r) => `/v1/channel/${r}/a`, method: "POST", status: 405 },
      { name: "no handshake headers", path: (r) => `/v1/channel/${r}/a`, headers: {}, status: 400,
        body: "Connection header did not include 'upgrade'" },
      { name: "slot taken", path: (r) => `/v1/channel/${r}/a`, taken: true, status: 409, body: "" },
    ];
    for (const row of rows) {
      const id = room("refuse");
      const holder = row.taken ? await connect(url("channel", id, "a")) : null;
      const answer = await handshake(`${relay.base}${row.path(id)}`, row);
      assert.equal(answer.status, row.status, row.name);
      if (row.body !== undefined) assert.equal(answer.body, row.body, row.name);
      if (holder) await closeAll(holder);
    }
  });

  test("room capacity: the 5th channel room and the 9th rpc room get 503", async () => {
    const own = await startRelay();
    try {
      const held = [];
      const ids = Array.from({ length: 9 }, (_, i) => room(`cap${i}`));
      const id = (i) => ids[i];
      for (let i = 0; i < 4; ++i) held.push(await connect(`${own.base}/v1/channel/${id(i)}/a`));
      assert.equal((await handshake(`${own.base}/v1/channel/${id(4)}/a`)).status, 503);
      // A room already in the table still takes its second client.
      held.push(await connect(`${own.base}/v1/channel/${id(0)}/b`));
      for (let i = 0; i < 8; ++i) held.push(await connect(`${own.base}/v1/rpc/${id(i)}/a`));
      const full = await handshake(`${own.base}/v1/rpc/${id(8)}/a`);
      assert.deepEqual([full.status, full.body], [503, ""]);
      for (const client of held) client.socket.terminate();
    } finally {
      own.stop();
    }
  });
});

// Guide: "Worked exchanges" (the pair and the trigger are those of the tests
// above and below).
test("health", async () => {
  const got = await request(`${relay.http}/health`);
  assert.deepEqual([got.status, got.headers["content-type"], got.body], [200, "text/plain; charset=utf-8", "ok"]);
});

// Guide: "How a connection ends". What the other client sees.
describe("endings", () => {
  test("a peer that leaves is not signalled; a new peer brings peer-ready again", async () => {
    const { id, a, b } = await pair("channel");
    a.socket.close(1000);
    assert.equal(await a.closed, 1000); // the relay echoes a client's own Close
    await assert.rejects(b.next(1_000), /no message/);
    assert.ok(b.isOpen());
    const again = await connect(url("channel", id, "a"));
    assert.equal(await again.next(), "peer-ready");
    assert.equal(await b.next(), "peer-ready");
    await closeAll(again, b);
  });

  test("peer-ready can arrive together with the 101 answer", async () => {
    // The listener of rawClient is attached before the 101 comes in; one
    // attached after "open" has fired may miss it (see the guide).
    const id = room("seg");
    const a = await connect(url("channel", id, "a"));
    const b = rawClient(url("channel", id, "b"));
    await b.opened;
    assert.equal(await b.next(), "peer-ready");
    assert.equal(await a.next(), "peer-ready");
    await closeAll(a, b);
  });
});

// Guide: "Triggers", the status table and the refusals.
describe("triggers", () => {
  async function responder() {
    const id = room("trig");
    return { id, a: await connect(url("rpc", id, "a")) };
  }

  test("envelope bytes, hook or id", async () => {
    const { id, a } = await responder();
    for (const [body, hook] of [['{"hook":"h1"}', "h1"], ['{"id":"h2"}', "h2"]]) {
      const posted = trigger(relay, id, { token: " t0k3n\t", body, vault: "v%20x", persona: "p" });
      const envelope = await a.next();
      assert.ok(Buffer.isBuffer(envelope), "binary");
      assert.equal(envelope.toString(), `{"capability":null,"request":{"asset":"p","id":"${hook}",`
        + `"op":"persona_automation_trigger","source":"webhook","token":"t0k3n","vault":"v x"},"version":1}`);
      a.socket.send(Buffer.from('{"ok":true}'));
      assert.equal((await posted).status, 200);
    }
    await closeAll(a);
  });

  test("answer statuses", async () => {
    const { id, a } = await responder();
    const rows = [
      ['{"ok":true,"data":1}', 200, '{"data":1,"ok":true}'],
      ['{"data":1}', 200, '{"data":1}'],
      ['{"ok":"false"}', 200, '{"ok":"false"}'],
      ['[1,2]', 200, "[1,2]"],
      ['{"ok":false,"error":{"code":"UNAUTHORIZED","message":"m"}}', 401],
      ['{"ok":false,"error":{"code":"PERMISSION_DENIED"}}', 401],
      ['{"ok":false,"error":{"code":"CONFLICT"}}', 409],
      ['{"ok":false,"error":{"code":"LOCKED"}}', 423],
      ['{"ok":false,"error":{"code":"locked"}}', 400],
      ['{"ok":false,"error":{"code":"NOT_FOUND"}}', 400],
      ['{"ok":false}', 400],
      ["not json", 400, '{"ok":false}'],
      ["", 400, '{"ok":false}'],
    ];
    for (const [answer, status, body] of rows) {
      const posted = trigger(relay, id);
      await a.next();
      a.socket.send(Buffer.from(answer));
      const got = await posted;
      assert.equal(got.status, status, answer);
      assert.equal(got.headers["content-type"], "application/json");
      if (body) assert.equal(got.body, body, answer);
    }
    await closeAll(a);
  });

  test("refused triggers", async () => {
    const { id, a } = await responder();
    const rows = [
      { name: "no token", opts: { token: null }, status: 401, body: "" },
      { name: "token of spaces", opts: { token: "  " }, status: 401, body: "" },
      { name: "not JSON", opts: { body: "hook=x" }, status: 400, body: '{"error":"missing hook id in body.hook"}' },
      { name: "hook not a string", opts: { body: '{"hook":7,"id":"x"}' }, status: 400, body: '{"error":"missing hook id in body.hook"}' },
      { name: "bad room id", room: "short", status: 400, body: "" },
      { name: "nobody in the room", room: room("empty"), status: 503, body: "" },
    ];
    for (const row of rows) {
      const got = await trigger(relay, row.room ?? id, row.opts);
      assert.deepEqual([got.status, got.body], [row.status, row.body], row.name);
    }
    // One trigger at a time per room.
    const first = trigger(relay, id);
    await a.next();
    const second = await trigger(relay, id);
    assert.deepEqual([second.status, second.body], [409,
      '{"error":{"code":"CONFLICT","message":"relay webhook is in flight"},"ok":false}']);
    a.socket.send(Buffer.from('{"ok":true}'));
    assert.equal((await first).status, 200);
    // Slot "b" taken: refused, even though slot "a" is there.
    const b = await connect(url("rpc", id, "b"));
    const taken = await trigger(relay, id);
    assert.deepEqual([taken.status, taken.body], [409,
      '{"error":{"code":"CONFLICT","message":"relay client slot is in use"},"ok":false}']);
    await closeAll(a, b);
  });
});
