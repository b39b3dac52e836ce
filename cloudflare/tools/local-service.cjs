// Starts the service as a studio would locally (`setup.sh --local`) on a free
// loopback port with fresh storage, for tests and benchmarks. CommonJS, so the
// panel's browser tests can load it too.
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");

const SETUP = path.join(__dirname, "..", "setup.sh");

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Resolves with {url, port, state, logs(), pid, stop()} once the service answers.
async function startLocalService({ port = 0, timeoutMs = 120000, env = {} } = {}) {
  if (!port) port = await freePort();
  const state = fs.mkdtempSync(path.join(os.tmpdir(), "plenvik-cloud-"));
  let output = "";
  // Its own process group, so stop() ends wrangler and the runtime it started.
  const child = spawn(SETUP, ["--local", "--port", String(port), "--state", state], {
    detached: true,
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, ...env, CI: "1" },
  });
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const url = `http://127.0.0.1:${port}`;
  const service = {
    url,
    port,
    state,
    pid: child.pid,
    logs: () => output,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        try {
          process.kill(-child.pid, "SIGTERM");
        } catch (e) {
          /* already gone */
        }
        const late = setTimeout(() => {
          try {
            process.kill(-child.pid, "SIGKILL");
          } catch (e) {
            /* already gone */
          }
        }, 5000);
        await exited;
        clearTimeout(late);
      }
      fs.rmSync(state, { recursive: true, force: true });
    },
  };
  const until = Date.now() + timeoutMs;
  for (;;) {
    if (child.exitCode !== null) throw new Error("setup.sh --local ended early:\n" + output);
    if (/Ready on http:\/\/127\.0\.0\.1:\d+/.test(output)) break;
    if (Date.now() > until) {
      await service.stop();
      throw new Error("the local service did not start in time:\n" + output);
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  return service;
}

module.exports = { startLocalService, freePort };
