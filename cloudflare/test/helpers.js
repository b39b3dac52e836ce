// Requests against the Worker as the computers and phones make them.
import { SELF, env } from "cloudflare:test";

let counter = 0;

// A name no other test uses (tests share one database per file).
export function unique(prefix = "x") {
  counter += 1;
  return `${prefix}${counter}-${crypto.randomUUID().slice(0, 8)}`;
}

export async function api(method, path, { body, token, headers = {}, raw } = {}) {
  const h = { ...headers };
  if (token) h.authorization = `Bearer ${token}`;
  let data;
  if (raw !== undefined) data = raw;
  else if (body !== undefined) {
    data = typeof body === "string" ? body : JSON.stringify(body);
    h["content-type"] = "application/json";
  }
  const r = await SELF.fetch("https://plenvik.test" + path, { method, headers: h, body: data });
  const text = await r.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch (e) {
    json = undefined;
  }
  return { status: r.status, json, text, headers: r.headers };
}

export const PASSWORD = "correct horse 42";

// A new studio with its owner signed in from one computer.
export async function newStudio({ studio = "Studio", machine = "mac-1" } = {}) {
  const email = `${unique("owner")}@example.com`;
  // Each studio from its own address: the per-address sign-up limit is tested on its own.
  const headers = { "cf-connecting-ip": unique("198.18.") };
  const up = await api("POST", "/api/signup", { body: { studio, name: "Owner", email, password: PASSWORD }, headers });
  if (up.status !== 200) throw new Error("signup failed: " + up.text);
  const token = await signIn(email, PASSWORD, machine);
  return { email, token, team: up.json.team };
}

export async function signIn(email, password, machine = "mac-1", headers = {}) {
  const r = await api("POST", "/api/agent/login", {
    body: { email, password, machine_id: machine, machine_name: machine, platform: "Darwin", app_version: "1.0" },
    headers,
  });
  if (r.status !== 200) throw new Error("login failed: " + r.text);
  return r.json.token;
}

export function push(token, body) {
  return api("POST", "/api/agent/push", { token, body: { machine: { id: "mac-1", name: "Mac One", app_version: "1.0" }, ...body } });
}

// Every row of a table for one studio, in a fixed order, for before/after comparisons.
export async function rowsOf(table, team, order = "rowid") {
  const { results } = await env.DB.prepare(`SELECT * FROM ${table} WHERE team_id = ?1 ORDER BY ${order}`).bind(team).all();
  return results;
}

// Payloads shaped as the computers store them in their outbox.
export function drive(id, extra = {}) {
  return {
    id,
    volume_uuid: null,
    volume_name: id.toUpperCase(),
    kind: "external",
    filesystem: "apfs",
    total_bytes: 2000000000000,
    free_bytes: 1000000000000,
    file_count: 0,
    used_bytes: 0,
    last_seen: "2026-05-01T10:00:00+00:00",
    last_indexed: null,
    mounted: true,
    mounted_on: "mac-1",
    ...extra,
  };
}

export function job(id, extra = {}) {
  return {
    id,
    mode: "card_offload",
    title: "Smith wedding card 1",
    operator: "ana",
    source_path: "/Volumes/CARD",
    source_drive: "card-1",
    dest_paths: ["/Volumes/A/2026-05-01 Smith"],
    dest_drives: ["drv-a"],
    total_files: 10,
    done_files: 4,
    total_bytes: 1000,
    done_bytes: 400,
    speed_bps: 100,
    current_file: "IMG_0005.CR3",
    status: "copying",
    verified: false,
    error: null,
    started_at: "2026-05-01T10:00:00+00:00",
    finished_at: null,
    updated_at: "2026-05-01T10:00:04+00:00",
    machine_id: "mac-1",
    machine_name: "Mac One",
    ...extra,
  };
}

export function event(message, extra = {}) {
  return { at: "2026-05-01T10:00:00+00:00", drive_id: "drv-a", kind: "mount", message, bytes: null, count: null, machine_name: "Mac One", ...extra };
}

export function deletion(localId, extra = {}) {
  return {
    at: "2026-05-01T10:00:00+00:00",
    drive_id: "drv-a",
    folder: "Weddings",
    name: "IMG_1.jpg",
    item: "file",
    files: 1,
    bytes: 100,
    how: "trash",
    trash_path: null,
    moved_to: null,
    machine_name: "Mac One",
    emptied_at: null,
    restored_at: null,
    local_id: localId,
    ...extra,
  };
}

// A listing row: files as [name, size, mtime].
export function folderRow(driveId, path, part, files) {
  const listing = files.map(([n, s, m]) => `${n}\t${s}\t${m}`).join("\n");
  return {
    drive_id: driveId,
    path,
    part,
    files: files.length,
    bytes: files.reduce((a, f) => a + f[1], 0),
    newest: files.reduce((a, f) => Math.max(a, f[2]), 0),
    listing,
  };
}
