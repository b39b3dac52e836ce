// Shared by the browser and end-to-end tests: a real `plenvik` process with its
// own data folder and volumes folder, and Debian's Chromium driven by
// playwright-core (never a downloaded browser).
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const http = require("node:http");

const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";

function plenvikPath() {
  const p = process.env.PLENVIK_BIN || path.join(__dirname, "../../build/orvid/plenvik");
  if (!fs.existsSync(p)) throw new Error("plenvik not found at " + p + " (set PLENVIK_BIN)");
  return p;
}

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Polls `check` until it returns something truthy, or fails after `ms`.
async function waitFor(check, ms = 10000, what = "condition") {
  const until = Date.now() + ms;
  let last;
  while (Date.now() < until) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("timed out waiting for " + what + (last instanceof Error ? ": " + last.message : ""));
}

// One agent process. `start` resolves once it printed its address.
class Agent {
  constructor({ port = 18770, settings = {}, env = {} } = {}) {
    this.home = tempDir("plenvik-home-");
    this.volumes = tempDir("plenvik-vols-");
    this.wantedPort = port;
    fs.writeFileSync(
      path.join(this.home, "config.json"),
      JSON.stringify({ volumes_root: this.volumes, port, ...settings }, null, 2),
    );
    // Test "cards" are folders on the temp disk, which may be larger than a real card.
    this.env = { ORVID_CARD_MAX: "1000000000000000000", ...env };
    this.stdout = "";
    this.stderr = "";
  }

  async start() {
    this.proc = spawn(plenvikPath(), ["--no-menubar"], {
      env: { ...process.env, ORVID_HOME: this.home, ...this.env },
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.proc.stdout.on("data", (d) => (this.stdout += d));
    this.proc.stderr.on("data", (d) => (this.stderr += d));
    this.exited = new Promise((resolve) => this.proc.on("exit", (code, signal) => resolve({ code, signal })));
    const line = await waitFor(() => this.stdout.match(/^Plenvik running — open (http:\/\/127\.0\.0\.1:(\d+))\n/m), 10000, "the address line");
    this.url = line[1];
    this.port = Number(line[2]);
    return this;
  }

  // Ends the process (SIGINT unless told otherwise) and resolves with its exit.
  async stop(signal = "SIGINT") {
    if (!this.proc || this.proc.exitCode !== null || this.proc.signalCode !== null) return this.exited;
    this.proc.kill(signal);
    const timeout = new Promise((_, reject) => setTimeout(() => reject(new Error("plenvik did not exit")), 10000));
    try {
      return await Promise.race([this.exited, timeout]);
    } catch (e) {
      this.proc.kill("SIGKILL");
      throw e;
    }
  }

  cleanup() {
    if (this.proc && this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill("SIGKILL");
    for (const d of [this.home, this.volumes]) fs.rmSync(d, { recursive: true, force: true });
  }

  // A drive: a folder in the volumes root with the given files (relative path -> content).
  plug(name, files = {}) {
    const root = path.join(this.volumes, name);
    for (const [rel, content] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
      fs.writeFileSync(path.join(root, rel), content);
    }
    fs.mkdirSync(root, { recursive: true });
    return root;
  }

  eject(name) {
    fs.rmSync(path.join(this.volumes, name), { recursive: true, force: true });
  }

  get(pathname, headers = {}) {
    return request(this.port, "GET", pathname, undefined, headers);
  }

  post(pathname, body, headers = {}) {
    return request(this.port, "POST", pathname, body, headers);
  }
}

// A plain HTTP request; resolves with {status, headers, body, json}.
function request(port, method, pathname, body, headers = {}) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : typeof body === "string" ? body : JSON.stringify(body);
    const req = http.request(
      { host: "127.0.0.1", port, method, path: pathname, headers: { ...(data ? { "Content-Type": "application/json" } : {}), ...headers } },
      (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (d) => (text += d));
        res.on("end", () => {
          let json;
          try {
            json = JSON.parse(text);
          } catch (e) {
            json = undefined;
          }
          resolve({ status: res.statusCode, headers: res.headers, body: text, json });
        });
      },
    );
    req.on("error", reject);
    if (data) req.write(data);
    req.end();
  });
}

async function launchBrowser() {
  const { chromium } = require("playwright-core");
  const profile = tempDir("plenvik-chromium-");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1024, height: 680 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  context.cleanupProfile = () => fs.rmSync(profile, { recursive: true, force: true });
  return context;
}

// Before a file's tests: an agent with the given drives plugged in, and a
// browser page on its panel; after them, both torn down. Page errors are
// collected so a test can check that none happened.
// `options` are more of the agent's options (settings, env): an object, or an
// (async) function giving them just before the agent starts, for options that
// name servers the test starts first. `ready` is called with the session once
// the page is open.
function usePanel(test, { port, drives = {}, options = {}, ready = () => {} }) {
  const session = { agent: null, browser: null, page: null, pageErrors: [] };
  test.before(async () => {
    const more = typeof options === "function" ? await options() : options;
    session.agent = new Agent({ ...more, port });
    for (const [name, files] of Object.entries(drives)) session.agent.plug(name, files);
    await session.agent.start();
    session.browser = await launchBrowser();
    session.page = await session.browser.newPage();
    session.page.on("pageerror", (e) => session.pageErrors.push(e.message));
    await session.page.goto(session.agent.url);
    ready(session);
  });
  test.after(async () => {
    if (session.browser) {
      await session.browser.close();
      session.browser.cleanupProfile();
    }
    if (session.agent) {
      await session.agent.stop().catch(() => {});
      session.agent.cleanup();
    }
  });
  return session;
}

module.exports = { Agent, request, launchBrowser, waitFor, tempDir, plenvikPath, usePanel };
