// The studio-wide views read by the phone page and, passed through by each
// computer, by its control panel: the live feed, search by file name, a
// drive's folders, and deletions. Data that is not there answers an empty
// view, never 404: the panel takes a 404 to mean this service is out of date.
import { Refusal, json } from "./http.js";
import { sha1Hex } from "./crypto.js";
import { DRIVE_SELECT, driveView } from "./drives.js";

export const SHORT_QUERY = "Type at least 2 characters to search.";
export const LONG_QUERY = "Search for at most 200 characters.";
export const BAD_BEFORE = "before: not a cursor of this list.";
export const SEARCH_ROWS = 100; // listing parts read per search, at most

const RUNNING = ["queued", "copying", "verifying"];

function limitOf(q, fallback, max) {
  const n = Number(q.get("limit"));
  return Number.isInteger(n) && n > 0 ? Math.min(n, max) : fallback;
}

// Pages of newest-first lists continue before "<at>~<row number>".
function parseBefore(q) {
  const v = q.get("before");
  if (!v) return null;
  const m = /^(.*)~(\d{1,18})$/.exec(v);
  if (!m) throw new Refusal(400, BAD_BEFORE);
  return { at: m[1], row: Number(m[2]) };
}

function page(rows, limit) {
  const more = rows.length > limit;
  const list = rows.slice(0, limit);
  const last = list[list.length - 1];
  const next = more ? `${last.at}~${last.row}` : null;
  return { list: list.map(({ row, ...r }) => r), next };
}

function newestFirst(table, columns, extraWhere = "") {
  return (
    `SELECT rowid AS row, ${columns} FROM ${table} WHERE team_id = ?1 ${extraWhere} ` +
    `AND (?2 IS NULL OR (at, rowid) < (?2, ?3)) ORDER BY at DESC, rowid DESC LIMIT ?4`
  );
}

function jobView(j) {
  return { ...j, dest_paths: JSON.parse(j.dest_paths || "[]"), dest_drives: JSON.parse(j.dest_drives || "[]"), verified: !!j.verified };
}

// GET /api/agent/live?limit=&before=: copies running now (with progress) and
// the feed of every computer, newest first.
export async function live(request, env, who) {
  const q = new URL(request.url).searchParams;
  const limit = limitOf(q, 50, 200);
  const before = parseBefore(q);
  const [running, events] = await env.DB.batch([
    env.DB.prepare(
      `SELECT * FROM jobs WHERE team_id = ?1 AND status IN (${RUNNING.map((s) => `'${s}'`).join(", ")}) ` +
        "ORDER BY updated_at DESC LIMIT 20",
    ).bind(who.team_id),
    env.DB.prepare(newestFirst("events", "at, kind, message, drive_id, bytes, count, machine_id, machine_name")).bind(
      who.team_id,
      before ? before.at : null,
      before ? before.row : null,
      limit + 1,
    ),
  ]);
  const { list, next } = page(events.results, limit);
  return json({ running: running.results.map(({ team_id, ...j }) => jobView(j)), events: list, next });
}

// GET /api/agent/deletions?limit=&before=&d=: what vanished from the studio's drives.
export async function deletions(request, env, who) {
  const q = new URL(request.url).searchParams;
  const limit = limitOf(q, 50, 200);
  const before = parseBefore(q);
  const drive = q.get("d");
  const cols =
    "at, drive_id, folder, name, item, files, bytes, how, trash_path, moved_to, machine_name, emptied_at, restored_at, " +
    "(SELECT coalesce(d.label, d.volume_name) FROM drives d WHERE d.team_id = deletions.team_id AND d.id = deletions.drive_id) AS drive";
  const { results } = await env.DB.prepare(newestFirst("deletions", cols, drive ? "AND drive_id = ?5" : ""))
    .bind(who.team_id, before ? before.at : null, before ? before.row : null, limit + 1, ...(drive ? [drive] : []))
    .all();
  const { list, next } = page(results, limit);
  return json({ deletions: list, next });
}

// Listing lines are "name TAB size TAB mtime".
function parseLine(line) {
  const [name, size, mtime] = line.split("\t");
  return { name, size: Number(size) || 0, mtime: Number(mtime) || 0 };
}

function likePattern(text) {
  return "%" + text.replace(/[\\%_]/g, (c) => "\\" + c) + "%";
}

async function drivesById(env, team) {
  const { results } = await env.DB.prepare(DRIVE_SELECT).bind(team).all();
  return new Map(results.map((d) => [d.id, driveView(d)]));
}

// GET /api/agent/search?q=&limit=&d=: files of every drive whose name holds q
// (letters A-Z in either case). `more` says the answer was cut short.
export async function search(request, env, who) {
  const q = new URL(request.url).searchParams;
  const text = (q.get("q") || "").trim();
  if ([...text].length < 2) throw new Refusal(400, SHORT_QUERY);
  if (text.length > 200) throw new Refusal(400, LONG_QUERY);
  const limit = limitOf(q, 100, 500);
  const drive = q.get("d");
  const { results } = await env.DB.prepare(
    "SELECT drive_id, path, listing FROM folders WHERE team_id = ?1 AND listing LIKE ?2 ESCAPE '\\' " +
      (drive ? "AND drive_id = ?4 " : "") +
      "ORDER BY drive_id, path, part LIMIT ?3",
  )
    .bind(who.team_id, likePattern(text), SEARCH_ROWS + 1, ...(drive ? [drive] : []))
    .all();
  const wanted = text.toLowerCase();
  const found = [];
  let more = results.length > SEARCH_ROWS;
  for (const row of results.slice(0, SEARCH_ROWS)) {
    for (const line of row.listing.split("\n")) {
      const f = parseLine(line);
      if (!f.name || !f.name.toLowerCase().includes(wanted)) continue;
      if (found.length === limit) {
        more = true;
        break;
      }
      found.push({ drive_id: row.drive_id, folder: row.path, path: row.path ? `${row.path}/${f.name}` : f.name, ...f });
    }
    if (found.length === limit && more) break;
  }
  const drives = found.length ? await drivesById(env, who.team_id) : new Map();
  const files = found.map((f) => {
    const d = drives.get(f.drive_id);
    return { ...f, drive: d ? d.name : f.drive_id, location: d ? d.location : null, mounted: d ? d.mounted : false, computer: d ? d.computer : null };
  });
  return json({ q: text, files, more });
}

// The immediate subfolders of `path` with the files and bytes below each.
function subfolders(rows, path) {
  const prefix = path ? path + "/" : "";
  const agg = new Map();
  for (const r of rows) {
    if (r.path === path || !r.path.startsWith(prefix)) continue;
    const name = r.path.slice(prefix.length).split("/")[0];
    const a = agg.get(name) || { name, path: prefix + name, files: 0, bytes: 0, newest: 0 };
    a.files += r.files || 0;
    a.bytes += r.bytes || 0;
    a.newest = Math.max(a.newest, r.newest || 0);
    agg.set(name, a);
  }
  return [...agg.values()].sort((a, b) => a.name.localeCompare(b.name));
}

// Thumbnail key of a file: SHA-1 of its name, a TAB and its size.
export function thumbKey(name, size) {
  return sha1Hex(`${name}\t${size}`);
}

async function withThumbs(env, team, files) {
  const keys = await Promise.all(files.map((f) => thumbKey(f.name, f.size)));
  const { results } = await env.DB.prepare("SELECT key FROM thumbs WHERE team_id = ?1 AND key IN (SELECT value FROM json_each(?2))")
    .bind(team, JSON.stringify(keys))
    .all();
  const held = new Set(results.map((r) => r.key));
  return files.map((f, i) => (held.has(keys[i]) ? { ...f, thumb: keys[i] } : f));
}

// GET /api/agent/folder?d=&path=&offset=&limit=: one folder of a drive, its
// subfolders with file counts, and a page of its files (with thumbnail keys
// for the thumbnails the studio holds).
export async function folder(request, env, who) {
  const q = new URL(request.url).searchParams;
  const id = q.get("d") || "";
  const path = (q.get("path") || "").replace(/^\/+|\/+$/g, "");
  const limit = limitOf(q, 500, 2000);
  const offset = Math.max(0, Number.parseInt(q.get("offset") || "0", 10) || 0);
  const under = path ? "AND (path = ?3 OR substr(path, 1, length(?3) + 1) = ?3 || '/')" : "AND ?3 = ''";
  const [drive, tree, parts] = await env.DB.batch([
    env.DB.prepare(DRIVE_SELECT + " AND d.id = ?2").bind(who.team_id, id),
    env.DB.prepare(`SELECT path, files, bytes, newest FROM folders WHERE team_id = ?1 AND drive_id = ?2 ${under}`).bind(who.team_id, id, path),
    env.DB.prepare("SELECT listing FROM folders WHERE team_id = ?1 AND drive_id = ?2 AND path = ?3 ORDER BY part").bind(who.team_id, id, path),
  ]);
  const all = parts.results.flatMap((r) => (r.listing ? r.listing.split("\n").map(parseLine) : []));
  const files = await withThumbs(env, who.team_id, all.slice(offset, offset + limit));
  return json({
    drive: drive.results.length ? driveView(drive.results[0]) : null,
    path,
    folders: subfolders(tree.results, path),
    files,
    total_files: all.length,
    offset,
    more: offset + files.length < all.length,
  });
}
