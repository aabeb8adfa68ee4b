// Access tickets: where the library puts them for each slot choice, and how a
// front's 403 reaches the application. A stand-in front (a `ws` server on
// loopback) records every handshake's URL, holds slot "a" of the rooms it is
// told are taken, refuses a wrong ticket with 403 and the fronts' text, and
// otherwise answers "peer-ready" at once. The real fronts are tested with
// the library in Chromium (tests/browser) and by tests/deploy/tickets_e2e.py.
import assert from "node:assert/strict";
import http from "node:http";
import { after, before, describe, test } from "node:test";
import { WebSocketServer } from "ws";
import { RelayEnded, endpointUrl, join, respond } from "../index.js";

const ROOM = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";
const GOOD = "v1.channel.ab.1767225600.PZzRJk79U4xTBRU9UziBI_udVZ3DdQEUEc6kuyAJSVY";

let server;
let base;
const seen = []; // the path and query of every handshake
const takenA = new Set(); // rooms whose slot "a" answers 409
const expected = new Map(); // room -> the only ticket accepted (else: none needed)

function refuse(socket, status, text) {
  const reason = { 403: "Forbidden", 409: "Conflict" }[status];
  socket.end(`HTTP/1.1 ${status} ${reason}\r\nContent-Type: text/plain\r\n`
    + `Content-Length: ${text.length}\r\nConnection: close\r\n\r\n${text}`);
}

before(async () => {
  const wss = new WebSocketServer({ noServer: true });
  server = http.createServer();
  server.on("upgrade", (request, socket, head) => {
    seen.push(request.url);
    const url = new URL(request.url, "http://front");
    const [, , , room, slot] = url.pathname.split("/");
    const ticket = url.searchParams.get("ticket");
    if (expected.has(room) && ticket !== expected.get(room)) {
      refuse(socket, 403, ticket ? "ticket expired" : "ticket missing");
    } else if (slot === "a" && takenA.has(room)) {
      refuse(socket, 409, "");
    } else {
      wss.handleUpgrade(request, socket, head, (ws) => ws.send("peer-ready"));
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${server.address().port}`;
});

after(() => server.close());

const roomNamed = (word) => word.replace(/[^A-Za-z]/g, "").padEnd(43, "x").slice(0, 43);

function handshakes(action) {
  seen.length = 0;
  return action().then((result) => ({ result, urls: seen.slice() }));
}

describe("tickets", () => {
  test("endpointUrl puts the ticket in the query, and nothing without one", () => {
    assert.equal(endpointUrl("https://relay.example.org/", "rpc", ROOM, "b", GOOD),
      `wss://relay.example.org/v1/rpc/${ROOM}/b?ticket=${GOOD}`);
    assert.equal(endpointUrl("wss://relay.example.org", "channel", ROOM, "a"),
      `wss://relay.example.org/v1/channel/${ROOM}/a`);
  });

  // [name, slot, ticket, slot "a" taken, handshake URLs, slots the function was asked for]
  const cases = [
    ["no ticket", "a", undefined, false, ["a"], []],
    ["string, slot a", "a", GOOD, false, [`a?ticket=${GOOD}`], []],
    ["string, slot b", "b", GOOD, false, [`b?ticket=${GOOD}`], []],
    ["string for ab, auto, a taken", "auto", GOOD, true, [`a?ticket=${GOOD}`, `b?ticket=${GOOD}`], []],
    ["function, slot b", "b", (slot) => `t-${slot}`, false, ["b?ticket=t-b"], ["b"]],
    ["async function, auto, a taken", "auto", async (slot) => `t-${slot}`, true,
      ["a?ticket=t-a", "b?ticket=t-b"], ["a", "b"]],
  ];
  for (const [name, slot, ticket, aTaken, urls, asked] of cases) {
    test(`join: ${name}`, async () => {
      const room = roomNamed(name);
      if (aTaken) takenA.add(room);
      const askedFor = [];
      const option = typeof ticket === "function"
        ? (s) => { askedFor.push(s); return ticket(s); } : ticket;
      const { result: peer, urls: got } = await handshakes(
        () => join(base, room, slot, { ticket: option }));
      assert.deepEqual(got, urls.map((tail) => `/v1/channel/${room}/${tail}`));
      assert.deepEqual(askedFor, asked);
      assert.equal(peer.slot, urls.at(-1)[0]);
      await peer.close(0);
    });
  }

  test("a 403 is a refusal with its status and the front's text, and auto does not try b", async () => {
    const room = roomNamed("refused");
    expected.set(room, GOOD);
    for (const ticket of [undefined, "v1.channel.ab.1.x"]) {
      const { result: error, urls } = await handshakes(
        () => join(base, room, "auto", { ticket }).catch((e) => e));
      assert.ok(error instanceof RelayEnded);
      assert.deepEqual([error.ending.kind, error.ending.status, error.ending.reason],
        ["refused", 403, ticket ? "ticket expired" : "ticket missing"]);
      assert.equal(urls.length, 1);
      assert.ok(!error.message.includes("v1.channel"), "the ticket stays out of the message");
    }
  });

  test("respond takes slot a of the rpc room with its ticket", async () => {
    const room = roomNamed("responder");
    const { result: responder, urls } = await handshakes(() => respond(base, room, {
      ticket: GOOD, checkToken: () => true, handle: () => ({ ok: true }),
    }));
    assert.deepEqual(urls, [`/v1/rpc/${room}/a?ticket=${GOOD}`]);
    await responder.close();
  });
});
