// End to end on Windows: plenvik.exe under Wine with its configured port held
// by another program, asked from Linux the way the panel asks. Run by
// scripts/test-windows.sh (PLENVIK_EXE, WINE and a prepared WINEPREFIX).
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const http = require("node:http");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { spawn } = require("node:child_process");
const { waitFor } = require("../browser/helpers");

function listen(port) {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(port, "127.0.0.1", () => resolve(server));
  });
}

// A free port whose next port is free too.
async function freePair() {
  for (let i = 0; i < 50; i++) {
    const probe = await listen(0);
    const port = probe.address().port;
    await new Promise((r) => probe.close(r));
    if (port >= 65535) continue;
    try {
      const next = await listen(port + 1);
      await new Promise((r) => next.close(r));
      return port;
    } catch (e) {
      // taken: try another
    }
  }
  throw new Error("no free pair of ports");
}

function getJson(port, route) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: "127.0.0.1", port, path: route, headers: { Host: `127.0.0.1:${port}` } }, (res) => {
      let body = "";
      res.on("data", (d) => (body += d));
      res.on("end", () => (res.statusCode === 200 ? resolve(JSON.parse(body)) : reject(new Error(`${res.statusCode} ${body}`))));
    });
    req.on("error", reject);
  });
}

test("plenvik.exe under Wine serves its panel and says where", async (t) => {
  const exe = process.env.PLENVIK_EXE;
  const wine = process.env.WINE;
  assert.ok(exe && wine, "PLENVIK_EXE and WINE must be set");
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "plenvik-winhome-"));
  const wanted = await freePair();
  const blocker = await listen(wanted);
  fs.writeFileSync(path.join(home, "config.json"), JSON.stringify({ port: wanted }, null, 2));

  let stdout = "";
  let stderr = "";
  const proc = spawn(wine, [exe, "--no-menubar"], {
    env: { ...process.env, ORVID_HOME: "Z:" + home },
    stdio: ["ignore", "pipe", "pipe"],
  });
  proc.stdout.on("data", (d) => (stdout += d));
  proc.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((r) => proc.on("exit", (code, signal) => r({ code, signal })));
  t.after(async () => {
    blocker.close();
    if (proc.exitCode === null) proc.kill("SIGKILL");
    fs.rmSync(home, { recursive: true, force: true });
  });

  const line = await waitFor(() => stdout.match(/Plenvik running — open http:\/\/127\.0\.0\.1:(\d+)\r?\n/), 60000,
    "the printed address (stderr: " + stderr + ")");
  const port = Number(line[1]);
  assert.equal(port, wanted + 1, "the held port is passed over");
  // The port is announced as soon as it is bound; the file follows.
  await waitFor(() => fs.readFileSync(path.join(home, "port.txt"), "utf8") === String(port), 30000, "port.txt");

  const status = await waitFor(async () => {
    const s = await getJson(port, "/api/status");
    return s.starting ? null : s;
  }, 60000, "start-up to finish");
  assert.equal(status.platform, "windows");
  assert.equal(status.version, "3.5.0");
  assert.equal(status.port, port);
  assert.match(status.internal.mount_point, /^[A-Z]:\/$/);
  assert.equal(status.internal.filesystem, "NTFS");
  assert.ok(fs.existsSync(path.join(home, "orvid.sqlite")), "the catalogue is in the data folder");

  // The page comes with the Windows wording.
  const page = await new Promise((resolve, reject) => {
    http.get({ host: "127.0.0.1", port, path: "/", headers: { Host: `127.0.0.1:${port}` } }, (res) => {
      let body = "";
      res.on("data", (d) => (body += d));
      res.on("end", () => resolve(body));
    }).on("error", reject);
  });
  assert.doesNotMatch(page, /\bFinder\b|\bthis Mac\b/);

  proc.kill("SIGINT");
  const end = await Promise.race([exited, new Promise((r) => setTimeout(() => r(null), 30000))]);
  assert.ok(end, "Ctrl-C ends the agent");
});
