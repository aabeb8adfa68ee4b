// Pairs of clients/js clients with reconnect on, for the fleet drills
// (fleet_drills.py): each side sends a numbered message every 200-500 ms and
// checks that the other side's arrive in order, none missing, none twice.
//
// Usage: node drill_clients.mjs CONFIG_JSON
//   CONFIG_JSON: {"base": "wss://...", "pairs": [{"endpoint", "room", "tickets": {"a", "b"}}]}
// Commands on standard input, one per line, each answered with one JSON line:
//   status  every side's counts, errors, and when its connections ended and
//           paired again (Unix milliseconds)
//   stop    stops sending, waits until every message sent is acknowledged,
//           then reports as status and exits
// The TLS front's certificate comes from NODE_EXTRA_CA_CERTS.
import { createInterface } from "node:readline";
import { join } from "../../clients/js/index.js";

const config = JSON.parse(process.argv[2]);
const STOP_LIMIT_MS = 20_000;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
let sending = true;

class Side {
  constructor(pair, slot) {
    this.pair = pair;
    this.slot = slot;
    this.sent = 0;
    this.acknowledged = 0;
    this.received = 0;
    this.errors = [];
    this.endings = []; // [when the connection ended, its kind]
    this.pairings = []; // when "peer-ready" came, first pairing included
    this.gaveUp = null;
    this.pending = [];
  }

  async start() {
    const { endpoint, room, tickets } = this.pair;
    this.peer = await join(config.base, room, this.slot, {
      endpoint,
      reconnect: true,
      ticket: tickets[this.slot],
      onEvent: (name, detail) => {
        if (name === "peer-ready") this.pairings.push(Date.now());
        if (name === "connection-ended") this.endings.push([Date.now(), detail?.kind ?? "?"]);
      },
    });
    this.peer.ended.then((ending) => {
      if (sending) this.gaveUp = ending.status ? `${ending.kind} ${ending.status}` : ending.kind;
    });
    this.receiving = this.receive();
    this.sending = this.send();
  }

  async send() {
    while (sending && this.gaveUp === null) {
      await sleep(200 + Math.random() * 300);
      if (!sending) break;
      this.sent += 1;
      const number = this.sent;
      this.pending.push(this.peer.send(`${this.slot}:${number}`).then(
        () => { this.acknowledged += 1; },
        (error) => { if (sending) this.errors.push(`send ${number}: ${error.message}`); }));
    }
  }

  async receive() {
    const other = this.slot === "a" ? "b" : "a";
    try {
      for await (const message of this.peer) {
        const text = new TextDecoder().decode(message);
        const expected = `${other}:${this.received + 1}`;
        if (text !== expected) this.errors.push(`got ${text}, expected ${expected}`);
        this.received += 1;
      }
    } catch (error) {
      if (sending) this.errors.push(`receive: ${error.message}`);
    }
  }

  report() {
    return {
      room: this.pair.room.slice(0, 6), // enough to tell rooms apart in a failure
      endpoint: this.pair.endpoint,
      slot: this.slot,
      sent: this.sent,
      acknowledged: this.acknowledged,
      received: this.received,
      errors: this.errors.slice(0, 5),
      endings: this.endings,
      pairings: this.pairings,
      gaveUp: this.gaveUp,
    };
  }
}

const sides = config.pairs.flatMap((pair) => [new Side(pair, "a"), new Side(pair, "b")]);
const status = () => JSON.stringify({ now: Date.now(), sides: sides.map((side) => side.report()) });

async function stop() {
  sending = false;
  const settled = Promise.all(sides.map((side) => Promise.all(side.pending)));
  await Promise.race([settled, sleep(STOP_LIMIT_MS)]);
  const report = status();
  await Promise.all(sides.map((side) => side.peer.close(1000).catch(() => {})));
  return report;
}

try {
  await Promise.all(sides.map((side) => side.start()));
} catch (error) {
  console.log(JSON.stringify({ failed: String(error) }));
  process.exit(1);
}
console.log(JSON.stringify({ started: true }));
for await (const line of createInterface({ input: process.stdin })) {
  if (line === "status") console.log(status());
  if (line === "stop") {
    console.log(await stop());
    process.exit(0);
  }
}
