// Time to pair and throughput of one file send through the library, on
// loopback against a relay executable it starts (RELAY_EXECUTABLE, else the
// Release build). Usage: node bench/send_file.js [MiB...] (default 40 200)
// Prints one line per size; bounded: each send must finish within 120 s.
import { join, newRoomId } from "../index.js";
import { startRelay } from "../test/relay.js";

const sizes = process.argv.slice(2).map(Number);
const relay = await startRelay();
try {
  for (const mib of sizes.length ? sizes : [40, 200]) {
    for (const chunkMiB of [4, 16]) {
      const room = newRoomId();
      const t0 = performance.now();
      const first = join(relay.base, room, "a", { chunkBytes: chunkMiB << 20 });
      const b = await join(relay.base, room, "b", { chunkBytes: chunkMiB << 20 });
      const a = await first;
      const paired = performance.now() - t0;
      const data = new Uint8Array(mib << 20).fill(1);
      const t1 = performance.now();
      const timer = setTimeout(() => { console.error("send took over 120 s"); process.exit(1); }, 120_000);
      const [, got] = await Promise.all([a.send(data), b.receive()]);
      clearTimeout(timer);
      const seconds = (performance.now() - t1) / 1000;
      if (got.length !== data.length) throw new Error("short");
      console.log(`${mib} MiB in ${chunkMiB} MiB chunks: paired in ${paired.toFixed(1)} ms, `
        + `${(data.length / 1e6 / seconds).toFixed(0)} MB/s (${seconds.toFixed(2)} s)`);
      await Promise.all([a.close(), b.close()]);
    }
  }
} finally {
  relay.stop();
}
