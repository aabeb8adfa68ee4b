// Type declarations of @vostrel/relay-client. The protocol and every limit
// are described in docs/protocol.md of the relay's source.

export type Endpoint = "channel" | "rpc";
export type Slot = "a" | "b" | "auto";

export interface EndpointLimits {
  readonly rooms: number;
  /** Frames of any kind per rate window before the relay ends the connection. */
  readonly burst: number;
  readonly idleMs: number;
  readonly lifetimeMs: number;
  /** Messages the relay queues for one client. */
  readonly queue: number;
  /** Channel: a binary message with no peer or a full peer queue ends the sender. */
  readonly endsSenderWhenUndeliverable: boolean;
}

export interface Limits {
  readonly channel: EndpointLimits;
  readonly rpc: EndpointLimits;
  readonly messageBytes: number;
  readonly rateWindowMs: number;
  readonly writeLimitMs: number;
  readonly triggerAnswerMs: number;
  readonly bodyBytes: number;
}

export const LIMITS: Limits;

export type EndingKind =
  | "closed" | "refused" | "rate" | "idle" | "lifetime"
  | "peer-gone" | "undeliverable" | "protocol" | "network"
  /** Not a connection's ending: a send() the previous peer never acknowledged when another client took its slot. */
  | "peer-changed"
  /** Encrypted mode, final: the handshake failed (the peer does not hold the invitation's key). */
  | "stranger"
  /** Encrypted mode, final: a message failed authentication after the handshake (altered, dropped, replayed...). */
  | "tampered";

export interface Ending {
  readonly kind: EndingKind;
  /** What a client should do about it. */
  readonly advice: string;
  /**
   * For "refused": the HTTP status (0 in a browser, which does not show it).
   * 403 comes from the front, not the relay: the access ticket was refused.
   */
  readonly status?: number;
  /** For "refused", on Node: the answer's text, e.g. the front's "ticket expired". */
  readonly reason?: string;
  /** The WebSocket close code seen, when the connection had opened. */
  readonly code?: number;
}

export const ADVICE: Readonly<Record<EndingKind, string>>;

export class RelayEnded extends Error {
  readonly ending: Ending;
}

export class Refused extends Error {
  readonly status: number;
  /** The answer's text when the platform shows it (Node; empty in a browser). */
  readonly reason: string;
  /** The URL without its query (and so without the ticket). */
  readonly url: string;
}

/**
 * The front's access ticket for one handshake. It travels in the query
 * parameter `ticket` of the WebSocket URL (a browser cannot set headers on a
 * WebSocket); the front checks it, answers 403 without a valid one, and
 * removes it before the relay sees the request. A string is used for every
 * handshake: with slot "auto" it must name both slots ("ab"). A function is
 * called with the slot before every handshake, rejoins included, so a
 * long-running client can fetch a fresh ticket from its backend. Triggers
 * take no ticket.
 */
export type Ticket = string | ((slot: "a" | "b") => string | Promise<string>);

export interface ClassifyFacts {
  limits: EndpointLimits;
  openedAt: number;
  lastActivity: number;
  endedAt: number;
  recentFrames: number;
  lastBinaryAt: number | null;
  code?: number;
  framed: boolean;
  /** The socket was reset (ECONNRESET, EPIPE): told as "network", never as the peer's absence. */
  reset?: boolean;
}

/** Why a connection this side did not close has ended, from what this side knows. */
export function classify(facts: ClassifyFacts): Ending;

/**
 * Cancellation of a call that waits: it rejects with `signal.reason` (an
 * AbortError DOMException by default) or, after `timeoutMs`, with a
 * DOMException named "TimeoutError".
 */
export interface Cancellable {
  signal?: AbortSignal;
  timeoutMs?: number;
}

/** The events of a Peer, by name, with their `detail`. */
export interface PeerEventDetails {
  /** Paired. `resumed`: this side had been paired before (a rejoin, or a new client in the peer's slot). */
  "peer-ready": { slot: "a" | "b"; resumed: boolean };
  /**
   * The peer's resume named another session than the peer last seen: another
   * client (or the peer restarted). The `rejected` sends not yet acknowledged
   * failed with RelayEnded kind "peer-changed" and are not sent to the newcomer.
   */
  "peer-changed": { slot: "a" | "b"; rejected: number };
  /** The peer went silent (`silentMs`), or its side ended the connection (`silentMs` null). */
  "peer-gone": { silentMs: number | null };
  /** A connection ended; with reconnect a rejoin follows unless it was final. */
  "connection-ended": Ending;
  "rejoined": { slot: "a" | "b" };
  /** The final ending: `ended` resolves with the same. */
  "ended": Ending;
}

export type PeerEvent = keyof PeerEventDetails;

export interface JoinOptions extends Cancellable {
  /** Default "channel". */
  endpoint?: Endpoint;
  /** Payloads unchanged, for peers that do not use this library (no acknowledgement, chunking or resume). */
  raw?: boolean;
  /**
   * Rejoin the same slot after an ending that is not this side's close, and
   * resume. The first join then also retries 502, 503 and 504 with backoff.
   */
  reconnect?: boolean;
  /**
   * With reconnect: how long a rejoin retries 409, 502, 503, 504 and failed
   * handshakes with backoff (and the first join 502-504); default twice the
   * endpoint's idle limit + 10 s (130000 channel, 610000 rpc).
   */
  rejoinWithinMs?: number;
  /**
   * With reconnect: after a rejoin, rejoin again when no "peer-ready" came
   * within this (times a random 0.75-1.25); default 30000.
   */
  pairWithinMs?: number;
  /**
   * With reconnect: a peer silent for peerTimeoutMs gets no more frames (this
   * side stays joined, text keepalives only) until it speaks again or a new
   * "peer-ready" comes; after this long (times a random 1-1.25) this side
   * rejoins. Default the endpoint's idle limit + 10 s (70000 channel, 310000
   * rpc): keep it above the idle limit.
   */
  quietRejoinMs?: number;
  /** Chunk size for framed messages; default 16 MiB, at most 32 MiB - 22. */
  chunkBytes?: number;
  /** A heartbeat after this long without sending; default 5000. */
  heartbeatMs?: number;
  /**
   * The peer is silent after this long without a frame from it; default
   * 20000. Without reconnect the connection then ends ("peer-gone"). Not
   * counted while either side holds the other's frames (receiveBufferBytes).
   */
  peerTimeoutMs?: number;
  /** A text keepalive after this long without traffic, alone or in raw mode; default 15000. */
  keepaliveMs?: number;
  /**
   * Received bytes held for the app: frames are acknowledged only while the
   * complete-but-unread messages plus the one being assembled fit (a single
   * larger message is still taken, one at a time). Memory stays under this
   * plus 6 chunks. Raw mode on Node pauses reading the socket instead; a
   * browser's WebSocket cannot pause. Default 33554432 (32 MiB).
   */
  receiveBufferBytes?: number;
  /**
   * send() waits before taking a message while the messages taken and not
   * yet acknowledged hold this many bytes or more; a larger message goes
   * when nothing else is pending. Default 67108864 (64 MiB).
   */
  sendBufferBytes?: number;
  /** send() also waits while this many messages are taken and not acknowledged; default 64. */
  sendBufferMessages?: number;
  /** Called with every event too (the same as addEventListener's detail). */
  onEvent?: <K extends PeerEvent>(name: K, detail: PeerEventDetails[K]) => void;
  /** The front's access ticket, when its tickets are on (deploy/README.md, "Access tickets"). */
  ticket?: Ticket;
  /** A WebSocket class to use instead of `ws` (Node) or the global one (browser). */
  WebSocket?: unknown;
}

/** What the library holds now, and the most it has held (`peaks`). */
export interface Buffered {
  /** Complete-but-unread messages plus the one being assembled. */
  readonly receiveBytes: number;
  /** Messages taken by send() and not yet acknowledged (the caller's buffers, referenced). */
  readonly sendBytes: number;
  readonly sendMessages: number;
  /** send() calls waiting for the send bounds. */
  readonly waitingSends: number;
  readonly peaks: { readonly receiveBytes: number; readonly sendBytes: number; readonly sendMessages: number };
}

export type PeerEventListener<K extends PeerEvent> =
  ((event: CustomEvent<PeerEventDetails[K]>) => void) | { handleEvent(event: CustomEvent<PeerEventDetails[K]>): void };

export class Peer extends EventTarget implements AsyncIterable<Uint8Array> {
  /** join() is `new Peer(base, room, slot, options).start(options)`. */
  constructor(base: string, room: string | Invitation, slot: Slot, options?: JoinOptions);
  /**
   * Opens a connection and resolves at "peer-ready" (rejects as join() does).
   * Aborted or timed out, it ends its connection: `ended` gives "closed".
   */
  start(options?: Cancellable): Promise<this>;
  readonly room: string;
  readonly endpoint: Endpoint;
  /** Joined with an invitation: end-to-end encrypted. */
  readonly encrypted: boolean;
  /** The slot held: "a" or "b". */
  readonly slot: "a" | "b" | null;
  /** Resolves with the final ending. */
  readonly ended: Promise<Ending>;
  readonly buffered: Buffered;
  /**
   * Framed: any size, resolves once the peer's library has it. Raw: at most
   * 32 MiB, resolves once taken for writing. Waits for the send bounds first.
   * The bytes are referenced, not copied, until the promise settles (as Node
   * streams do): do not change them meanwhile. A string is sent as UTF-8 and
   * arrives as a Uint8Array. Cancelled before its first byte is written, the
   * message is withdrawn (rejects with the signal's reason); after that it
   * completes (bytes cannot be taken back) and the promise settles as usual.
   * Rejects with RelayEnded: the final ending, or kind "peer-changed".
   */
  send(data: Uint8Array | ArrayBuffer | ArrayBufferView | string, options?: Cancellable): Promise<void>;
  /** send() of a string's UTF-8 bytes; the peer reads it with receiveText(). */
  sendText(text: string, options?: Cancellable): Promise<void>;
  /**
   * The next message; rejects with RelayEnded once the connection has ended
   * for good. A cancelled receive loses no message: the next one gets it.
   */
  receive(options?: Cancellable): Promise<Uint8Array>;
  /** The next message decoded as UTF-8. */
  receiveText(options?: Cancellable): Promise<string>;
  /** Messages until this side's close(); any other ending throws its RelayEnded. */
  [Symbol.asyncIterator](): AsyncIterator<Uint8Array>;
  /** Waits (at most drainMs, default 10000) for sent messages to be acknowledged, then closes. */
  close(drainMs?: number): Promise<Ending>;
  addEventListener<K extends PeerEvent>(type: K, listener: PeerEventListener<K> | null,
                                        options?: boolean | AddEventListenerOptions): void;
  addEventListener(type: string, listener: EventListenerOrEventListenerObject | null,
                   options?: boolean | AddEventListenerOptions): void;
  removeEventListener<K extends PeerEvent>(type: K, listener: PeerEventListener<K> | null,
                                           options?: boolean | EventListenerOptions): void;
  removeEventListener(type: string, listener: EventListenerOrEventListenerObject | null,
                      options?: boolean | EventListenerOptions): void;
}

/**
 * Joins `room` and resolves at "peer-ready"; rejects with RelayEnded, or with
 * the reason of `signal` / a "TimeoutError" after `timeoutMs` (the connection
 * then ends). Slot "auto" takes "a", then "b" on 409 (or on any failed
 * handshake in a browser, which shows no status); a 403 (the ticket refused)
 * is not retried.
 *
 * With an invitation ({ room, key } or its text "<room>.<key>") instead of a
 * room id, the pair is end-to-end encrypted (Noise NNpsk0 with the key);
 * not with `raw` (a TypeError). A text that is not an invitation throws
 * InvitationRefused.
 */
export function join(base: string, room: string | Invitation, slot: Slot, options?: JoinOptions): Promise<Peer>;

/** The room to meet in and the 32-byte key both sides hold. */
export interface Invitation {
  room: string;
  key: Uint8Array;
}

/** A fresh room id and a random key. */
export function newInvitation(): Invitation;
/** "<room>.<key in base64url>", 87 characters. */
export function invitationText(invitation: Invitation): string;
/** The invitation in its text; throws InvitationRefused. */
export function parseInvitation(text: string): Invitation;
/** The invitation in a link's fragment (after '#'); throws InvitationRefused. */
export function invitationFromUrl(url: string | URL): Invitation;
/** `url` with its fragment replaced by the invitation's text (a browser never sends the fragment). */
export function withInvitation(url: string | URL, invitation: Invitation): string;

/** Why a text or link is not an invitation. */
export class InvitationRefused extends Error {
  /** For a person. */
  readonly reason: string;
}

/** The WebSocket URL of a slot: base (http, https, ws or wss) + /v1/{endpoint}/{room}/{slot}[?ticket=...]. */
export function endpointUrl(base: string, endpoint: Endpoint, room: string, slot: "a" | "b",
                            ticket?: string): string;

/** A fresh room id: 32 random bytes, URL-safe base64, 43 characters. */
export function newRoomId(): string;

/** The request member of a trigger envelope. */
export interface TriggerRequest {
  asset: string;
  id: string;
  op: "persona_automation_trigger";
  source: "webhook";
  token: string;
  vault: string;
}

/** The second argument of a responder's handler. */
export interface TriggerContext {
  /**
   * Fires when the answer can no longer be used: at `deadline`, when the
   * trigger's connection ends, or at close(). Work still running should stop.
   */
  signal: AbortSignal;
  /** Date.now() after which no answer is sent: the envelope's arrival + answerWithinMs. */
  deadline: number;
}

/** signal and timeoutMs bound the first connection only (respond() then rejects and the connection ends). */
export interface ResponderOptions extends Cancellable {
  /** True when the bearer token is the expected one (compare with tokenMatches). */
  checkToken: (token: string, request: TriggerRequest) => boolean | Promise<boolean>;
  /** The answer: any JSON value; {ok:false, error:{code, message}} for a failure. */
  handle: (request: TriggerRequest, context: TriggerContext) => unknown | Promise<unknown>;
  /** No answer is sent after this long from the envelope's arrival; default 12000, at most 14000. */
  answerWithinMs?: number;
  /**
   * After this long without traffic a Ping (Node; a text in a browser);
   * a Ping not answered by the next one ends the connection as dead and the
   * responder rejoins. Default 15000.
   */
  keepaliveMs?: number;
  /**
   * How long a rejoin retries 409, 502, 503, 504 and failed handshakes with
   * backoff (the first connection 502-504); default 610000 (twice the rpc
   * idle limit + 10 s).
   */
  rejoinWithinMs?: number;
  /** The front's access ticket for slot "a" (or "ab") of the room; see Ticket. */
  ticket?: Ticket;
  onEvent?: (name: "answered" | "late" | "not-a-trigger" | "connection-ended" | "rejoined",
             detail: { id?: string }) => void;
  WebSocket?: unknown;
}

export class Responder {
  constructor(base: string, room: string, options: ResponderOptions);
  /** Connects; resolves once slot "a" is held (respond() is `new Responder(...).start(options)`). */
  start(options?: Cancellable): Promise<this>;
  readonly ended: Promise<Ending>;
  close(): Promise<Ending>;
}

/**
 * Holds slot "a" of rpc room `room` and answers its triggers. Rejects with
 * RelayEnded, as join() does: a held slot at once (refused 409).
 */
export function respond(base: string, room: string, options: ResponderOptions): Promise<Responder>;

/** Compares tokens in time that depends on their lengths only; an empty expected token never matches. */
export function tokenMatches(expected: string, given: string): boolean;

export function failure(code: string, message: string): { error: { code: string; message: string }; ok: false };

export function parseEnvelope(bytes: Uint8Array): TriggerRequest | null;
