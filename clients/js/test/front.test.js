// The library through a real front with access tickets on: run by
// tests/deploy/clients_tickets_e2e.py, which starts a relay behind the shipped
// nginx file, mints the tickets and passes them in RELAY_FRONT (JSON:
// {base, channel: [room, ticket], rpc: [room, ticket], expired: ticket});
// skipped in the plain run, which has no front.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { Peer, RelayEnded, join, newRoomId, respond, tokenMatches } from "../index.js";

const front = process.env.RELAY_FRONT ? JSON.parse(process.env.RELAY_FRONT) : null;

describe("through a front with tickets on", { skip: !front && "no front (RELAY_FRONT)" }, () => {
  test("a ticket for both slots pairs two clients with slot auto", async () => {
    const [room, ticket] = front.channel;
    // The second join starts once the first holds its slot (its 101 came).
    const a = new Peer(front.base, room, "auto", { ticket });
    const first = a.start();
    while (!a.conn && !a.final) await new Promise((resolve) => setTimeout(resolve, 20));
    const b = await join(front.base, room, "auto", { ticket });
    await first;
    assert.deepEqual([a.slot, b.slot], ["a", "b"]);
    const message = new Uint8Array(100_000).fill(7);
    const [, got] = await Promise.all([a.send(message), b.receive()]);
    assert.equal(Buffer.compare(got, message), 0);
    await Promise.all([a.close(), b.close()]);
  });

  test("refusals carry the front's 403 and its reason", async () => {
    const [room] = front.channel;
    const cases = [
      [undefined, "ticket missing"],
      [front.expired, "ticket expired"],
      [front.channel[1], "ticket forged or for another room", newRoomId()],
    ];
    for (const [ticket, reason, other] of cases) {
      const error = await join(front.base, other ?? room, "auto", { ticket }).catch((e) => e);
      assert.ok(error instanceof RelayEnded, String(error));
      assert.deepEqual([error.ending.kind, error.ending.status, error.ending.reason],
        ["refused", 403, reason]);
    }
  });

  test("a responder with a ticket function answers a trigger, which takes no ticket", async () => {
    const [room, ticket] = front.rpc;
    const asked = [];
    const responder = await respond(front.base, room, {
      ticket: async (slot) => { asked.push(slot); return ticket; },
      checkToken: (token) => tokenMatches("front-token", token),
      handle: (request) => ({ ok: true, ran: request.id }),
    });
    const response = await fetch(`${front.base}/v1/persona/${room}/vault-7/persona-3/automation/trigger`, {
      method: "POST",
      headers: { Authorization: "Bearer front-token", "Content-Type": "application/json" },
      body: JSON.stringify({ hook: "through-the-front" }),
    });
    assert.deepEqual([response.status, await response.text()], [200, '{"ok":true,"ran":"through-the-front"}']);
    assert.deepEqual(asked, ["a"]);
    await responder.close();
  });
});
