// Answers, refusals and request bodies shared by every route.

// A refusal the caller caused: becomes {"error": message} with its status.
export class Refusal extends Error {
  constructor(status, message, headers = {}) {
    super(message);
    this.status = status;
    this.headers = headers;
  }
}

const SECURITY_HEADERS = {
  "x-content-type-options": "nosniff",
  "referrer-policy": "no-referrer",
  "cache-control": "no-store",
};

export function json(value, status = 200, headers = {}) {
  return new Response(JSON.stringify(value), {
    status,
    headers: { "content-type": "application/json; charset=utf-8", ...SECURITY_HEADERS, ...headers },
  });
}

export function refusalAnswer(r) {
  return json({ error: r.message }, r.status, r.headers);
}

export function bytesAnswer(body, type) {
  return new Response(body, { headers: { "content-type": type, ...SECURITY_HEADERS, "cache-control": "private, max-age=86400" } });
}

export const BAD_JSON = "The request body is not valid JSON.";
export const NOT_AN_OBJECT = "The request body must be a JSON object.";

// Reads a JSON object body of at most `limit` bytes; the refusal says why not.
export async function readJsonObject(request, limit, tooLarge) {
  const text = await readText(request, limit, tooLarge);
  let value;
  try {
    value = text === "" ? {} : JSON.parse(text);
  } catch (e) {
    throw new Refusal(400, BAD_JSON);
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) throw new Refusal(400, NOT_AN_OBJECT);
  return value;
}

export async function readText(request, limit, tooLarge) {
  // A declared length within the limit is read natively, in one piece.
  const declared = Number(request.headers.get("content-length"));
  if (request.headers.has("content-length") && Number.isFinite(declared) && declared <= limit) return request.text();
  const bytes = await readBytes(request, limit, tooLarge);
  return new TextDecoder().decode(bytes);
}

// The whole body, refused with 413 as soon as it passes `limit` bytes (the
// declared length is checked first, so a large body is not read at all).
export async function readBytes(request, limit, tooLarge) {
  const declared = Number(request.headers.get("content-length"));
  if (Number.isFinite(declared) && declared > limit) throw new Refusal(413, tooLarge);
  if (!request.body) return new Uint8Array(0);
  const reader = request.body.getReader();
  const chunks = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.byteLength;
    if (size > limit) {
      await reader.cancel();
      throw new Refusal(413, tooLarge);
    }
    chunks.push(value);
  }
  const all = new Uint8Array(size);
  let at = 0;
  for (const c of chunks) {
    all.set(c, at);
    at += c.byteLength;
  }
  return all;
}

// Text fields of account forms: trimmed text, "" when absent or not text.
export function field(body, name) {
  const v = body[name];
  return typeof v === "string" ? v.trim() : "";
}

export function nowIso(ms = Date.now()) {
  return new Date(ms).toISOString().slice(0, 19) + "+00:00";
}

export function nowSeconds() {
  return Math.floor(Date.now() / 1000);
}

// Address of the caller, for the per-address limits.
export function callerAddress(request) {
  return request.headers.get("cf-connecting-ip") || request.headers.get("x-real-ip") || "unknown";
}
