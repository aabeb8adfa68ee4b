// The library's framing: every binary message between two library peers is
// one frame. Layout (big-endian):
//   0      type: 1 data, 2 ack, 3 heartbeat, 4 resume
//   1..4   seq: this frame's number in the current pairing, from 1
//   5..8   ack: the highest frame number received from the peer in this pairing
// data:    9..12 message number (per session, from 1), 13..20 byte offset of
//          this chunk in the message, 21 flags (bit 0: last chunk), 22.. payload
// resume:  9..16 own session id, 17..24 the peer's session id as last seen
//          (zeros: none), 25..28 next message number expected, 29..36 next offset
// ack and heartbeat: the 9-byte header alone.

export const DATA = 1;
export const ACK = 2;
export const HEARTBEAT = 3;
export const RESUME = 4;

export const HEADER_BYTES = 9;
export const DATA_HEADER_BYTES = 22;
export const RESUME_BYTES = 37;
const LAST_CHUNK = 1;

export class FramingError extends Error {}

function header(size, type, seq, ack) {
  const bytes = new Uint8Array(size);
  const view = new DataView(bytes.buffer);
  bytes[0] = type;
  view.setUint32(1, seq);
  view.setUint32(5, ack);
  return { bytes, view };
}

export function encodeControl(type, seq, ack) {
  return header(HEADER_BYTES, type, seq, ack).bytes;
}

export function encodeData(seq, ack, message, offset, last, payload) {
  const { bytes, view } = header(DATA_HEADER_BYTES + payload.length, DATA, seq, ack);
  view.setUint32(9, message);
  view.setBigUint64(13, BigInt(offset));
  bytes[21] = last ? LAST_CHUNK : 0;
  bytes.set(payload, DATA_HEADER_BYTES);
  return bytes;
}

export function encodeResume(seq, ack, session, peerSession, message, offset) {
  const { bytes, view } = header(RESUME_BYTES, RESUME, seq, ack);
  bytes.set(session, 9);
  bytes.set(peerSession, 17);
  view.setUint32(25, message);
  view.setBigUint64(29, BigInt(offset));
  return bytes;
}

/** Reads one frame; throws FramingError for anything that is not one. */
export function decode(bytes) {
  if (bytes.length < HEADER_BYTES) throw new FramingError(`${bytes.length}-byte frame`);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const frame = { type: bytes[0], seq: view.getUint32(1), ack: view.getUint32(5) };
  switch (frame.type) {
    case ACK:
    case HEARTBEAT:
      return frame;
    case DATA:
      if (bytes.length < DATA_HEADER_BYTES) throw new FramingError("short data frame");
      frame.message = view.getUint32(9);
      frame.offset = Number(view.getBigUint64(13));
      frame.last = (bytes[21] & LAST_CHUNK) !== 0;
      frame.payload = bytes.subarray(DATA_HEADER_BYTES);
      return frame;
    case RESUME:
      if (bytes.length < RESUME_BYTES) throw new FramingError("short resume frame");
      frame.session = bytes.slice(9, 17);
      frame.peerSession = bytes.slice(17, 25);
      frame.message = view.getUint32(25);
      frame.offset = Number(view.getBigUint64(29));
      return frame;
    default:
      throw new FramingError(`frame type ${frame.type}`);
  }
}

/** Frames the peer must acknowledge (a bare ack is not acknowledged). */
export function elicitsAck(type) {
  return type !== ACK;
}
