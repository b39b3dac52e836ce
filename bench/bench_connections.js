#!/usr/bin/env node
// The panel under a crowd of slow and idle connections.
//
//   node bench/bench_connections.js [path/to/plenvik]   (default build/orvid/plenvik)
//
// Opens IDLE connections that never send anything and SLOW connections that
// send their request one byte a second, then asks GET /api/status at 20
// requests per second for 20 s on fresh connections: p50/p99/max, the agent's
// thread count while it lasts, and how long the slow clients stayed connected.
// IDLE and SLOW (default 1000 each) change the crowd. Temporary folders only.
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");

const BIN = path.resolve(process.argv[2] || path.join(__dirname, "../build/orvid/plenvik"));
const IDLE = Number(process.env.IDLE || 1000);
const SLOW = Number(process.env.SLOW || 1000);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function startAgent(home) {
  fs.mkdirSync(path.join(home, "vols"));
  fs.writeFileSync(path.join(home, "config.json"), JSON.stringify({ volumes_root: path.join(home, "vols"), port: 28790 }));
  const proc = spawn(BIN, ["--no-menubar"], { env: { ...process.env, ORVID_HOME: home }, stdio: ["ignore", "pipe", "inherit"] });
  let out = "";
  proc.stdout.on("data", (d) => (out += d));
  for (let i = 0; i < 100 && !/open http:\/\/127\.0\.0\.1:(\d+)/.test(out); i++) await sleep(100);
  return { proc, port: Number(out.match(/open http:\/\/127\.0\.0\.1:(\d+)/)[1]) };
}

function threads(pid) {
  const m = fs.readFileSync(`/proc/${pid}/status`, "utf8").match(/^Threads:\s+(\d+)/m);
  return Number(m[1]);
}

function statusOnce(port) {
  const t0 = process.hrtime.bigint();
  return new Promise((resolve) => {
    const req = http.get({ host: "127.0.0.1", port, path: "/api/status", agent: false }, (res) => {
      res.resume();
      res.on("end", () => resolve({ ms: Number(process.hrtime.bigint() - t0) / 1e6, status: res.statusCode }));
    });
    req.on("error", () => resolve({ ms: Number(process.hrtime.bigint() - t0) / 1e6, status: -1 }));
  });
}

function crowd(port, n, slow) {
  const request = `GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`;
  const socks = [];
  for (let i = 0; i < n; i++) {
    const s = net.connect(port, "127.0.0.1");
    const entry = { s, opened: Date.now(), closedAfter: null, answer: "" };
    s.on("data", (d) => (entry.answer += d));
    s.on("close", () => (entry.closedAfter = (Date.now() - entry.opened) / 1000));
    s.on("error", () => {});
    if (slow) {
      let at = 0;
      entry.timer = setInterval(() => {
        if (entry.closedAfter !== null || at >= request.length) return clearInterval(entry.timer);
        s.write(request[at++]);
      }, 1000);
    }
    socks.push(entry);
  }
  return socks;
}

function pct(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function main() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "plenvik-conn-"));
  const { proc, port } = await startAgent(home);
  const baseThreads = threads(proc.pid);
  const idle = crowd(port, IDLE, false);
  const slow = crowd(port, SLOW, true);
  await sleep(1000);
  const times = [];
  let maxThreads = 0, failed = 0;
  for (let i = 0; i < 400; i++) {
    const r = await statusOnce(port);
    if (r.status !== 200) failed++;
    times.push(r.ms);
    maxThreads = Math.max(maxThreads, threads(proc.pid));
    await sleep(50);
  }
  await sleep(2000);
  times.sort((a, b) => a - b);
  const slowOpen = slow.filter((e) => e.closedAfter === null).length;
  const idleOpen = idle.filter((e) => e.closedAfter === null).length;
  const slowLongest = Math.max(...slow.map((e) => e.closedAfter ?? Infinity));
  console.log(`crowd: ${IDLE} idle + ${SLOW} slow connections`);
  console.log(`status over ${times.length} fresh connections: p50 ${pct(times, 50).toFixed(1)} ms, ` +
              `p99 ${pct(times, 99).toFixed(1)} ms, max ${times[times.length - 1].toFixed(1)} ms, ${failed} not 200`);
  console.log(`agent threads: ${baseThreads} before the crowd, at most ${maxThreads} during it`);
  console.log(`still connected after ${Math.round((Date.now() - slow[0].opened) / 1000)} s: ${slowOpen} slow, ${idleOpen} idle; ` +
              `longest slow connection ${slowLongest} s; slow answers: ${slow.filter((e) => e.answer.startsWith("HTTP/1.1 408")).length} × 408, ` +
              `${slow.filter((e) => e.answer.startsWith("HTTP/1.1 503")).length} × 503`);
  for (const e of [...idle, ...slow]) { clearInterval(e.timer); e.s.destroy(); }
  proc.kill("SIGINT");
  await new Promise((r) => proc.on("exit", r));
  fs.rmSync(home, { recursive: true, force: true });
}

main().catch((e) => { console.error(e); process.exit(1); });
