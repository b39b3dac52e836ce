#!/usr/bin/env node
// CPU time of the studio's cloud service for a full push batch.
//
//   node bench/bench_cloud_push.js            (RUNS=<n> batches of each sort, default 20)
//
// A full batch is what the agent sends at scale 1.0: 29 statements counted
// its way (rows per statement by kind) and about 300,000 bytes counted its
// way (payload texts, plus per listing row its listing's length and 120).
// It is sent to the service in its local mode (cloudflare/setup.sh --local,
// the workerd runtime with local D1), and the CPU time of the runtime's
// processes (user + system, from /proc) is read before and after:
//   1. new batches (every folder new to the service),
//   2. the same batch again (every row an update),
//   3. the batch with its last row made invalid: read and checked whole,
//      then refused with 400 before any write (the Worker's own share),
//   4. pings (token check only), the per-request floor,
//   5. sign-ins (one PBKDF2-SHA-256 of 100,000 rounds each).
// Also the service's own JavaScript for one batch (checks and statements
// without the database), timed in Node.
// The free plan allows 10 ms of CPU per request; D1's own work is not
// counted there (it runs in the database, not in the Worker).
const fs = require("node:fs");
const path = require("node:path");

const CF = path.join(__dirname, "../cloudflare");
const { startLocalService } = require(path.join(CF, "tools/local-service.cjs"));
const { FakeAgent, folderRows, nowIso } = require(path.join(CF, "tools/fake-agent.cjs"));

const RUNS = Number(process.env.RUNS || 20);
const PER_STMT = { drives_del: 3, drives: 7, drive_info: 1, jobs: 4, events: 14, deletions: 7, folders_del: 33, folders: 14 };

// CPU seconds of every workerd process in the service's process group.
function runtimeCpu(pgid) {
  const tick = 100; // USER_HZ on Linux
  let total = 0;
  for (const pid of fs.readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    } catch (e) {
      continue;
    }
    const comm = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
    const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    if (Number(f[2]) !== pgid || !comm.startsWith("workerd")) continue;
    total += (Number(f[11]) + Number(f[12])) / tick;
  }
  return total;
}

// The agent's cost of a body: statements and bytes.
function cost(body) {
  let statements = 0;
  let bytes = 0;
  for (const [kind, per] of Object.entries(PER_STMT)) {
    const rows = body[kind] || [];
    statements += Math.ceil(rows.length / per);
    for (const r of rows) bytes += kind === "folders" ? r.listing.length + 120 : kind === "folders_del" ? 80 : JSON.stringify(r).length;
  }
  return { statements, bytes };
}

// Live records first, then 500-file listings up to the byte budget.
function fullBatch(agent, n) {
  const at = nowIso();
  const body = {
    drives: Array.from({ length: 7 }, (_, i) => agent.driveRecord(`drv-${n}-${i}`, `DRIVE ${i}`)),
    drive_info: Array.from({ length: 19 }, (_, i) => ({ id: `drv-${n}-${i % 7}-${i}`, label: `Shelf ${i}`, location: "Office", notes: null })),
    jobs: Array.from({ length: 4 }, (_, i) => ({ id: `job-${n}-${i}`, mode: "card_offload", title: "Smith card", status: "copying", total_files: 800, done_files: 300, total_bytes: 2e10, done_bytes: 7e9, speed_bps: 1.8e8, current_file: "IMG_0301.CR3", dest_paths: ["/Volumes/A/x"], dest_drives: ["drv-a"], started_at: at, updated_at: at, machine_id: agent.machineId, machine_name: "Edit Mac" })),
    events: Array.from({ length: 42 }, (_, i) => ({ at, drive_id: "drv-a", kind: "files_arrived", message: `24 files arrived on 'BACKUP A' (${n}.${i})`, bytes: 6e8, count: 24, machine_name: "Edit Mac" })),
    deletions: Array.from({ length: 14 }, (_, i) => ({ at, drive_id: "drv-a", folder: "Weddings/Smith", name: `IMG_${i}.CR3`, item: "file", files: 1, bytes: 2.5e7, how: "trash", trash_path: null, moved_to: null, machine_name: "Edit Mac", emptied_at: null, restored_at: null, local_id: n * 100 + i })),
    folders_del: Array.from({ length: 33 }, (_, i) => ({ drive_id: "drv-a", path: `Old/${n}/${i}`, from_part: 0 })),
    folders: [],
  };
  let part = 0;
  for (;;) {
    const files = {};
    for (let i = 0; i < 500; i++) files[`Weddings/${n}/Card ${part}/IMG_${String(i).padStart(4, "0")}.CR3`] = [25123456 + i, 1781000000 + i];
    const row = folderRows("drv-a", files)[0];
    const next = { ...body, folders: [...body.folders, row] };
    const c = cost(next);
    if (c.statements > 29 || c.bytes > 300000) break;
    body.folders.push(row);
    part += 1;
  }
  return body;
}

async function cpuPer(service, runs, send) {
  const before = runtimeCpu(service.pid);
  const wall = Date.now();
  for (let i = 0; i < runs; i++) await send(i);
  return { cpuMs: ((runtimeCpu(service.pid) - before) * 1000) / runs, wallMs: (Date.now() - wall) / runs };
}

// The service's JavaScript for one batch, without the database.
async function jsOnly(body) {
  const { parsePush, pushStatements } = await import(path.join(CF, "src/push.js"));
  const fakeDb = { prepare: () => ({ bind: (...a) => a }) };
  const text = JSON.stringify({ machine: { id: "m", name: "M", app_version: "1" }, ...body });
  for (let i = 0; i < 20; i++) await pushStatements(fakeDb, { team_id: "t", hash: "h" }, parsePush(text));
  const start = process.cpuUsage();
  for (let i = 0; i < RUNS; i++) await pushStatements(fakeDb, { team_id: "t", hash: "h" }, parsePush(text));
  const used = process.cpuUsage(start);
  return (used.user + used.system) / 1000 / RUNS;
}

async function main() {
  const service = await startLocalService();
  try {
    const agent = new FakeAgent({ url: service.url, machineName: "Edit Mac" });
    const email = `bench-${Date.now()}@example.com`;
    await agent.signUp("Bench Studio", "Ana", email, "bench password");
    const sample = fullBatch(agent, 0);
    const c = cost(sample);
    const size = JSON.stringify(sample).length;
    console.log(`full batch: ${c.statements} statements, ${c.bytes.toLocaleString("en-US")} bytes by the agent's count, body ${size.toLocaleString("en-US")} bytes, ${sample.folders.length} listings of 500 files`);
    await agent.push(sample); // warm-up
    const fresh = await cpuPer(service, RUNS, (i) => agent.push(fullBatch(agent, i + 1)));
    const same = await cpuPer(service, RUNS, () => agent.push(sample));
    const spoilt = { ...sample, folders: [...sample.folders.slice(0, -1), { ...sample.folders.at(-1), part: -1 }] };
    const refused = await cpuPer(service, RUNS, async () => {
      const r = await agent.req("POST", "/api/agent/push", { machine: { id: agent.machineId }, ...spoilt });
      if (r.status !== 400) throw new Error("expected a refusal: " + r.text);
    });
    const ping = await cpuPer(service, RUNS, () => agent.ok("GET", "/api/agent/ping"));
    // Sign-ins from another machine id, so the benchmark's own token stays valid.
    const signer = new FakeAgent({ url: service.url, machineId: "bench-signer" });
    const signin = await cpuPer(service, Math.min(RUNS, 8), () => signer.signIn(email, "bench password"));
    const js = await jsOnly(sample);
    const f = (x) => x.toFixed(1);
    console.log(`runtime CPU per new batch:      ${f(fresh.cpuMs)} ms (wall ${f(fresh.wallMs)} ms)`);
    console.log(`runtime CPU per repeated batch: ${f(same.cpuMs)} ms (wall ${f(same.wallMs)} ms)`);
    console.log(`runtime CPU per refused batch:  ${f(refused.cpuMs)} ms (wall ${f(refused.wallMs)} ms)`);
    console.log(`runtime CPU per ping:           ${f(ping.cpuMs)} ms (wall ${f(ping.wallMs)} ms)`);
    console.log(`runtime CPU per sign-in:        ${f(signin.cpuMs)} ms (wall ${f(signin.wallMs)} ms)`);
    console.log(`service JavaScript per batch (Node, no database): ${f(js)} ms`);
  } finally {
    await service.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
