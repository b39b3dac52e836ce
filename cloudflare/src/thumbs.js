// Thumbnails: small JPEGs in the R2 bucket under "<studio>/<key>". Without the
// bucket (a studio whose account has no R2 yet) uploads answer 501, which
// tells the computers to keep their thumbnails for an hour and try again.
import { Refusal, json, bytesAnswer, readBytes, nowIso } from "./http.js";

export const MAX_THUMB_BYTES = 512 * 1024;
export const NO_STORE = "This service has no thumbnail store yet (run cloudflare/setup.sh again).";
export const BAD_KEY = "k: expected a thumbnail key (40 hexadecimal digits).";
export const NOT_JPEG = "A thumbnail must be a JPEG image.";
export const THUMB_TOO_LARGE = "A thumbnail can be at most 524,288 bytes.";
export const NO_THUMB = "No such thumbnail.";

function keyOf(request) {
  const k = new URL(request.url).searchParams.get("k") || "";
  if (!/^[0-9a-f]{40}$/.test(k)) throw new Refusal(400, BAD_KEY);
  return k;
}

// POST /api/agent/thumb?k=
export async function putThumb(request, env, who) {
  if (!env.THUMBS) throw new Refusal(501, NO_STORE);
  const key = keyOf(request);
  const bytes = await readBytes(request, MAX_THUMB_BYTES, THUMB_TOO_LARGE);
  if (bytes.length < 3 || bytes[0] !== 0xff || bytes[1] !== 0xd8 || bytes[2] !== 0xff) throw new Refusal(400, NOT_JPEG);
  await env.THUMBS.put(`${who.team_id}/${key}`, bytes, { httpMetadata: { contentType: "image/jpeg" } });
  await env.DB.prepare(
    "INSERT INTO thumbs (team_id, key, bytes, at) VALUES (?1, ?2, ?3, ?4) " +
      "ON CONFLICT (team_id, key) DO UPDATE SET bytes = excluded.bytes, at = excluded.at",
  )
    .bind(who.team_id, key, bytes.length, nowIso())
    .run();
  return json({ ok: true });
}

// GET /api/agent/thumb?k=
export async function getThumb(request, env, who) {
  if (!env.THUMBS) throw new Refusal(404, NO_THUMB);
  const key = keyOf(request);
  const obj = await env.THUMBS.get(`${who.team_id}/${key}`);
  if (!obj) throw new Refusal(404, NO_THUMB);
  return bytesAnswer(obj.body, "image/jpeg");
}
