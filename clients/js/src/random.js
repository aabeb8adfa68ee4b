// Cryptographic random bytes: the platform's Web Crypto (a browser, Node 19+),
// else Node's own module (Node 18 keeps it off the global object).
let webCrypto = globalThis.crypto;
if (!webCrypto?.getRandomValues) webCrypto = (await import("node:crypto")).webcrypto;

export function randomBytes(size) {
  const bytes = new Uint8Array(size);
  webCrypto.getRandomValues(bytes);
  return bytes;
}
