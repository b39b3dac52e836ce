// The settings, account, studio and update screens in Chromium against a real
// agent that starts with no cloud at all and a small fake of the studio's
// cloud service on loopback HTTP: a wrong password, signing in from the
// panel alone, the phone code, the studio feed, a settings change and a
// refused one, and the update notice. Set PLENVIK_SHOTS to a folder to keep
// screenshots of each screen.
const test = require("node:test");
const assert = require("node:assert/strict");
const http = require("node:http");
const path = require("node:path");
const { usePanel, waitFor } = require("./helpers");

const EMAIL = "ana@example.com";
const PASSWORD = "right horse battery";
const TOKEN = "tok-fake-cloud-77";

// The studio's cloud as far as these screens use it.
function fakeCloud() {
  const seen = [];
  const answers = {
    "GET /api/agent/ping": () => [200, { ok: true, team: { id: "team-1", name: "Nord Studio" } }],
    "POST /api/agent/push": () => [200, { ok: true }],
    "GET /api/agent/labels": () => [200, []],
    "GET /api/agent/live": () => [200, { running: [], events: [{ at: new Date().toISOString(), kind: "index_done", message: "Indexed SHOOT 7 (412 files)", machine_name: "Studio iMac" }], next: null }],
    "GET /api/agent/deletions": () => [404, { error: "Not found" }],
  };
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      const route = req.method + " " + req.url.split("?")[0];
      seen.push({ route, auth: req.headers.authorization || "" });
      let [status, answer] = [404, { error: "Not found" }];
      if (route === "POST /api/agent/login") {
        const b = JSON.parse(body || "{}");
        [status, answer] = b.email === EMAIL && b.password === PASSWORD
          ? [200, { token: TOKEN, user: { email: EMAIL }, team: { id: "team-1", name: "Nord Studio" } }]
          : [401, { error: "Wrong email or password." }];
      } else if (route.startsWith("POST /api/agent/") || route.startsWith("GET /api/agent/")) {
        if (req.headers.authorization !== "Bearer " + TOKEN) [status, answer] = [401, { error: "Sign in again." }];
        else if (answers[route]) [status, answer] = answers[route]();
        else [status, answer] = [200, {}];
      }
      res.writeHead(status, { "content-type": "application/json" });
      res.end(JSON.stringify(answer));
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, seen, url: `http://127.0.0.1:${server.address().port}` })));
}

// A version document like the product website's.
function versionSite() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify({ version: "9.0.0", notes: "Faster offloads.", windows: "https://www.plenvik.com/download/Plenvik-9.0.0-Setup.exe" }));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, url: `http://127.0.0.1:${server.address().port}/version.json` })));
}

let cloud, site, agent, page, pageErrors;

usePanel(test, {
  port: 18890,
  // The fakes start first: the agent is told the update site's address.
  options: async () => {
    cloud = await fakeCloud();
    site = await versionSite();
    return { settings: { cloud_url: "" }, env: { PLENVIK_UPDATE_URL: site.url } };
  },
  ready: (s) => ({ agent, page, pageErrors } = s),
});
test.after(() => {
  for (const s of [cloud, site]) if (s) s.server.close();
});

async function shot(name) {
  if (process.env.PLENVIK_SHOTS) await page.screenshot({ path: path.join(process.env.PLENVIK_SHOTS, name + ".png"), fullPage: false });
}

async function noteOf(selector, pattern) {
  return waitFor(async () => {
    const text = await page.locator(selector).innerText();
    return pattern.test(text) ? text : null;
  }, 15000, selector + " to match " + pattern);
}

test("without a cloud the sync line leads to the account, and a wrong password is refused in words", async () => {
  await page.locator("#sync-account-link").waitFor({ timeout: 20000 });
  assert.equal(await page.locator("#sync-account-link").innerText(), "Set up the cloud");
  await page.click("#sync-account-link");
  await page.fill("#account-url", cloud.url);
  await page.fill("#account-email", EMAIL);
  await page.fill("#account-password", "wrong horse");
  await page.click("#account-submit");
  await noteOf("#account-note", /^Wrong email or password\.$/);
  assert.equal(await page.inputValue("#account-password"), "", "the password field is cleared");
  const account = (await agent.get("/api/account")).json;
  assert.equal(account.signed_in, false);
  assert.equal(account.url, cloud.url, "the address is kept for the next try");
  await shot("account-wrong-password");
});

test("signing in from the panel shows the studio, the phone code and the studio feed", async () => {
  await page.fill("#account-password", PASSWORD);
  await page.click("#account-submit");
  await noteOf("#account-summary", /Signed in as ana@example\.com · Nord Studio/);
  assert.equal(await page.locator("#phone-url").innerText(), cloud.url + "/");
  assert.equal(await page.locator("#phone-qr svg path").count(), 1);
  await page.click("#account-test");
  await noteOf("#test-note", /^Connected\. Uploading now\.$/);

  await noteOf("#studio-list", /Indexed SHOOT 7 \(412 files\)[\s\S]*Studio iMac/);
  await page.locator("#studio-area").scrollIntoViewIfNeeded();
  await shot("studio-live");
  await page.click("#studio-tab-deletions");
  await noteOf("#studio-note", /^The cloud needs updating: run cloudflare\/setup\.sh once more on the main Mac\.$/);

  // The token stays inside the agent: not on the page, not in any answer.
  assert.ok(cloud.seen.some((r) => r.auth === "Bearer " + TOKEN), "the agent used the token");
  assert.ok(!(await page.content()).includes(TOKEN));
  for (const route of ["/api/settings", "/api/account", "/api/status"]) assert.ok(!(await agent.get(route)).body.includes(TOKEN), route);
  assert.equal(await page.inputValue("#setting-cloud_url"), cloud.url);
  await page.locator("#account-area").scrollIntoViewIfNeeded();
  await shot("account-signed-in");
});

test("a settings change says what changed, and a refused one says why and changes nothing", async () => {
  await page.fill("#setting-card_types", "CV, CP, TV, TP, DRONE");
  await page.uncheck("#setting-verify_copies");
  await page.click("#settings-save");
  await noteOf("#settings-note", /^Saved: card types, verify every copy by checksum\.$/);
  let settings = (await agent.get("/api/settings")).json;
  assert.deepEqual(settings.card_types, ["CV", "CP", "TV", "TP", "DRONE"]);
  assert.equal(settings.verify_copies, false);

  await page.fill("#setting-offload_root_folder", "../Elsewhere");
  await page.click("#settings-save");
  await noteOf("#settings-note", /^The offload folder must be a folder name on the backup drive, without "\.\."\.$/);
  settings = (await agent.get("/api/settings")).json;
  assert.equal(settings.offload_root_folder, "Weddings");
  await page.locator("#settings-area").scrollIntoViewIfNeeded();
  await shot("settings-refused");
});

test("the update notice shows a newer version with its notes and opens the download", async () => {
  // The agent's own check reads the local version document; on Linux there is
  // nothing to download, so the notice itself is shown with a Windows answer.
  const real = (await agent.get("/api/update?force=1")).json;
  assert.equal(real.latest, "9.0.0");
  assert.equal(real.available, false);
  const opened = [];
  await page.route("**/api/update", (route) => route.fulfill({ json: { ...real, available: true, url: "https://www.plenvik.com/download/Plenvik-9.0.0-Setup.exe" } }));
  await page.route("**/api/update/open", (route) => {
    opened.push(route.request().method());
    route.fulfill({ json: { ok: true, version: "9.0.0" } });
  });
  await page.reload();
  await page.locator("#update-notice:not([hidden])").waitFor({ timeout: 10000 });
  assert.match(await page.locator("#update-notice").innerText(), /Plenvik 9\.0\.0 is available[\s\S]*Faster offloads\./);
  await page.click("#update-download");
  await noteOf("#update-note", /^The download page for 9\.0\.0 is open in your browser\.$/);
  assert.deepEqual(opened, ["POST"]);
  await shot("update-notice");
  await page.unroute("**/api/update");
  await page.unroute("**/api/update/open");
  assert.deepEqual(pageErrors, []);
});
