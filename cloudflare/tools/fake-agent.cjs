// Plays a Plenvik computer's side of the service's protocol: the same paths,
// headers, bodies and listing format the agent uses. Used by the tests (and
// the benchmark) until they drive the real agent; also fills a local service
// with a demo studio:
//
//   node tools/fake-agent.cjs demo http://127.0.0.1:8787
const crypto = require("node:crypto");

const CHUNK_FILES = 500;

// Listing rows of one drive's files ({"folder/name": [size, mtime]}), as the
// agent builds them: per folder, names in byte order, 500 to a part.
function folderRows(driveId, files) {
  const byFolder = new Map();
  for (const [p, [size, mtime]] of Object.entries(files)) {
    const cut = p.lastIndexOf("/");
    const folder = cut < 0 ? "" : p.slice(0, cut);
    if (!byFolder.has(folder)) byFolder.set(folder, []);
    byFolder.get(folder).push({ name: p.slice(cut + 1), size, mtime: Math.floor(mtime) });
  }
  const rows = [];
  for (const [folder, list] of byFolder) {
    list.sort((a, b) => Buffer.compare(Buffer.from(a.name), Buffer.from(b.name)));
    for (let part = 0; part * CHUNK_FILES < list.length; part++) {
      const chunk = list.slice(part * CHUNK_FILES, (part + 1) * CHUNK_FILES);
      rows.push({
        drive_id: driveId,
        path: folder,
        part,
        files: chunk.length,
        bytes: chunk.reduce((a, f) => a + f.size, 0),
        newest: chunk.reduce((a, f) => Math.max(a, f.mtime), 0),
        listing: chunk.map((f) => `${f.name.replace(/[\t\n\r]/g, " ")}\t${f.size}\t${f.mtime}`).join("\n"),
      });
    }
  }
  return rows;
}

function nowIso() {
  return new Date().toISOString().slice(0, 19) + "+00:00";
}

// The thumbnail key: SHA-1 of the name, a TAB and the size.
function thumbKey(name, size) {
  return crypto.createHash("sha1").update(`${name}\t${size}`).digest("hex");
}

class FakeAgent {
  constructor({ url, machineId = "mac-" + crypto.randomUUID().slice(0, 8), machineName = "Studio Mac" }) {
    this.url = url.replace(/\/+$/, "");
    this.machineId = machineId;
    this.machineName = machineName;
    this.token = "";
    this.team = null;
  }

  async req(method, path, body, { token = this.token, raw, type } = {}) {
    const headers = { "user-agent": "Fenlark/0-test" };
    if (raw === undefined) headers["content-type"] = "application/json";
    else headers["content-type"] = type || "image/jpeg";
    if (token) headers.authorization = `Bearer ${token}`;
    const r = await fetch(this.url + path, { method, headers, body: raw !== undefined ? raw : body === undefined ? undefined : JSON.stringify(body) });
    const text = await r.text();
    let json;
    try {
      json = text ? JSON.parse(text) : null;
    } catch (e) {
      json = undefined;
    }
    return { status: r.status, json, text };
  }

  async ok(method, path, body, opts) {
    const r = await this.req(method, path, body, opts);
    if (r.status !== 200) throw new Error(`${method} ${path}: HTTP ${r.status} ${r.text}`);
    return r.json;
  }

  async signIn(email, password) {
    const device = { machine_id: this.machineId, machine_name: this.machineName, platform: "Darwin", app_version: "0-test" };
    const answer = await this.ok("POST", "/api/agent/login", { email, password, ...device }, { token: "" });
    this.token = answer.token;
    this.team = answer.team;
    return answer;
  }

  async signUp(studio, name, email, password) {
    await this.ok("POST", "/api/signup", { studio, name, email, password }, { token: "" });
    return this.signIn(email, password);
  }

  async join(code, name, email, password) {
    await this.ok("POST", "/api/join", { code, name, email, password }, { token: "" });
    return this.signIn(email, password);
  }

  push(body) {
    return this.ok("POST", "/api/agent/push", { machine: { id: this.machineId, name: this.machineName, app_version: "0-test" }, ...body });
  }

  driveRecord(id, name, { mounted = true, files = {}, total = 2e12 } = {}) {
    const sizes = Object.values(files).map((f) => f[0]);
    return {
      id,
      volume_uuid: null,
      volume_name: name,
      kind: "external",
      filesystem: "apfs",
      total_bytes: total,
      free_bytes: total / 2,
      file_count: sizes.length,
      used_bytes: sizes.reduce((a, b) => a + b, 0),
      last_seen: nowIso(),
      last_indexed: nowIso(),
      mounted,
      mounted_on: mounted ? this.machineId : null,
    };
  }

  // A drive plugged in and indexed: its record, a feed line, then its folders.
  async plugDrive(id, name, files = {}) {
    await this.push({
      drives: [this.driveRecord(id, name, { files })],
      events: [{ at: nowIso(), drive_id: id, kind: "mount", message: `'${name}' connected`, bytes: null, count: null, machine_name: this.machineName }],
    });
    const rows = folderRows(id, files);
    for (let i = 0; i < rows.length; i += 14) await this.push({ folders: rows.slice(i, i + 14) });
  }

  event(kind, message, extra = {}) {
    return this.push({ events: [{ at: nowIso(), drive_id: null, kind, message, bytes: null, count: null, machine_name: this.machineName, ...extra }] });
  }

  job(job) {
    return this.push({ jobs: [{ machine_id: this.machineId, machine_name: this.machineName, updated_at: nowIso(), ...job }] });
  }

  // Every listing row of a drive, page by page with the agent's cursor.
  async seed(driveId) {
    const rows = [];
    let after = "";
    for (;;) {
      const qs = new URLSearchParams([["d", driveId], ["after", after]]).toString();
      const page = await this.ok("GET", `/api/agent/seed?${qs}`);
      if (!page || !page.length) return rows;
      rows.push(...page);
      if (page.length < 100) return rows;
      const last = page[page.length - 1];
      after = `${last.path}\u0001${String(last.part).padStart(6, "0")}`;
    }
  }
}

// A small studio to look at: two computers, three drives, a copy running.
async function demo(url) {
  const password = "demo password";
  const email = `demo-${Date.now()}@example.com`;
  const mac = new FakeAgent({ url, machineName: "Edit Mac" });
  await mac.signUp("Fjord Wedding Films", "Ana", email, password);
  const laptop = new FakeAgent({ url, machineName: "Laptop" });
  await laptop.signIn(email, password);
  const photos = {};
  for (let i = 1; i <= 40; i++) photos[`2026/2026-06-14 Smith & Lee/Photo/CARD01/IMG_${String(i).padStart(4, "0")}.CR3`] = [25e6 + i, 1781000000 + i];
  photos["2026/2026-06-14 Smith & Lee/Video/A001.MP4"] = [4.2e9, 1781000500];
  await mac.plugDrive("drv-demo-a", "BACKUP A", photos);
  await laptop.plugDrive("drv-demo-b", "SHOOT 7", { "2026/2026-07-02 Berg/Photo/CARD01/DSC_0001.NEF": [31e6, 1782000000] });
  await mac.push({ drive_info: [{ id: "drv-demo-a", label: "Backup A (blue)", location: "Office shelf 2", notes: null }] });
  await mac.job({ id: "job-demo", mode: "card_offload", title: "Smith & Lee — card 2", status: "copying", total_files: 812, done_files: 301, total_bytes: 21e9, done_bytes: 7.7e9, speed_bps: 182e6, current_file: "IMG_0302.CR3", started_at: nowIso() });
  await laptop.event("files_trashed", "3 files from 'SHOOT 7' moved to the Trash", { drive_id: "drv-demo-b", count: 3 });
  return { email, password };
}

if (require.main === module) {
  const [cmd, url] = process.argv.slice(2);
  if (cmd !== "demo" || !url) {
    console.error("usage: node tools/fake-agent.cjs demo <service address>");
    process.exit(2);
  }
  demo(url).then(
    (who) => console.log(`Demo studio made. Sign in on ${url} as ${who.email} / ${who.password}`),
    (e) => {
      console.error(e.message);
      process.exit(1);
    },
  );
}

module.exports = { FakeAgent, folderRows, thumbKey, nowIso, demo };
