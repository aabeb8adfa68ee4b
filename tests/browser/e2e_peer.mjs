// The Node peer of library.html's encrypted steps, in slot "b" straight on the
// relay: in the first invitation's room it sends back every message the page
// sends, `count` of them; in the second it sends "before", then alters one
// bit of its next encrypted message on the way out, as a path would, so that
// the page must end "tampered". Exits 0 when both went as planned.
// Usage: node e2e_peer.mjs RELAY_BASE ECHO_INVITATION FLIP_INVITATION COUNT
import { join } from "../../clients/js/index.js";

const [base, echoText, flipText, count] = process.argv.slice(2);
const FAST = { heartbeatMs: 300, peerTimeoutMs: 3_000 };
const TRANSPORT = 2;

function check(condition, message) {
  if (!condition) throw new Error(message);
}

async function echo() {
  const peer = await join(base, echoText, "b", FAST);
  check(peer.encrypted, "the echo peer is not encrypted");
  for (let i = 0; i < Number(count); ++i) await peer.send(await peer.receive());
  await peer.close();
}

async function flip() {
  const peer = await join(base, flipText, "b", FAST);
  await peer.sendText("before");
  const raw = peer.conn.raw;
  const send = raw.send.bind(raw);
  raw.send = (data) => {
    if (typeof data !== "string" && data[0] === TRANSPORT) {
      data = Uint8Array.from(data);
      data[data.length >> 1] ^= 0x04;
      raw.send = send;
    }
    return send(data);
  };
  peer.sendText("after").catch(() => {});
  await peer.ended;
}

const limit = setTimeout(() => { console.error("e2e peer: not done in 60 s"); process.exit(1); }, 60_000);
try {
  await echo();
  await flip();
  clearTimeout(limit);
  console.log("e2e peer: done");
} catch (error) {
  console.error(`e2e peer: ${error?.stack ?? error}`);
  process.exit(1);
}
