// Drive records of the studio: labels (read by every computer, edited on the
// phone), the drive list, the cloud-wide duplicate clean-up and the listing
// pages a computer seeds a drive from.
import { Refusal, json, readJsonObject, nowIso } from "./http.js";

export const SEED_PAGE = 100;
export const NO_DRIVE_PARAM = "d: the drive id is missing.";
export const BAD_CURSOR = "after: expected a folder path, the character U+0001 and a part number.";
export const NO_SUCH_DRIVE = "No such drive in this studio.";

// GET /api/agent/labels: every drive whose label, location or notes were ever set.
export async function labels(request, env, who) {
  const { results } = await env.DB.prepare(
    "SELECT id, label, location, notes FROM drives WHERE team_id = ?1 AND info_at IS NOT NULL ORDER BY id",
  )
    .bind(who.team_id)
    .all();
  return json(results);
}

function infoText(v) {
  return typeof v === "string" && v.trim() !== "" ? v.trim().slice(0, 2000) : null;
}

// POST /api/agent/labels {id, label, location, notes}: an edit from the phone;
// the computers take it at their next label pull.
export async function setLabel(request, env, who) {
  const body = await readJsonObject(request, 16 * 1024, "The request is too large.");
  const id = typeof body.id === "string" ? body.id : "";
  const { meta } = await env.DB.prepare(
    "UPDATE drives SET label = ?3, location = ?4, notes = ?5, info_at = ?6 WHERE team_id = ?1 AND id = ?2",
  )
    .bind(who.team_id, id, infoText(body.label), infoText(body.location), infoText(body.notes), nowIso())
    .run();
  if (meta.changes !== 1) throw new Refusal(404, NO_SUCH_DRIVE);
  return json({ ok: true });
}

// Drives with the name of the computer each is plugged into now.
export const DRIVE_SELECT =
  "SELECT d.id, d.label, d.location, d.notes, d.volume_name, d.kind, d.filesystem, d.total_bytes, d.free_bytes, " +
  "d.file_count, d.used_bytes, d.last_seen, d.last_indexed, d.mounted, c.name AS computer " +
  "FROM drives d LEFT JOIN computers c ON c.team_id = d.team_id AND c.id = d.mounted_on WHERE d.team_id = ?1";

export function driveView(d) {
  return { ...d, name: d.label || d.volume_name || d.id, mounted: !!d.mounted, computer: d.mounted ? d.computer : null };
}

// GET /api/agent/drives: the studio's drives and computers.
export async function drives(request, env, who) {
  const [d, c] = await env.DB.batch([
    env.DB.prepare(DRIVE_SELECT + " ORDER BY coalesce(d.label, d.volume_name, d.id) COLLATE NOCASE").bind(who.team_id),
    env.DB.prepare("SELECT id, name, app_version, last_push FROM computers WHERE team_id = ?1 ORDER BY name COLLATE NOCASE").bind(who.team_id),
  ]);
  return json({ drives: d.results.map(driveView), computers: c.results });
}

// The cursor is the last row's path, U+0001 and its part ("" before the first page).
export function parseCursor(after) {
  if (after === "") return null;
  const cut = after.lastIndexOf("\u0001");
  const part = after.slice(cut + 1);
  if (cut < 0 || !/^\d{1,9}$/.test(part)) throw new Refusal(400, BAD_CURSOR);
  return { path: after.slice(0, cut), part: Number(part) };
}

// GET /api/agent/seed?d=&after=: up to 100 listing rows after the cursor, in
// rising order of path then part (byte order, as the computers compare).
export async function seed(request, env, who) {
  const q = new URL(request.url).searchParams;
  const drive = q.get("d") || "";
  if (!drive) throw new Refusal(400, NO_DRIVE_PARAM);
  const cursor = parseCursor(q.get("after") || "");
  const base = "SELECT path, part, listing FROM folders WHERE team_id = ?1 AND drive_id = ?2";
  const order = ` ORDER BY path, part LIMIT ${SEED_PAGE}`;
  const stmt = cursor
    ? env.DB.prepare(base + " AND (path, part) > (?3, ?4)" + order).bind(who.team_id, drive, cursor.path, cursor.part)
    : env.DB.prepare(base + order).bind(who.team_id, drive);
  const { results } = await stmt.all();
  return json(results);
}

// Banker's rounding, as the computers group their own duplicates.
export function roundHalfEven(x) {
  const f = Math.floor(x);
  const diff = x - f;
  if (diff > 0.5) return f + 1;
  if (diff < 0.5) return f;
  return f % 2 === 0 ? f : f + 1;
}

function rank(d) {
  return [d.has_files ? 1 : 0, d.label || d.location ? 1 : 0, d.last_seen || ""];
}

function better(a, b) {
  const ra = rank(a);
  const rb = rank(b);
  for (let i = 0; i < ra.length; i++) if (ra[i] !== rb[i]) return ra[i] > rb[i] ? -1 : 1;
  return 0;
}

// The entries of one group that may go: all but the best, and only those
// holding nothing (no listing, label, location or notes, not plugged in).
export function duplicatesToDrop(rows) {
  const groups = new Map();
  for (const r of rows) {
    const key = `${r.volume_name}\t${roundHalfEven((r.total_bytes || 0) / 1e9)}`;
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(r);
  }
  const drop = [];
  for (const g of groups.values()) {
    if (g.length < 2) continue;
    const [, ...rest] = [...g].sort(better);
    for (const r of rest) if (!r.has_files && !r.label && !r.location && !r.notes && !r.mounted) drop.push(r.id);
  }
  return drop;
}

// POST /api/agent/dedupe: drops the studio's empty duplicate drive entries.
export async function dedupe(request, env, who) {
  const { results } = await env.DB.prepare(
    "SELECT d.id, d.volume_name, d.total_bytes, d.label, d.location, d.notes, d.mounted, d.last_seen, " +
      "EXISTS (SELECT 1 FROM folders f WHERE f.team_id = d.team_id AND f.drive_id = d.id) AS has_files " +
      "FROM drives d WHERE d.team_id = ?1 AND d.kind = 'external' ORDER BY d.id",
  )
    .bind(who.team_id)
    .all();
  const drop = duplicatesToDrop(results);
  if (drop.length) {
    await env.DB.prepare("DELETE FROM drives WHERE team_id = ?1 AND id IN (SELECT value FROM json_each(?2))")
      .bind(who.team_id, JSON.stringify(drop))
      .run();
  }
  return json({ removed: drop.length });
}
