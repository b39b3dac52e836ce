// POST /api/agent/push: one computer's batch of records and folder listings,
// checked whole and then stored in one D1 batch (one transaction), so a batch
// is stored entirely or not at all. Every write is keyed by the record's
// identity, so the same batch sent again leaves the same state.
import { Refusal, json, readText, nowIso } from "./http.js";

export const MAX_PUSH_BYTES = 2000000;
export const MAX_PUSH_ROWS = 5000;
export const PUSH_TOO_LARGE = "The push body is too large (limit 2,000,000 bytes); send smaller batches.";
export const PUSH_TOO_MANY = "The push holds too many rows (limit 5,000); send smaller batches.";
export const NO_MACHINE = "machine: expected an object with a non-empty text id.";

const TEXT_MAX = 20000;
const LISTING_MAX = 1000000;

// Field types: id = non-empty text; text = text or null; num = finite number
// or null; count = whole number >= 0; bool = true/false (or 1/0) or null;
// list = list of text (or its JSON text); path = text, "" allowed; listing = text.
const KINDS = {
  drives_del: { id: "id", forget: "bool" },
  drives: {
    id: "id", volume_uuid: "text", volume_name: "text", kind: "text", filesystem: "text",
    total_bytes: "num", free_bytes: "num", file_count: "num", used_bytes: "num",
    last_seen: "text", last_indexed: "text", mounted: "bool", mounted_on: "text",
  },
  drive_info: { id: "id", label: "text", location: "text", notes: "text" },
  jobs: {
    id: "id", mode: "text", title: "text", operator: "text", source_path: "text", source_drive: "text",
    dest_paths: "list", dest_drives: "list", total_files: "num", done_files: "num", total_bytes: "num",
    done_bytes: "num", speed_bps: "num", current_file: "text", status: "text", verified: "bool",
    error: "text", started_at: "text", finished_at: "text", updated_at: "text", machine_id: "text", machine_name: "text",
  },
  events: { at: "text", drive_id: "text", kind: "text", message: "text", bytes: "num", count: "num", machine_name: "text" },
  deletions: {
    local_id: "count", at: "text", drive_id: "text", folder: "text", name: "text", item: "text", files: "num",
    bytes: "num", how: "text", trash_path: "text", moved_to: "text", machine_name: "text", emptied_at: "text", restored_at: "text",
  },
  folders_del: { drive_id: "id", path: "path", from_part: "count" },
  folders: { drive_id: "id", path: "path", part: "count", files: "num", bytes: "num", newest: "num", listing: "listing" },
};

export const PUSH_KEYS = Object.keys(KINDS);

function bad(where, what) {
  return new Refusal(400, `${where}: expected ${what}.`);
}

function checkText(v, where, max) {
  if (typeof v !== "string") throw bad(where, "text");
  if (v.length > max) throw bad(where, `text of at most ${max} characters`);
  return v;
}

const CHECKS = {
  id: (v, w) => {
    if (typeof v !== "string" || v === "" || v.length > 500) throw bad(w, "non-empty text");
    return v;
  },
  text: (v, w) => (v == null ? null : checkText(v, w, TEXT_MAX)),
  path: (v, w) => checkText(v ?? "", w, TEXT_MAX),
  listing: (v, w) => checkText(v, w, LISTING_MAX),
  num: (v, w) => {
    if (v == null) return null;
    if (typeof v !== "number" || !Number.isFinite(v)) throw bad(w, "a number");
    return v;
  },
  count: (v, w) => {
    if (!Number.isInteger(v) || v < 0) throw bad(w, "a whole number of 0 or more");
    return v;
  },
  bool: (v, w) => {
    if (v == null) return null;
    if (v === true || v === 1) return 1;
    if (v === false || v === 0) return 0;
    throw bad(w, "true or false");
  },
  list: (v, w) => {
    let list = v ?? [];
    if (typeof list === "string") {
      try {
        list = JSON.parse(list);
      } catch (e) {
        throw bad(w, "a list of text");
      }
    }
    if (!Array.isArray(list) || !list.every((x) => typeof x === "string")) throw bad(w, "a list of text");
    return JSON.stringify(list);
  },
};

// The row with exactly the kind's fields, each checked; a refusal names the first fault.
function normalRow(kind, row, where) {
  if (row === null || typeof row !== "object" || Array.isArray(row)) throw bad(where, "an object");
  const out = {};
  for (const [name, type] of Object.entries(KINDS[kind])) out[name] = CHECKS[type](row[name], `${where}.${name}`);
  return out;
}

// The whole body checked and normalised: {machine, rows: {kind: [...]}, ignored}.
export function parsePush(text) {
  let body;
  try {
    body = JSON.parse(text);
  } catch (e) {
    throw new Refusal(400, "The push body is not valid JSON.");
  }
  if (body === null || typeof body !== "object" || Array.isArray(body)) throw new Refusal(400, "The push body must be a JSON object.");
  const m = body.machine;
  if (m === null || typeof m !== "object" || typeof m.id !== "string" || m.id === "" || m.id.length > 500) {
    throw new Refusal(400, NO_MACHINE);
  }
  const machine = { id: m.id, name: CHECKS.text(m.name, "machine.name"), app_version: CHECKS.text(m.app_version, "machine.app_version") };
  const rows = {};
  let total = 0;
  for (const kind of PUSH_KEYS) {
    const list = body[kind];
    if (list === undefined) continue;
    if (!Array.isArray(list)) throw bad(kind, "a list");
    total += list.length;
    if (total > MAX_PUSH_ROWS) throw new Refusal(413, PUSH_TOO_MANY);
    rows[kind] = list.map((r, i) => normalRow(kind, r, `${kind}[${i}]`));
  }
  // Kinds this service does not know (a newer agent's) are accepted and left out.
  const ignored = Object.keys(body).filter((k) => k !== "machine" && !(k in KINDS));
  return { machine, rows, ignored };
}

// Empty label texts are stored as none, as the agent does.
function tidyInfo(rows) {
  for (const r of rows) for (const k of ["label", "location", "notes"]) if (r[k] === "") r[k] = null;
}

// Feed lines have no identity across computers: a 64-bit digest of their
// content is their key (per computer). Two 32-bit multiplicative hashes with
// different seeds; cheap enough to run on every line of a batch.
export function lineKey(text) {
  let h1 = 0xdeadbeef;
  let h2 = 0x41c6ce57;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    h1 = Math.imul(h1 ^ c, 2654435761);
    h2 = Math.imul(h2 ^ c, 1597334677);
  }
  h1 = Math.imul(h1 ^ (h1 >>> 16), 2246822507) ^ Math.imul(h2 ^ (h2 >>> 13), 3266489909);
  h2 = Math.imul(h2 ^ (h2 >>> 16), 2246822507) ^ Math.imul(h1 ^ (h1 >>> 13), 3266489909);
  return (h1 >>> 0).toString(16).padStart(8, "0") + (h2 >>> 0).toString(16).padStart(8, "0");
}

function withUids(events) {
  return events.map((e) => ({ ...e, uid: lineKey(JSON.stringify([e.at, e.drive_id, e.kind, e.message, e.bytes, e.count])) }));
}

const col = (names) => names.map((n) => `value ->> '${n}'`).join(", ");
const sets = (names) => names.map((n) => `${n} = excluded.${n}`).join(", ");

const DRIVE_COLS = Object.keys(KINDS.drives).filter((n) => n !== "id" && n !== "mounted");
const JOB_COLS = Object.keys(KINDS.jobs).filter((n) => n !== "id");
const EVENT_COLS = Object.keys(KINDS.events);
const DELETION_COLS = Object.keys(KINDS.deletions).filter((n) => n !== "local_id");
const FOLDER_COLS = ["files", "bytes", "newest", "listing"];

// ?1 is always the studio, ?2 the list of rows as JSON (?3 where named).
const SQL = {
  drives:
    `INSERT INTO drives (team_id, id, mounted, ${DRIVE_COLS.join(", ")}) ` +
    `SELECT ?1, value ->> 'id', coalesce(value ->> 'mounted', 0), ${col(DRIVE_COLS)} FROM json_each(?2) WHERE true ` +
    `ON CONFLICT (team_id, id) DO UPDATE SET mounted = excluded.mounted, ${sets(DRIVE_COLS)} ` +
    // A computer that saw the drive longer ago (say, one signing in for the
    // first time) must not undo what a later sighting recorded.
    `WHERE drives.last_seen IS NULL OR excluded.last_seen IS NULL OR excluded.last_seen >= drives.last_seen`,
  drive_info:
    `INSERT INTO drives (team_id, id, label, location, notes, info_at) ` +
    `SELECT ?1, value ->> 'id', value ->> 'label', value ->> 'location', value ->> 'notes', ?3 FROM json_each(?2) WHERE true ` +
    `ON CONFLICT (team_id, id) DO UPDATE SET label = excluded.label, location = excluded.location, notes = excluded.notes, info_at = excluded.info_at`,
  jobs:
    `INSERT INTO jobs (team_id, id, ${JOB_COLS.join(", ")}) SELECT ?1, value ->> 'id', ${col(JOB_COLS)} FROM json_each(?2) WHERE true ` +
    `ON CONFLICT (team_id, id) DO UPDATE SET ${sets(JOB_COLS)} ` +
    `WHERE jobs.updated_at IS NULL OR excluded.updated_at IS NULL OR excluded.updated_at >= jobs.updated_at`,
  events:
    `INSERT INTO events (team_id, machine_id, uid, ${EVENT_COLS.join(", ")}) ` +
    `SELECT ?1, ?3, value ->> 'uid', ${col(EVENT_COLS)} FROM json_each(?2) WHERE true ON CONFLICT DO NOTHING`,
  deletions:
    `INSERT INTO deletions (team_id, machine_id, local_id, ${DELETION_COLS.join(", ")}) ` +
    `SELECT ?1, ?3, value ->> 'local_id', ${col(DELETION_COLS)} FROM json_each(?2) WHERE true ` +
    `ON CONFLICT (team_id, machine_id, local_id) DO UPDATE SET ${sets(DELETION_COLS)}`,
  folders_del:
    `DELETE FROM folders WHERE rowid IN (SELECT f.rowid FROM json_each(?2) j JOIN folders f ` +
    `ON f.team_id = ?1 AND f.drive_id = j.value ->> 'drive_id' AND f.path = j.value ->> 'path' AND f.part >= j.value ->> 'from_part')`,
  folders:
    `INSERT INTO folders (team_id, drive_id, path, part, ${FOLDER_COLS.join(", ")}) ` +
    `SELECT ?1, value ->> 'drive_id', value ->> 'path', value ->> 'part', ${col(FOLDER_COLS)} FROM json_each(?2) WHERE true ` +
    `ON CONFLICT (team_id, drive_id, path, part) DO UPDATE SET ${sets(FOLDER_COLS)}`,
};

const FORGET_IDS = "SELECT value ->> 'id' FROM json_each(?2) WHERE value ->> 'forget' = 1";

// A removed drive (forget) loses its listings, deletion records and labels;
// copy history and feed lines stay, as they do on the computer. A dropped
// duplicate entry (no forget) goes only when nothing in the cloud hangs on it:
// no listing, no label, not plugged in anywhere.
const DRIVES_DEL = {
  forget: [
    `DELETE FROM folders WHERE team_id = ?1 AND drive_id IN (${FORGET_IDS})`,
    `DELETE FROM deletions WHERE team_id = ?1 AND drive_id IN (${FORGET_IDS})`,
    `DELETE FROM drives WHERE team_id = ?1 AND id IN (${FORGET_IDS})`,
  ],
  duplicate:
    `DELETE FROM drives WHERE team_id = ?1 AND id IN (SELECT value ->> 'id' FROM json_each(?2) WHERE coalesce(value ->> 'forget', 0) = 0) ` +
    `AND label IS NULL AND location IS NULL AND notes IS NULL AND mounted = 0 ` +
    `AND NOT EXISTS (SELECT 1 FROM folders f WHERE f.team_id = drives.team_id AND f.drive_id = drives.id)`,
};

function drivesDelStatements(db, team, rows) {
  const list = JSON.stringify(rows);
  const out = [];
  if (rows.some((r) => r.forget === 1)) out.push(...DRIVES_DEL.forget.map((s) => db.prepare(s).bind(team, list)));
  if (rows.some((r) => r.forget !== 1)) out.push(db.prepare(DRIVES_DEL.duplicate).bind(team, list));
  return out;
}

// The statements of one checked batch, in the order the agent sends its kinds.
export function pushStatements(db, who, push) {
  const { machine, rows } = push;
  const team = who.team_id;
  const now = nowIso();
  const out = [];
  const add = (kind, ...more) => {
    if (rows[kind] && rows[kind].length) out.push(db.prepare(SQL[kind]).bind(team, JSON.stringify(rows[kind]), ...more));
  };
  if (rows.drives_del && rows.drives_del.length) out.push(...drivesDelStatements(db, team, rows.drives_del));
  add("drives");
  if (rows.drive_info) tidyInfo(rows.drive_info);
  add("drive_info", now);
  add("jobs");
  if (rows.events) rows.events = withUids(rows.events);
  add("events", machine.id);
  add("deletions", machine.id);
  add("folders_del");
  add("folders");
  out.push(
    db
      .prepare(
        "INSERT INTO computers (team_id, id, name, app_version, last_push) VALUES (?1, ?2, ?3, ?4, ?5) " +
          "ON CONFLICT (team_id, id) DO UPDATE SET name = excluded.name, app_version = excluded.app_version, last_push = excluded.last_push",
      )
      .bind(team, machine.id, machine.name, machine.app_version, now),
    db.prepare("UPDATE tokens SET last_used = ?1 WHERE hash = ?2").bind(now, who.hash),
  );
  return out;
}

export async function push(request, env, who) {
  const text = await readText(request, MAX_PUSH_BYTES, PUSH_TOO_LARGE);
  const parsed = parsePush(text);
  await env.DB.batch(pushStatements(env.DB, who, parsed));
  const stored = Object.fromEntries(Object.entries(parsed.rows).map(([k, v]) => [k, v.length]));
  return json({ ok: true, stored, ...(parsed.ignored.length ? { ignored: parsed.ignored } : {}) });
}
