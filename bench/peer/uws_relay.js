// The relay's pairing protocol on uWebSockets.js: the reference bench/run
// measures the relay against. One process, one event loop, compression off.
//   /v1/channel/{room}/{slot} and /v1/rpc/{room}/{slot}: 4 and 8 rooms, slots
//   "a" and "b" (409 when taken, 503 when the table is full), "peer-ready" to
//   both once both are open, Binary messages up to 32 MiB to the peer
//   (channel: a sender whose message cannot be queued is closed; rpc: the
//   message is dropped), idle limits 60 s and 300 s.
//   GET /health: 200 "ok"; anything else 404.
// Usage: node uws_relay.js PORT   (prints "ready" once it listens)
"use strict";
const uWS = require("@trufflesuite/uws-js-unofficial");

const MAX_MESSAGE = 32 * 1024 * 1024;
const QUEUE_LIMIT = 8 * MAX_MESSAGE; // what a peer's connection may hold unsent
const ROOM_ID = /^[A-Za-z0-9_-]{43}$/;
const ENDPOINTS = {
  channel: {capacity: 4, idle: 60, closeSender: true},
  rpc: {capacity: 8, idle: 300, closeSender: false},
};

// A slot holds null (free), "pending" (upgrade answered, not open yet) or its socket.
const isOpen = (slot) => slot !== null && slot !== "pending";

const port = Number(process.argv[2]);
const app = uWS.App();

for (const [name, endpoint] of Object.entries(ENDPOINTS)) {
  const rooms = new Map(); // room id -> {a, b}

  app.ws(`/v1/${name}/:room/:slot`, {
    compression: uWS.DISABLED,
    maxPayloadLength: MAX_MESSAGE,
    maxBackpressure: QUEUE_LIMIT,
    closeOnBackpressureLimit: false,
    idleTimeout: endpoint.idle,
    sendPingsAutomatically: false,

    upgrade: (res, req, context) => {
      const room = req.getParameter(0);
      const slot = req.getParameter(1);
      if (!ROOM_ID.test(room) || (slot !== "a" && slot !== "b")) {
        res.writeStatus("404 Not Found").end();
        return;
      }
      let entry = rooms.get(room);
      if (entry && entry[slot] !== null) {
        res.writeStatus("409 Conflict").end();
        return;
      }
      if (!entry) {
        if (rooms.size >= endpoint.capacity) {
          res.writeStatus("503 Service Unavailable").end();
          return;
        }
        entry = {a: null, b: null};
        rooms.set(room, entry);
      }
      entry[slot] = "pending";
      res.upgrade({room, slot},
                  req.getHeader("sec-websocket-key"),
                  req.getHeader("sec-websocket-protocol"),
                  req.getHeader("sec-websocket-extensions"),
                  context);
    },

    open: (ws) => {
      const {room, slot} = ws.getUserData();
      const entry = rooms.get(room);
      entry[slot] = ws;
      if (isOpen(entry.a) && isOpen(entry.b)) {
        entry.a.send("peer-ready", false);
        entry.b.send("peer-ready", false);
      }
    },

    message: (ws, message, isBinary) => {
      if (!isBinary) {
        return; // only Binary messages are relayed
      }
      const {room, slot} = ws.getUserData();
      const peer = rooms.get(room)[slot === "a" ? "b" : "a"];
      if (!isOpen(peer)) {
        return;
      }
      if (peer.send(message, true) === 2 && endpoint.closeSender) { // 2: dropped
        ws.end(1008);
      }
    },

    close: (ws) => {
      const {room, slot} = ws.getUserData();
      const entry = rooms.get(room);
      entry[slot] = null;
      if (entry.a === null && entry.b === null) {
        rooms.delete(room);
      }
    },
  });
}

app.get("/health", (res) => {
  res.end("ok");
});
app.any("/*", (res) => {
  res.writeStatus("404 Not Found").end();
});

app.listen("127.0.0.1", port, (listening) => {
  if (!listening) {
    console.error(`cannot listen on 127.0.0.1:${port}`);
    process.exit(1);
  }
  console.log("ready");
});
