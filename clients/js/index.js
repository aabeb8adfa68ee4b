// vostrel-relay client: pairing, paced and acknowledged messages, typed
// endings, and a trigger responder. See docs/protocol.md in the relay's source.
export { join, Peer, endpointUrl } from "./src/peer.js";
export { respond, Responder, tokenMatches, failure, parseEnvelope } from "./src/responder.js";
export { LIMITS } from "./src/limits.js";
export { RelayEnded, ADVICE, classify } from "./src/ending.js";
export { Refused } from "./src/socket.js";
export { newRoomId } from "./src/room.js";
export {
  newInvitation, invitationText, parseInvitation, invitationFromUrl, withInvitation, InvitationRefused,
} from "./src/invitation.js";
