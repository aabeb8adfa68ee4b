// An invitation to an end-to-end encrypted pairing: the room to meet in and
// the 32-byte psk of Noise_NNpsk0 that both sides must hold. Pure helpers,
// the same as src/client/noise/invitation.cpp: making one, its text form, a
// link that carries it, and the prologue.
//
// Text form: <room>.<key>, the room id (43 characters of A-Z a-z 0-9 - _)
// and the key in base64url without padding (43 characters): 87 in all. A link
// carries it as its fragment (https://app.example/join#<text>), which a browser
// never sends to a server.
import { randomBytes } from "@noble/hashes/utils.js";

import { newRoomId } from "./room.js";

const TEXT_PART = 43;
const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const BASE64URL = /^[A-Za-z0-9_-]*$/;

// Why a text or link is not an invitation: `reason`, for a person (the same
// words as the C++ helpers').
export class InvitationRefused extends Error {
  constructor(reason) {
    super(reason);
    this.name = "InvitationRefused";
    this.reason = reason;
  }
}

// { room, key }: a fresh room id and 32 bytes from the crypto library's
// random source.
export function newInvitation() {
  return { room: newRoomId(), key: randomBytes(32) };
}

function encodeKey(key) {
  let out = "";
  let bits = 0;
  let held = 0;
  for (const byte of key) {
    bits = ((bits << 8) | byte) & 0xffff;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += ALPHABET[(bits >> held) & 63];
    }
  }
  if (held > 0) out += ALPHABET[(bits << (6 - held)) & 63];
  return out;
}

// 43 characters to 32 bytes; the last character's two spare bits must be
// zero, so that each key has one text.
function decodeKey(text) {
  const key = new Uint8Array(32);
  let bits = 0;
  let held = 0;
  let at = 0;
  for (const c of text) {
    bits = ((bits << 6) | ALPHABET.indexOf(c)) & 0xffff;
    held += 6;
    if (held >= 8) {
      held -= 8;
      key[at++] = (bits >> held) & 0xff;
    }
  }
  if ((bits & ((1 << held) - 1)) !== 0) return null;
  return key;
}

export function invitationText({ room, key }) {
  if (!(key instanceof Uint8Array) || key.length !== 32) {
    throw new TypeError("an invitation's key is 32 bytes");
  }
  return `${room}.${encodeKey(key)}`;
}

// { room, key } or InvitationRefused.
export function parseInvitation(text) {
  const parts = String(text).split(".");
  if (parts.length !== 2) throw new InvitationRefused("an invitation is <room>.<key>");
  const [room, key] = parts;
  if (room.length !== TEXT_PART || !BASE64URL.test(room)) {
    throw new InvitationRefused("the room is not 43 characters of A-Z a-z 0-9 - _");
  }
  if (key.length !== TEXT_PART || !BASE64URL.test(key)) {
    throw new InvitationRefused("the key is not 43 characters of A-Z a-z 0-9 - _");
  }
  const bytes = decodeKey(key);
  if (!bytes) throw new InvitationRefused("the key is not 32 bytes in base64url");
  return { room, key: bytes };
}

// `url` (a string or a URL) with its fragment, if any, replaced by the
// invitation's text.
export function withInvitation(url, invitation) {
  const text = String(url);
  const hash = text.indexOf("#");
  return `${hash < 0 ? text : text.slice(0, hash)}#${invitationText(invitation)}`;
}

// The invitation in a link's fragment (a string, a URL, or location.href).
export function invitationFromUrl(url) {
  const text = String(url);
  const hash = text.indexOf("#");
  if (hash < 0) throw new InvitationRefused("the link has no invitation after #");
  return parseInvitation(text.slice(hash + 1));
}

// The prologue both sides give the handshake, so that a handshake made for one
// endpoint and room fails on any other: the bytes
//   "vostrel-relay e2e v1" 0x00 <endpoint: "channel" | "rpc"> 0x00 <room id>
export function e2ePrologue(endpoint, room) {
  if (endpoint !== "channel" && endpoint !== "rpc") {
    throw new TypeError('endpoint must be "channel" or "rpc"');
  }
  return new TextEncoder().encode(`vostrel-relay e2e v1\0${endpoint}\0${room}`);
}
