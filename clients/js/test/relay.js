// Starts the real relay executable on a free loopback port for one test file
// (RELAY_EXECUTABLE, else the Release build), and the raw HTTP and WebSocket
// helpers the tests share.
import { spawn } from "node:child_process";
import { once } from "node:events";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";
import WebSocket from "ws";

const here = path.dirname(fileURLToPath(import.meta.url));
const EXECUTABLE = process.env.RELAY_EXECUTABLE
  ?? path.join(here, "..", "..", "..", "build", "release", "src", "vostrel-relay");
const READY = "vostrel relay ready; no asset persistence or payload logging\n";

async function freePort() {
  const server = net.createServer().listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  server.close();
  await once(server, "close");
  return port;
}

/** A running relay: { base, port, stop() }. */
export async function startRelay() {
  for (let attempt = 0; attempt < 5; ++attempt) {
    const port = await freePort();
    const child = spawn(EXECUTABLE, ["--listen", `127.0.0.1:${port}`], { stdio: ["ignore", "ignore", "pipe"] });
    let seen = "";
    const ready = await new Promise((resolve) => {
      const timer = setTimeout(() => resolve(false), 15_000);
      child.stderr.on("data", (chunk) => {
        seen += chunk;
        if (seen.includes(READY)) { clearTimeout(timer); resolve(true); }
      });
      child.on("exit", () => { clearTimeout(timer); resolve(false); });
    });
    if (ready) {
      return {
        port,
        base: `ws://127.0.0.1:${port}`,
        http: `http://127.0.0.1:${port}`,
        stop: () => { child.kill("SIGKILL"); },
      };
    }
    child.kill("SIGKILL");
    if (!seen.includes("Address already in use")) throw new Error(`relay did not start: ${seen}`);
  }
  throw new Error("relay did not start: no free port");
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let roomCounter = 0;
/** A fresh valid room id (43 characters). */
export function room(tag = "r") {
  return `${tag}${process.pid}x${++roomCounter}`.padEnd(43, "_").slice(0, 43);
}

/**
 * A plain `ws` client that records everything: { socket, messages[], closed
 * (promise of the close code), next() }.
 */
export function rawClient(url) {
  const socket = new WebSocket(url, { perMessageDeflate: false, maxPayload: 64 << 20 });
  const messages = [];
  const waiting = [];
  socket.on("message", (data, isBinary) => {
    const item = isBinary ? data : data.toString();
    const waiter = waiting.shift();
    if (waiter) waiter(item); else messages.push(item);
  });
  const closed = new Promise((resolve) => socket.on("close", (code) => resolve(code)));
  const opened = new Promise((resolve, reject) => {
    socket.on("open", () => resolve());
    socket.on("unexpected-response", (request, response) => {
      response.resume();
      request.destroy();
      reject(Object.assign(new Error(`status ${response.statusCode}`), { status: response.statusCode }));
    });
    socket.on("error", (error) => reject(error));
  });
  opened.catch(() => {});
  closed.catch(() => {});
  return {
    socket, messages, closed, opened,
    next(ms = 5_000) {
      if (messages.length) return Promise.resolve(messages.shift());
      return new Promise((resolve, reject) => {
        const waiter = (item) => { clearTimeout(timer); resolve(item); };
        const timer = setTimeout(() => {
          waiting.splice(waiting.indexOf(waiter), 1);
          reject(new Error("no message"));
        }, ms);
        waiting.push(waiter);
      });
    },
    isOpen: () => socket.readyState === WebSocket.OPEN,
  };
}

/** Opens a raw client and waits for the 101 (throws with .status on a refusal). */
export async function connect(url) {
  const client = rawClient(url);
  await client.opened;
  return client;
}

/** One HTTP request: { status, headers, body (string) }. */
export function request(url, { method = "GET", headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers }, (response) => {
      let text = "";
      response.setEncoding("utf8");
      response.on("data", (chunk) => { text += chunk; });
      response.on("end", () => resolve({ status: response.statusCode, headers: response.headers, body: text }));
    });
    req.on("error", reject);
    req.end(body);
  });
}

/** Posts a trigger to `room`. */
export function trigger(relay, roomId, { token = "secret", body = '{"hook":"h1"}', vault = "v", persona = "p" } = {}) {
  const headers = { "content-type": "application/json" };
  if (token !== null) headers.authorization = `Bearer ${token}`;
  return request(`${relay.http}/v1/persona/${roomId}/${vault}/${persona}/automation/trigger`,
    { method: "POST", headers, body });
}

/**
 * A WebSocket handshake sent by hand: { status, body, headers } of the
 * answer (101 included, the socket then closed).
 */
export function handshake(url, { method = "GET", headers } = {}) {
  const hand = headers ?? {
    connection: "Upgrade", upgrade: "websocket",
    "sec-websocket-version": "13", "sec-websocket-key": "dGhlIHNhbXBsZSBub25jZQ==",
  };
  return new Promise((resolve, reject) => {
    const req = http.request(url.replace(/^ws/, "http"), { method, headers: hand });
    req.on("upgrade", (response, socket) => {
      socket.destroy();
      resolve({ status: response.statusCode, headers: response.headers, body: "" });
    });
    req.on("response", (response) => {
      let body = "";
      response.setEncoding("utf8");
      response.on("data", (chunk) => { body += chunk; });
      response.on("end", () => resolve({ status: response.statusCode, headers: response.headers, body }));
    });
    req.on("error", reject);
    req.end();
  });
}

/** Resolves with the close code, or "open" if still open after `ms`. */
export async function endsWithin(client, ms) {
  const timer = sleep(ms).then(() => "open");
  return Promise.race([client.closed, timer]);
}
