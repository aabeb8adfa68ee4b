// The rules of the guide that take the relay's own time limits to show (60 s
// idle on channel, 15 s for a trigger's answer), all at once against one relay.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { join, respond } from "../index.js";
import { connect, endsWithin, room, sleep, startRelay, trigger } from "./relay.js";

let relay;
before(async () => { relay = await startRelay(); });
after(() => relay.stop());

const url = (endpoint, roomId, slot) => `${relay.base}/v1/${endpoint}/${roomId}/${slot}`;
const IDLE_S = 60;
const PAST_IDLE_MS = (IDLE_S + 6) * 1000;

function every(ms, action) {
  const timer = setInterval(action, ms);
  return () => clearInterval(timer);
}

// Guide: "Keeping a connection alive".
describe("idle limit", { concurrency: true }, () => {
  test("a silent lone client is ended after 60 s; a waiting client too", async () => {
    const client = await connect(url("channel", room("idle"), "a"));
    const start = Date.now();
    assert.equal(await endsWithin(client, PAST_IDLE_MS), 1006);
    assert.ok(Date.now() - start >= (IDLE_S - 1) * 1000, "not before the idle limit");
  });

  test("text frames from the client keep it alive", async () => {
    const client = await connect(url("channel", room("text"), "a"));
    const stop = every(20_000, () => client.socket.send("keepalive"));
    assert.equal(await endsWithin(client, PAST_IDLE_MS), "open");
    stop();
    client.socket.terminate();
  });

  test("traffic in either direction counts: a client that only receives stays", async () => {
    const id = room("recv");
    const a = await connect(url("channel", id, "a"));
    const b = await connect(url("channel", id, "b"));
    const stop = every(20_000, () => b.socket.send(Buffer.from("tick")));
    assert.equal(await endsWithin(a, PAST_IDLE_MS), "open");
    stop();
    a.socket.terminate();
    b.socket.terminate();
  });

  test("library: keepalive holds a lone client; without it, the ending is typed idle", async () => {
    const own = await startRelay(); // the other tests hold three of the four channel rooms
    after(() => own.stop());
    const kept = join(own.base, room("libkeep"), "a");
    const dropped = join(own.base, room("libidle"), "a", { keepaliveMs: Infinity });
    const outcome = await Promise.race([kept.then(() => "paired"), dropped.catch((e) => e.ending.kind)]);
    assert.equal(outcome, "idle");
    assert.equal(await Promise.race([kept.then(() => "paired"), sleep(6_000).then(() => "waiting")]), "waiting");
  });
});

// Guide: "Triggers": what only the 15 s limit shows.
describe("trigger limit", { concurrency: true }, () => {
  test("a text answer is no answer: 503 after 15 s", async () => {
    const id = room("txt");
    const a = await connect(url("rpc", id, "a"));
    const start = Date.now();
    const posted = trigger(relay, id);
    await a.next();
    a.socket.send('{"ok":true}');
    assert.equal((await posted).status, 503);
    assert.ok(Date.now() - start >= 14_500);
    a.socket.terminate();
  });

  test("a responder that leaves does not release the caller: 503 after 15 s", async () => {
    const id = room("gone");
    const a = await connect(url("rpc", id, "a"));
    const start = Date.now();
    const posted = trigger(relay, id);
    await a.next();
    a.socket.terminate();
    assert.equal((await posted).status, 503);
    assert.ok(Date.now() - start >= 14_500);
  });

  test("a late answer becomes the answer of the room's next trigger", async () => {
    const id = room("late");
    const a = await connect(url("rpc", id, "a"));
    const first = trigger(relay, id, { body: '{"hook":"first"}' });
    await a.next();
    assert.equal((await first).status, 503);
    const second = trigger(relay, id, { body: '{"hook":"second"}' });
    assert.match((await a.next()).toString(), /"id":"second"/);
    a.socket.send(Buffer.from('{"answers":"first","ok":true}'));
    assert.equal((await second).body, '{"answers":"first","ok":true}');
    a.socket.terminate();
  });

  test("library responder: a handler past its deadline is never answered", async () => {
    const id = room("slow");
    const events = [];
    const responder = await respond(relay.base, id, {
      checkToken: (token) => token === "secret",
      handle: async (request) => {
        if (request.id === "slow") await sleep(3_000);
        return { ok: true, hook: request.id };
      },
      answerWithinMs: 2_000,
      onEvent: (name, detail) => events.push(`${name}:${detail.id}`),
    });
    assert.equal((await trigger(relay, id, { body: '{"hook":"slow"}' })).status, 503);
    const next = await trigger(relay, id, { body: '{"hook":"next"}' });
    assert.deepEqual([next.status, next.body], [200, '{"hook":"next","ok":true}']);
    assert.deepEqual(events, ["late:slow", "answered:next"]);
    await responder.close();
  });
});
