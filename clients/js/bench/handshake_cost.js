// The CPU of one NNpsk0 handshake, both sides in this process, over the
// library's Noise core: node bench/handshake_cost.js
import { startHandshake } from "../src/noise.js";
import { randomBytes } from "node:crypto";
const psk = randomBytes(32), prologue = new Uint8Array([1, 2, 3]);
function one() {
  const i = startHandshake({ pattern: "NNpsk0", role: "initiator", prologue, psk });
  const r = startHandshake({ pattern: "NNpsk0", role: "responder", prologue, psk });
  r.readMessage(i.writeMessage(new Uint8Array()));
  i.readMessage(r.writeMessage(new Uint8Array()));
  i.transport(); r.transport();
}
for (let k = 0; k < 20; k++) one();
const n = 200, t0 = process.cpuUsage();
for (let k = 0; k < n; k++) one();
const u = process.cpuUsage(t0);
console.log(`both sides of one NNpsk0 handshake: ${((u.user + u.system) / n / 1000).toFixed(3)} ms CPU (mean of ${n})`);
