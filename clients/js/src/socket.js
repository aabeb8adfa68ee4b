// One WebSocket, opened with every event recorded from the first byte on: a
// "peer-ready" that comes in the same segment as the 101 answer is kept until
// someone asks for it. Node uses the `ws` package, a browser its own WebSocket.

let nodeWebSocket = null;

const isNode = () => typeof globalThis.process?.versions?.node === "string";

/** The WebSocket class to use: an explicit one, `ws` on Node, else the global. */
export async function webSocketClass(explicit) {
  if (explicit) return explicit;
  if (isNode()) {
    nodeWebSocket ??= (await import("ws")).default;
    return nodeWebSocket;
  }
  if (typeof globalThis.WebSocket === "function") return globalThis.WebSocket;
  throw new Error("no WebSocket implementation: pass options.WebSocket");
}

const REASON_BYTES = 256; // the fronts' 403 texts are short; the relay's refusals are empty
const REASON_WAIT_MS = 1_000;
// A handshake that gets no answer (a path that forwards nothing) is given up
// after this long, like a refusal without a status.
export const HANDSHAKE_MS = 10_000;
// Socket errors that mean the connection was reset under us (the network, or
// a front), as opposed to an orderly end of the stream.
const RESET_CODES = new Set(["ECONNRESET", "EPIPE", "ECONNABORTED", "ETIMEDOUT"]);

/**
 * Why opening failed: the HTTP status when the platform shows it (0: unknown),
 * and the answer's text (a front's 403 names the ticket's fault). The URL is
 * kept without its query, so the ticket does not travel on in errors and logs.
 */
export class Refused extends Error {
  constructor(status, url, reason = "") {
    super(status ? `refused with ${status}${reason ? `: ${reason}` : ""}`
      : "the handshake failed (a browser does not show the status)");
    this.status = status;
    this.reason = reason;
    this.url = url.split("?")[0];
  }
}

// The start of a refusal's body, without waiting long for it.
function readReason(response) {
  return new Promise((resolve) => {
    const parts = [];
    let size = 0;
    const done = () => {
      clearTimeout(timer);
      resolve(Buffer.concat(parts).subarray(0, REASON_BYTES).toString("utf8").trim());
    };
    const timer = setTimeout(done, REASON_WAIT_MS);
    response.on("data", (chunk) => {
      if (size < REASON_BYTES) parts.push(chunk);
      size += chunk.length;
    });
    response.on("end", done);
    response.on("error", done);
  });
}

export class RawSocket {
  constructor(WS, url, handshakeMs = HANDSHAKE_MS) {
    this.inbox = [];
    this.handler = null;
    this.closeInfo = null;
    this.closeWaiters = [];
    this.reset = false; // Node: the socket was reset (a browser does not show it)
    this.pongs = 0;
    this.isWs = typeof WS.prototype.on === "function";
    const socket = this.isWs
      ? new WS(url, { perMessageDeflate: false, maxPayload: 64 << 20 })
      : new WS(url);
    this.socket = socket;
    socket.binaryType = this.isWs ? "nodebuffer" : "arraybuffer";
    this.opened = new Promise((resolve, reject) => {
      let status = 0;
      this.handshakeTimer = setTimeout(() => {
        reject(new Refused(0, url, "no handshake answer in time"));
        this.terminate();
      }, handshakeMs);
      if (this.isWs) {
        socket.on("unexpected-response", async (request, response) => {
          status = response.statusCode;
          // Taken now: once the answer has ended, a kept-alive connection
          // (a front's 403) is no longer the request's to destroy.
          const connection = request.socket;
          const reason = await readReason(response);
          request.destroy();
          connection?.destroy();
          this.#closed(1006);
          reject(new Refused(status, url, reason));
        });
        // `ws` keeps the socket's own errors to itself: a reset is seen here.
        socket.on("upgrade", (response) => response.socket.on("error", (error) => this.#failed(error)));
        socket.on("open", () => resolve(this));
        socket.on("error", () => { if (!status) reject(new Refused(0, url)); });
        socket.on("pong", () => { this.pongs += 1; });
        socket.on("message", (data, isBinary) => this.#received(isBinary ? data : data.toString()));
        socket.on("close", (code) => this.#closed(code));
      } else {
        socket.onopen = () => resolve(this);
        socket.onerror = () => reject(new Refused(0, url));
        socket.onmessage = (event) => this.#received(
          typeof event.data === "string" ? event.data : new Uint8Array(event.data));
        socket.onclose = (event) => this.#closed(event.code);
      }
    });
    const settled = () => clearTimeout(this.handshakeTimer);
    this.opened.then(settled, settled);
  }

  #failed(error) {
    if (RESET_CODES.has(error?.code)) this.reset = true;
  }

  #received(data) {
    if (this.handler) this.handler(data);
    else this.inbox.push(data);
  }

  #closed(code) {
    if (this.closeInfo) return;
    this.closeInfo = { code, at: Date.now() };
    for (const waiter of this.closeWaiters.splice(0)) waiter(this.closeInfo);
    if (this.handler) this.handler(null);
    else this.inbox.push(null);
  }

  /** Messages (string for text, Uint8Array for binary, null at the end), in order. */
  listen(handler) {
    this.handler = handler;
    for (const data of this.inbox.splice(0)) handler(data);
  }

  get isOpen() {
    return this.closeInfo === null;
  }

  whenClosed() {
    return this.closeInfo ? Promise.resolve(this.closeInfo)
      : new Promise((resolve) => this.closeWaiters.push(resolve));
  }

  /** Sends one message; resolves once it has left this process's buffer. */
  send(data) {
    if (!this.isOpen) return Promise.resolve(false);
    if (this.isWs) {
      return new Promise((resolve) => this.socket.send(data, { binary: typeof data !== "string" },
        (error) => { this.#failed(error); resolve(!error); }));
    }
    this.socket.send(data);
    return this.#drained();
  }

  async #drained() {
    while (this.isOpen && this.socket.bufferedAmount > 0) {
      await new Promise((resolve) => setTimeout(resolve, 2));
    }
    return this.isOpen;
  }

  /**
   * Sends a Ping (Node only: a browser cannot); the relay answers each with a
   * Pong, counted in `pongs`. False when no Ping could be sent.
   */
  ping() {
    if (!this.isWs || !this.isOpen) return false;
    try {
      this.socket.ping();
      return true;
    } catch {
      return false;
    }
  }

  /**
   * Stops reading the socket (Node: TCP then pushes back on the sender); a
   * browser's WebSocket cannot pause, so there this does nothing.
   */
  pause() {
    if (this.isWs) this.socket.pause();
  }

  resume() {
    if (this.isWs) this.socket.resume();
  }

  close(code = 1000) {
    if (this.isOpen) this.socket.close(code);
  }

  /** Ends at once, without a closing handshake. */
  terminate() {
    if (this.isWs) this.socket.terminate();
    else this.socket.close();
    this.#closed(1006);
  }
}
