// A TCP proxy on loopback in front of a relay, failing the way a fleet's
// network and fronts do: it answers handshakes with a front's gateway status,
// resets connections, black-holes the open ones (nothing forwarded either way
// and nothing closed, as when a NAT forgets a mapping: new connections still
// pass), and sends new connections to another relay instance.
import net from "node:net";
import { once } from "node:events";

const REASONS = { 502: "Bad Gateway", 503: "Service Unavailable", 504: "Gateway Timeout" };

/** A proxy to `relay` ({ port }): { base, handshakes, refuse(), reset(), blackhole(), ... }. */
export async function startProxy(relay) {
  const pairs = new Set(); // { client, upstream, dead }
  const refusals = [];
  let target = relay.port;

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
      const pair = { client, upstream, dead: false };
      pairs.add(pair);
      upstream.write(head);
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
