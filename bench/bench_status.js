#!/usr/bin/env node
// Status latency and idle memory of the console agent.
//
//   node bench/bench_status.js [path/to/plenvik]      (default build/orvid/plenvik)
//
// 1. GET /api/status at 50 requests per second for 20 s, with 20 drives
//    mounted, while a drive of 200,000 files is being indexed: p50/p99/max.
//    Target: p99 under 20 ms.
// 2. Resident memory of the idle agent over a catalogue of 1,000,000 files.
//    Target: under 60 MB.
// Needs the sqlite3 command-line tool. Uses temporary folders only.
// BIG=<files> changes the big drive's size; NOMEM=1 skips the memory part.
const { spawn, execFileSync } = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const os = require("node:os");
const path = require("node:path");

const BIN = path.resolve(process.argv[2] || path.join(__dirname, "../build/orvid/plenvik"));
const RATE = 50;
const SECONDS = 20;
const BIG_FILES = Number(process.env.BIG || 200000);
const CATALOGUE = 1000000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const keepAlive = new http.Agent({ keepAlive: true, maxSockets: 16 });

function get(port, pathname) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: "127.0.0.1", port, path: pathname, agent: keepAlive }, (res) => {
      let body = "";
      res.on("data", (d) => (body += d));
      res.on("end", () => resolve({ status: res.statusCode, body }));
    });
    req.on("error", reject);
  });
}

async function startAgent(home, vols) {
  fs.writeFileSync(path.join(home, "config.json"), JSON.stringify({ volumes_root: vols, port: 28770 }));
  const proc = spawn(BIN, ["--no-menubar"], { env: { ...process.env, ORVID_HOME: home }, stdio: ["ignore", "pipe", "inherit"] });
  let out = "";
  proc.stdout.on("data", (d) => (out += d));
  for (let i = 0; i < 100 && !/open http:\/\/127\.0\.0\.1:(\d+)/.test(out); i++) await sleep(100);
  const port = Number(out.match(/open http:\/\/127\.0\.0\.1:(\d+)/)[1]);
  return { proc, port };
}

function post(port, pathname, body) {
  return new Promise((resolve, reject) => {
    const data = JSON.stringify(body);
    const req = http.request({ host: "127.0.0.1", port, path: pathname, method: "POST", agent: keepAlive,
      headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(data) } }, (res) => {
      res.resume();
      res.on("end", () => resolve(res.statusCode));
    });
    req.on("error", reject);
    req.end(data);
  });
}

async function status(port) {
  return JSON.parse((await get(port, "/api/status")).body);
}

async function until(check, ms, what) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const v = await check();
    if (v) return v;
    await sleep(200);
  }
  throw new Error("timed out waiting for " + what);
}

function stop(proc) {
  return new Promise((resolve) => {
    proc.on("exit", resolve);
    proc.kill("SIGINT");
  });
}

function pct(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

async function latency() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "bench-home-"));
  const vols = fs.mkdtempSync(path.join(os.tmpdir(), "bench-vols-"));
  const staging = fs.mkdtempSync(path.join(os.tmpdir(), "bench-big-"));
  try {
    for (let d = 0; d < 20; d++) {
      fs.mkdirSync(path.join(vols, "Drive " + String(d).padStart(2, "0"), "Weddings"), { recursive: true });
      for (let f = 0; f < 50; f++) fs.writeFileSync(path.join(vols, "Drive " + String(d).padStart(2, "0"), "Weddings", f + ".jpg"), "x");
    }
    // The big drive is made aside and moved in whole, as a mount would appear.
    const big = path.join(staging, "Big Drive");
    for (let i = 0; i < BIG_FILES; i++) {
      const dir = path.join(big, "Weddings", "w" + Math.floor(i / 1000));
      if (i % 1000 === 0) fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(path.join(dir, "IMG_" + i + ".CR3"), "");
    }
    const { proc, port } = await startAgent(home, vols);
    await until(async () => {
      const st = await status(port);
      return !st.starting && st.volumes.length === 20 && st.volumes.every((v) => v.last_indexed && !v.stage && !v.queued);
    }, 120000, "20 drives indexed");

    fs.renameSync(big, path.join(vols, "Big Drive"));
    await until(async () => (await status(port)).volumes.some((v) => v.volume_name === "Big Drive" && v.stage === "scanning"), 30000, "the big drive scanning");

    // Keep the big drive under index for the whole run: when a pass ends, queue another.
    const bigId = (await status(port)).volumes.find((v) => v.volume_name === "Big Drive").id;
    let passes = 1;
    const keepIndexing = setInterval(async () => {
      const big = (await status(port)).volumes.find((v) => v.id === bigId);
      if (big && !big.stage && !big.queued) {
        passes++;
        await post(port, "/api/reindex", { drive_id: bigId });
      }
    }, 300);
    const times = [];
    const during = []; // answered while the big drive was still being indexed
    let failures = 0;
    const pending = [];
    const t0 = Date.now();
    for (let i = 0; i < RATE * SECONDS; i++) {
      const due = t0 + (i * 1000) / RATE;
      const wait = due - Date.now();
      if (wait > 0) await sleep(wait);
      const start = process.hrtime.bigint();
      pending.push(
        get(port, "/api/status").then(
          (r) => {
            if (r.status !== 200) failures++;
            const ms = Number(process.hrtime.bigint() - start) / 1e6;
            times.push(ms);
            const big = JSON.parse(r.body).volumes.find((v) => v.volume_name === "Big Drive");
            if (big && big.stage) during.push(ms);
          },
          () => failures++,
        ),
      );
    }
    await Promise.all(pending);
    clearInterval(keepIndexing);
    const st = await status(port);
    const bigNow = st.volumes.find((v) => v.volume_name === "Big Drive");
    await stop(proc);
    times.sort((a, b) => a - b);
    during.sort((a, b) => a - b);
    console.log(`status latency: ${times.length} requests at ${RATE}/s over ${SECONDS} s, ${st.volumes.length} drives mounted, ${failures} failed`);
    console.log(`  p50 ${pct(times, 50).toFixed(2)} ms  p99 ${pct(times, 99).toFixed(2)} ms  max ${times[times.length - 1].toFixed(2)} ms  (target p99 < 20 ms)`);
    if (during.length) console.log(`  while indexing (${during.length} requests): p50 ${pct(during, 50).toFixed(2)} ms  p99 ${pct(during, 99).toFixed(2)} ms  max ${during[during.length - 1].toFixed(2)} ms`);
    console.log(`  big drive: ${bigNow.file_count} files catalogued, ${passes} index pass(es) started during the run`);
  } finally {
    for (const d of [home, vols, staging]) fs.rmSync(d, { recursive: true, force: true });
  }
}

async function memory() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "bench-home-"));
  const vols = fs.mkdtempSync(path.join(os.tmpdir(), "bench-vols-"));
  try {
    // A first run creates the database; the catalogue is then filled directly.
    let { proc, port } = await startAgent(home, vols);
    await until(async () => !(await status(port)).starting, 30000, "start-up");
    await stop(proc);
    const db = path.join(home, "orvid.sqlite");
    execFileSync("sqlite3", [db,
      `INSERT INTO drives(id, volume_name, kind, mounted, file_count) VALUES ('drv-shelf', 'Shelf', 'external', 0, ${CATALOGUE});
       WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < ${CATALOGUE})
       INSERT INTO files(drive_id, path, name, ext, size, mtime, present, updated_at, folder)
       SELECT 'drv-shelf', 'Weddings/w' || (i / 1000) || '/IMG_' || i || '.CR3', 'IMG_' || i || '.CR3', 'cr3',
              25000000 + i, 1700000000.5, 1, '2026-01-01T00:00:00+00:00', 'Weddings/w' || (i / 1000) FROM c;`]);
    const count = execFileSync("sqlite3", [db, "SELECT COUNT(*) FROM files"]).toString().trim();
    ({ proc, port } = await startAgent(home, vols));
    await until(async () => !(await status(port)).starting, 60000, "start-up");
    for (let i = 0; i < 50; i++) await status(port); // the panel open for a while
    await sleep(10000);
    const rss = fs.readFileSync(`/proc/${proc.pid}/status`, "utf8").match(/VmRSS:\s+(\d+) kB/)[1];
    const hwm = fs.readFileSync(`/proc/${proc.pid}/status`, "utf8").match(/VmHWM:\s+(\d+) kB/)[1];
    await stop(proc);
    console.log(`idle memory over ${count} catalogued files: RSS ${(rss / 1024).toFixed(1)} MB (peak ${(hwm / 1024).toFixed(1)} MB; target < 60 MB)`);
  } finally {
    for (const d of [home, vols]) fs.rmSync(d, { recursive: true, force: true });
  }
}

(async () => {
  await latency();
  if (!process.env.NOMEM) await memory();
  keepAlive.destroy();
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
