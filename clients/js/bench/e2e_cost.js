// What the encrypted mode costs, JS to JS on loopback through a relay
// executable it starts (RELAY_EXECUTABLE, else the Release build): pairing
// (both joins started to the first message received, the handshake included)
// and the throughput of one large message, with and without an invitation.
// Usage: node bench/e2e_cost.js [MiB] (default 200). Prints a table; bounded:
// each send must finish within 180 s.
import { invitationText, join, newInvitation, newRoomId } from "../index.js";
import { startRelay } from "../test/relay.js";

const mib = Number(process.argv[2] ?? 200);
const PAIRINGS = 5;
const relay = await startRelay();

async function pair(encrypted) {
  const target = encrypted ? invitationText(newInvitation()) : newRoomId();
  const t0 = performance.now();
  const first = join(relay.base, target, "a");
  const b = await join(relay.base, target, "b");
  const a = await first;
  const [, got] = await Promise.all([a.sendText("hi"), b.receive()]);
  if (got.length !== 2) throw new Error("short");
  return { a, b, ms: performance.now() - t0 };
}

async function measure(encrypted) {
  const pairings = [];
  for (let i = 0; i < PAIRINGS; ++i) {
    const { a, b, ms } = await pair(encrypted);
    pairings.push(ms);
    await Promise.all([a.close(), b.close()]);
  }
  pairings.sort((x, y) => x - y);
  const { a, b } = await pair(encrypted);
  const data = new Uint8Array(mib << 20).fill(1);
  const timer = setTimeout(() => { console.error("send took over 180 s"); process.exit(1); }, 180_000);
  const t1 = performance.now();
  const [, got] = await Promise.all([a.send(data), b.receive()]);
  const seconds = (performance.now() - t1) / 1000;
  clearTimeout(timer);
  if (got.length !== data.length) throw new Error("short");
  await Promise.all([a.close(), b.close()]);
  return { pairingMs: pairings[PAIRINGS >> 1], mbps: data.length / 1e6 / seconds, seconds };
}

try {
  const rows = [["plaintext", await measure(false)], ["encrypted", await measure(true)]];
  console.log(`mode        pairing (median of ${PAIRINGS})   ${mib} MiB throughput`);
  for (const [name, row] of rows) {
    console.log(`${name.padEnd(11)} ${row.pairingMs.toFixed(1).padStart(8)} ms`
      + `${row.mbps.toFixed(0).padStart(18)} MB/s (${row.seconds.toFixed(2)} s)`);
  }
  const ratio = rows[1][1].mbps / rows[0][1].mbps;
  console.log(`encrypted throughput: ${(100 * ratio).toFixed(0)}% of plaintext`);
} finally {
  relay.stop();
}
