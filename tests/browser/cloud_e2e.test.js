// Two real agents and the studio's cloud service in its local mode: both
// computers signed in to one studio through their panels' account routes (a
// new studio on one, a join with an invitation code on the other),
// the studio's phone page in Chromium at a phone's size. The tests skip,
// saying why, while the agent has no cloud client (no GET /api/account).
// Timings are printed as "timing: ..." lines.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { Agent, launchBrowser, waitFor } = require("./helpers");
const { startLocalService, freePort } = require("../../cloudflare/tools/local-service.cjs");
const { FakeAgent } = require("../../cloudflare/tools/fake-agent.cjs");

const PASSWORD = "two computers";
const s = { service: null, a: null, b: null, browser: null, page: null, email: `e2e-${Date.now()}@example.com`, skip: null };
// While this file exists, the first computer's copies wait after each chunk,
// so the phone can be shown an offload that is still running.
const HOLD = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "plenvik-hold-")), "hold");

before(async () => {
  // The service's address is fixed first, so the agents start with it.
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  s.a = new Agent({ port: 18871, env: { ORVID_CLOUD: url, ORVID_TEST_HOLD_COPY: HOLD } });
  s.b = new Agent({ port: 18881, env: { ORVID_CLOUD: url } });
  await Promise.all([s.a.start(), s.b.start()]);
  const account = await s.a.get("/api/account");
  if (account.status === 404) {
    s.skip = "the agent has no cloud client yet (GET /api/account answered 404)";
    return;
  }
  s.service = await startLocalService({ port });
  s.browser = await launchBrowser();
  s.page = await s.browser.newPage();
  await s.page.setViewportSize({ width: 390, height: 844 });
});

after(async () => {
  if (s.browser) {
    await s.browser.close();
    s.browser.cleanupProfile();
  }
  for (const agent of [s.a, s.b]) {
    if (!agent) continue;
    await agent.stop().catch(() => {});
    agent.cleanup();
  }
  if (s.service) await s.service.stop();
  fs.rmSync(path.dirname(HOLD), { recursive: true, force: true });
});

function timing(what, ms) {
  console.log(`timing: ${what}: ${(ms / 1000).toFixed(1)} s`);
}

async function status(agent) {
  return waitFor(async () => {
    const st = (await agent.get("/api/status")).json;
    return st && !st.starting ? st : null;
  }, 20000, "the agent's status");
}

test("both computers sign in to one studio through their panels", async (t) => {
  if (s.skip) return t.skip(s.skip);
  const up = await s.a.post("/api/account/signup", { url: s.service.url, studio: "Two Mac Studio", name: "Ana", email: s.email, password: PASSWORD });
  assert.equal(up.status, 200, up.body);
  // Both agents run on one host and so share its machine id, and the service
  // replaces a person's earlier sign-in from the same machine: the second
  // computer joins as a second person, with a code the owner made elsewhere.
  const owner = new FakeAgent({ url: s.service.url });
  await owner.signIn(s.email, PASSWORD);
  const { code } = await owner.ok("POST", "/api/agent/invite");
  const join = await s.b.post("/api/account/join", { url: s.service.url, code, name: "Bo", email: "bo-" + s.email, password: PASSWORD });
  assert.equal(join.status, 200, join.body);
  assert.equal(join.json.team.id, up.json.team.id);
  assert.equal((await s.a.get("/api/account")).json.signed_in, true);

  await s.page.goto(s.service.url + "/#drives");
  await s.page.fill("#signin-form [name=email]", s.email);
  await s.page.fill("#signin-form [name=password]", PASSWORD);
  await s.page.click("#signin-form button[type=submit]");
  await s.page.waitForSelector("#drives:not([hidden])");
});

test("a drive plugged on each computer is listed on the phone", async (t) => {
  if (s.skip) return t.skip(s.skip);
  const started = Date.now();
  s.a.plug("BACKUP A", { "Weddings/Smith/IMG_0001.CR3": "a" });
  s.b.plug("SHOOT 7", { "Berg/DSC_4711.NEF": "b" });
  await waitFor(async () => {
    const names = await s.page.locator("#drive-list .name").allInnerTexts();
    return names.includes("BACKUP A") && names.includes("SHOOT 7");
  }, 20000, "both drives on the phone");
  const took = Date.now() - started;
  // The 10 s target is a figure to read from this line, not a pass mark: a busy
  // machine must not fail the suite.
  timing("both drives listed on the phone after plugging", took);
});

test("a card offload on one computer shows live progress on the phone", async (t) => {
  if (s.skip) return t.skip(s.skip);
  const card = {};
  for (let i = 1; i <= 12; i++) card[`DCIM/100CANON/IMG_${String(i).padStart(4, "0")}.CR3`] = Buffer.alloc(5000000, i);
  s.a.plug("EOS_DIGITAL", card);
  const st = await waitFor(async () => {
    const v = (await status(s.a)).volumes;
    return v.some((x) => x.volume_name === "EOS_DIGITAL") ? v : null;
  }, 15000, "the card");
  const id = (name) => st.find((v) => v.volume_name === name).id;
  await s.page.click("#tabs a[data-tab=live]");

  fs.writeFileSync(HOLD, "");
  const started = Date.now();
  const offload = await s.a.post("/api/offload", { card: id("EOS_DIGITAL"), dests: [id("BACKUP A")], date: "2026-06-14", couple: "Smith", type: "CV" });
  assert.equal(offload.status, 200, offload.body);
  const shown = await waitFor(async () => {
    const running = await s.page.locator("#running .job").first().innerText().catch(() => "");
    const m = /(\d+)% · \d+ files? of 12/.exec(running);
    return m && /Card offload/.test(running) ? { percent: Number(m[1]) } : null;
  }, 60000, "the running offload on the phone");
  timing("offload first shown running on the phone", Date.now() - started);
  assert.ok(shown.percent < 100, `shown at ${shown.percent}%`);

  fs.rmSync(HOLD);
  await waitFor(async () => {
    const top = await s.page.locator("#feed .item >> nth=0").innerText().catch(() => "");
    return top.startsWith("Copied") && (await s.page.locator("#running-none").isVisible());
  }, 60000, "the finished offload in the feed");
  timing("offload done in the phone's feed", Date.now() - started);
});

test("a search on the phone finds a file on the other computer's drive", async (t) => {
  if (s.skip) return t.skip(s.skip);
  await s.page.click("#tabs a[data-tab=search]");
  await s.page.fill("#search-form [name=q]", "DSC_4711");
  await s.page.click("#search-form button[type=submit]");
  await waitFor(async () => (await s.page.locator("#search-results .item").count()) === 1, 60000, "the result");
  assert.match(await s.page.locator("#search-results .item").innerText(), /DSC_4711\.NEF[\s\S]*SHOOT 7 · Berg/);
  // The same studio-wide search through the first computer's panel.
  const viaPanel = await s.a.get("/api/cloud/search?q=DSC_4711");
  assert.equal(viaPanel.status, 200, viaPanel.body);
  assert.deepEqual(viaPanel.json.files.map((f) => f.path), ["Berg/DSC_4711.NEF"]);
});

test("a second studio's token sees none of it", async (t) => {
  if (s.skip) return t.skip(s.skip);
  const other = new FakeAgent({ url: s.service.url });
  await other.signUp("Other Studio", "Bo", `other-${Date.now()}@example.com`, PASSWORD);
  assert.deepEqual((await other.ok("GET", "/api/agent/search?q=DSC_4711")).files, []);
  assert.deepEqual((await other.ok("GET", "/api/agent/drives")).drives, []);
  assert.deepEqual((await other.ok("GET", "/api/agent/live")).running, []);
  assert.deepEqual((await other.ok("GET", "/api/agent/live")).events, []);
});
