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
  | "peer-gone" | "undeliverable" | "protocol" | "network";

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

export type PeerEvent = "peer-ready" | "connection-ended" | "rejoined";

export interface JoinOptions {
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
   * 20000. Without reconnect the connection then ends ("peer-gone").
   */
  peerTimeoutMs?: number;
  /** A text keepalive after this long without traffic, alone or in raw mode; default 15000. */
  keepaliveMs?: number;
  onEvent?: (name: PeerEvent, detail: unknown) => void;
  /** The front's access ticket, when its tickets are on (deploy/README.md, "Access tickets"). */
  ticket?: Ticket;
  /** A WebSocket class to use instead of `ws` (Node) or the global one (browser). */
  WebSocket?: unknown;
}

export class Peer implements AsyncIterable<Uint8Array> {
  readonly room: string;
  readonly endpoint: Endpoint;
  /** The slot held: "a" or "b". */
  readonly slot: "a" | "b" | null;
  /** Resolves with the final ending. */
  readonly ended: Promise<Ending>;
  /** Framed: any size, resolves once the peer's library has it. Raw: at most 32 MiB, resolves once written. */
  send(data: Uint8Array | ArrayBuffer | ArrayBufferView | string): Promise<void>;
  /** The next message; rejects with RelayEnded once the connection has ended for good. */
  receive(): Promise<Uint8Array>;
  [Symbol.asyncIterator](): AsyncIterator<Uint8Array>;
  /** Waits (at most drainMs, default 10000) for sent messages to be acknowledged, then closes. */
  close(drainMs?: number): Promise<Ending>;
}

/**
 * Joins `room` and resolves at "peer-ready"; rejects with RelayEnded. Slot
 * "auto" takes "a", then "b" on 409 (or on any failed handshake in a browser,
 * which shows no status); a 403 (the ticket refused) is not retried.
 */
export function join(base: string, room: string, slot: Slot, options?: JoinOptions): Promise<Peer>;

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

export interface ResponderOptions {
  /** True when the bearer token is the expected one (compare with tokenMatches). */
  checkToken: (token: string, request: TriggerRequest) => boolean | Promise<boolean>;
  /** The answer: any JSON value; {ok:false, error:{code, message}} for a failure. */
  handle: (request: TriggerRequest) => unknown | Promise<unknown>;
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
