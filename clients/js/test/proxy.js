// A TCP proxy on loopback in front of a relay, failing the way a fleet's
// network and fronts do: it answers handshakes with a front's gateway status,
// resets connections, black-holes the open ones (nothing forwarded either way
// and nothing closed, as when a NAT forgets a mapping: new connections still
// pass), and sends new connections to another relay instance. Watching, it
// also reads the WebSocket messages both ways and lets a test rewrite those
// the relay sends to the client (an attacker on the path): see `watch`.
import net from "node:net";
import { once } from "node:events";

const REASONS = { 502: "Bad Gateway", 503: "Service Unavailable", 504: "Gateway Timeout" };

// WebSocket frames in a byte stream, assembled into messages:
// { opcode (of the first frame), payload }. Masked frames are unmasked.
function messageReader(onMessage) {
  let chunks = [];
  let total = 0;
  let need = 2; // bytes before the next frame can be read
  let parts = [];
  let opcode = 0;
  const frame = (buffered) => { // the frame's length, or the bytes it needs first
    let length = buffered[1] & 0x7f;
    let at = 2;
    if (length === 126) {
      if (buffered.length < 4) return { need: 4 };
      length = buffered.readUInt16BE(2);
      at = 4;
    } else if (length === 127) {
      if (buffered.length < 10) return { need: 10 };
      length = Number(buffered.readBigUInt64BE(2));
      at = 10;
    }
    const masked = (buffered[1] & 0x80) !== 0;
    return { at, length, masked, need: at + (masked ? 4 : 0) + length };
  };
  return (chunk) => {
    chunks.push(chunk);
    total += chunk.length;
    while (total >= need) {
      const buffered = chunks.length === 1 ? chunks[0] : Buffer.concat(chunks);
      chunks = [buffered];
      const { at, length, masked, need: whole } = frame(buffered);
      need = whole;
      if (buffered.length < need) continue;
      const start = at + (masked ? 4 : 0);
      const payload = Buffer.from(buffered.subarray(start, start + length));
      if (masked) for (let i = 0; i < length; ++i) payload[i] ^= buffered[at + (i & 3)];
      const code = buffered[0] & 0x0f;
      const fin = (buffered[0] & 0x80) !== 0;
      const rest = buffered.subarray(start + length);
      chunks = rest.length ? [rest] : [];
      total = rest.length;
      need = 2;
      if (code >= 8) { onMessage({ opcode: code, payload }); continue; } // control: never fragmented
      if (code !== 0) opcode = code;
      parts.push(payload);
      if (!fin) continue;
      onMessage({ opcode, payload: parts.length === 1 ? parts[0] : Buffer.concat(parts) });
      parts = [];
    }
  };
}

/** One unfragmented, unmasked frame (as a server writes it). */
export function frameOf({ opcode, payload }) {
  const length = payload.length;
  const head = length < 126 ? Buffer.alloc(2) : Buffer.alloc(length < 65536 ? 4 : 10);
  head[0] = 0x80 | opcode;
  if (length < 126) head[1] = length;
  else if (length < 65536) { head[1] = 126; head.writeUInt16BE(length, 2); }
  else { head[1] = 127; head.writeBigUInt64BE(BigInt(length), 2); }
  return Buffer.concat([head, payload]);
}

/** A proxy to `relay` ({ port }): { base, handshakes, refuse(), reset(), blackhole(), ... }. */
export async function startProxy(relay) {
  const pairs = new Set(); // { client, upstream, dead }
  const refusals = [];
  let target = relay.port;

  // Watching: the relay's messages to the client pass through proxy.watch,
  // the client's are recorded (pair.sent) and forwarded as they came.
  function watched(pair) {
    let head = Buffer.alloc(0);
    const toClient = messageReader((message) => {
      for (const out of proxy.watch(message, pair) ?? [message]) pair.client.write(frameOf(out));
    });
    pair.upstream.on("data", (chunk) => {
      if (pair.dead) return;
      if (head === null) { toClient(chunk); return; }
      head = Buffer.concat([head, chunk]); // the 101 answer first
      const end = head.indexOf("\r\n\r\n");
      if (end < 0) return;
      pair.client.write(head.subarray(0, end + 4));
      const rest = head.subarray(end + 4);
      head = null;
      if (rest.length) toClient(rest);
    });
    const fromClient = messageReader((message) => pair.sent.push(message));
    pair.client.on("data", (chunk) => { if (!pair.dead) { fromClient(chunk); pair.upstream.write(chunk); } });
    for (const [from, to] of [[pair.client, pair.upstream], [pair.upstream, pair.client]]) {
      from.on("close", () => { if (!pair.dead) { to.destroy(); pairs.delete(pair); } });
      from.on("error", () => {});
    }
  }

  function forward(pair, from, to) {
    from.on("data", (chunk) => { if (!pair.dead) to.write(chunk); });
    from.on("close", () => {
      if (!pair.dead) { to.destroy(); pairs.delete(pair); }
    });
    from.on("error", () => {});
  }

  const server = net.createServer((client) => {
    let head = Buffer.alloc(0);
    client.on("error", () => {});
    const taken = (chunk) => {
      head = Buffer.concat([head, chunk]);
      if (head.indexOf("\r\n\r\n") < 0) return;
      client.off("data", taken);
      proxy.handshakes += 1;
      const status = refusals.shift();
      if (status) {
        const text = "relay unavailable";
        client.end(`HTTP/1.1 ${status} ${REASONS[status] ?? "Refused"}\r\nContent-Type: text/plain\r\n`
          + `Content-Length: ${text.length}\r\nConnection: close\r\n\r\n${text}`);
        return;
      }
      const upstream = net.connect(target, "127.0.0.1");
      const pair = { client, upstream, dead: false, sent: [] };
      pairs.add(pair);
      upstream.write(head);
      if (proxy.watch) {
        watched(pair);
        return;
      }
      forward(pair, client, upstream);
      forward(pair, upstream, client);
    };
    client.on("data", taken);
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();

  const proxy = {
    port,
    base: `ws://127.0.0.1:${port}`,
    /** Handshakes seen (refused ones included). */
    handshakes: 0,
    /**
     * Set before connections open: (message {opcode, payload}, pair) => the
     * messages to write to the client instead (undefined: the message itself).
     * pair.sent holds the client's messages so far.
     */
    watch: null,
    /** The next `count` handshakes are answered `status` with a short text, as a front does. */
    refuse(status, count = 1) {
      for (let i = 0; i < count; ++i) refusals.push(status);
    },
    /** New connections go to `other` ({ port }). */
    route(other) {
      target = other.port;
    },
    /** Every open connection reset: an RST to the client, the relay's side closed. */
    reset() {
      for (const pair of pairs) {
        if (pair.dead) continue;
        pair.dead = true;
        pair.client.resetAndDestroy();
        pair.upstream.destroy();
        pairs.delete(pair);
      }
    },
    /** Open connections forward nothing from now on, and their ends are not passed on. */
    blackhole() {
      for (const pair of pairs) pair.dead = true;
    },
    /** The relay's side of black-holed connections closed (as the relay ends a dead one). */
    endBlackholed() {
      for (const pair of pairs) {
        if (pair.dead) { pair.upstream.destroy(); pairs.delete(pair); }
      }
    },
    stop() {
      for (const pair of pairs) { pair.client.destroy(); pair.upstream.destroy(); }
      server.close();
    },
  };
  return proxy;
}
