// A room id is the room's only secret: 32 random bytes from a cryptographic
// source, in URL-safe base64 without padding (43 characters).
import { randomBytes } from "./random.js";

export function newRoomId() {
  const bytes = randomBytes(32);
  let text = "";
  for (const byte of bytes) text += String.fromCharCode(byte);
  return btoa(text).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}
