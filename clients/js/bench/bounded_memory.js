// Peak RSS of both ends when the receiver does not read: the sender fires 80
// sends of one reused 4 MiB buffer without awaiting them, the receiver reads
// only once the sender has stalled, then checks all 80. Each end runs in a
// process of its own (RELAY_EXECUTABLE, else the Release build, is started on
// loopback). Usage: node bench/bounded_memory.js [COUNT] [MiB] (default 80 4).
// Prints each end's peak RSS and the library's peaks (`peer.buffered`).
import { fork } from "node:child_process";
import { once } from "node:events";
import { fileURLToPath } from "node:url";
import { join, newRoomId } from "../index.js";
import { startRelay } from "../test/relay.js";

const [role, base, room, countText, mibText] = process.argv.slice(2);
const STALL_WAIT_MS = 2_000;

function pattern(size) {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i += 4096) bytes[i] = (i / 4096) & 0xff;
  return bytes;
}

const report = (peer, extra = {}) => process.send({
  maxRssMiB: Math.round(process.resourceUsage().maxRSS / 1024), peaks: peer.buffered.peaks, ...extra,
});

if (role === "sender") {
  const peer = await join(base, room, "a", { peerTimeoutMs: 60_000 });
  const buffer = pattern(Number(mibText) << 20);
  const sent = Array.from({ length: Number(countText) }, () => peer.send(buffer));
  while (!(peer.buffered.waitingSends > 0 && peer.conn.sendSeq - 1 - peer.conn.peerAck >= 6)) {
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  process.send({ stalled: true });
  await Promise.all(sent);
  report(peer);
  await peer.close();
} else if (role === "receiver") {
  const peer = await join(base, room, "b", { peerTimeoutMs: 60_000 });
  await once(process, "message"); // "read"
  const expected = pattern(Number(mibText) << 20);
  let intact = 0;
  for (let i = 0; i < Number(countText); ++i) {
    if (Buffer.compare(await peer.receive(), expected) === 0) intact += 1;
  }
  report(peer, { intact });
  await peer.close();
} else {
  const count = role ?? "80";
  const mib = base ?? "4";
  const relay = await startRelay();
  const id = newRoomId();
  const self = fileURLToPath(import.meta.url);
  const start = (name) => fork(self, [name, relay.base, id, count, mib], { timeout: 300_000 });
  const receiver = start("receiver");
  const sender = start("sender");
  const results = {};
  const done = Promise.all([[receiver, "receiver"], [sender, "sender"]].map(([child, name]) =>
    new Promise((resolve) => child.on("message", (message) => {
      if (message.stalled) {
        setTimeout(() => receiver.send("read"), STALL_WAIT_MS);
        return;
      }
      results[name] = message;
      resolve();
    }))));
  await done;
  relay.stop();
  console.log(`${count} sends of one ${mib} MiB buffer, receiver reading after the sender stalled:`);
  for (const [name, result] of Object.entries(results)) console.log(`  ${name}: ${JSON.stringify(result)}`);
}
