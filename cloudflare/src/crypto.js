// Password hashing, tokens and codes, all through WebCrypto.

// The Workers runtime refuses PBKDF2 above 100,000 iterations; the count is
// stored per account so it can be raised later without breaking old hashes.
export const PBKDF2_ITERATIONS = 100000;

const enc = new TextEncoder();

export function toBase64(bytes) {
  let s = "";
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}

export function fromBase64(text) {
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

function toHex(buffer) {
  return [...new Uint8Array(buffer)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

export function randomBytes(n) {
  return crypto.getRandomValues(new Uint8Array(n));
}

export async function sha256Hex(text) {
  return toHex(await crypto.subtle.digest("SHA-256", enc.encode(text)));
}

export async function sha1Hex(text) {
  return toHex(await crypto.subtle.digest("SHA-1", enc.encode(text)));
}

export async function pbkdf2(password, salt, iterations) {
  const key = await crypto.subtle.importKey("raw", enc.encode(password), "PBKDF2", false, ["deriveBits"]);
  const bits = await crypto.subtle.deriveBits({ name: "PBKDF2", hash: "SHA-256", salt, iterations }, key, 256);
  return new Uint8Array(bits);
}

export async function hashPassword(password) {
  const salt = randomBytes(16);
  const hash = await pbkdf2(password, salt, PBKDF2_ITERATIONS);
  return { pw_salt: toBase64(salt), pw_hash: toBase64(hash), pw_iter: PBKDF2_ITERATIONS };
}

export async function passwordMatches(password, user) {
  const hash = await pbkdf2(password, fromBase64(user.pw_salt), user.pw_iter);
  return sameBytes(hash, fromBase64(user.pw_hash));
}

// Compares in time that does not depend on where the first difference is.
export function sameBytes(a, b) {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a[i] ^ b[i];
  return diff === 0;
}

// 256 random bits, URL-safe; only its SHA-256 is stored.
export function newToken() {
  return toBase64(randomBytes(32)).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

export function newId() {
  return crypto.randomUUID();
}

// Letters and digits that cannot be mistaken for one another when typed.
const CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// An invitation code: three groups of four (60 bits).
export function newInviteCode() {
  const bytes = randomBytes(12);
  let s = "";
  for (let i = 0; i < 12; i++) {
    if (i && i % 4 === 0) s += "-";
    s += CODE_ALPHABET[bytes[i] % 32];
  }
  return s;
}

// Invitation codes are matched without dashes, spaces or case.
export function normalCode(code) {
  return String(code).toUpperCase().replace(/[^A-Z0-9]/g, "");
}

// A password-reset code: eight digits, typed from an email.
export function newResetCode() {
  const n = new Uint32Array(randomBytes(4).buffer)[0] % 100000000;
  return String(n).padStart(8, "0");
}
