// The studio's phone page, served by the cloud service in its local mode, in
// Chromium at a phone's size. A stand-in for the computers fills the studio.
// Screenshots go to $PHONE_SHOTS (a temporary folder when unset).
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { launchBrowser, waitFor, tempDir } = require("./helpers");
const { startLocalService } = require("../../cloudflare/tools/local-service.cjs");
const { FakeAgent, thumbKey, nowIso } = require("../../cloudflare/tools/fake-agent.cjs");

const PASSWORD = "phone test password";
const EVIL = "<img src=x onerror=alert(1)>.jpg";
const shots = process.env.PHONE_SHOTS || tempDir("plenvik-phone-");

const s = { service: null, browser: null, page: null, mac: null, laptop: null, email: "", pageErrors: [], dialogs: [] };

async function shot(name) {
  await s.page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
}

before(async () => {
  s.browser = await launchBrowser();
  s.page = await s.browser.newPage();
  // A real JPEG for the thumbnail: a small square the browser draws.
  await s.page.setContent("<body style='margin:0;background:linear-gradient(#c84,#48c)'></body>");
  const thumb = await s.page.screenshot({ type: "jpeg", clip: { x: 0, y: 0, width: 96, height: 96 } });

  s.service = await startLocalService();
  s.email = `phone-${Date.now()}@example.com`;
  s.mac = new FakeAgent({ url: s.service.url, machineName: "Edit Mac" });
  await s.mac.signUp("Fjord Wedding Films", "Ana", s.email, PASSWORD);
  s.laptop = new FakeAgent({ url: s.service.url, machineName: "Laptop" });
  await s.laptop.signIn(s.email, PASSWORD);

  const files = { [`Weddings/Smith/${EVIL}`]: [1234, 1781000000], "Weddings/Smith/IMG_0001.jpg": [56378, 1781000001] };
  for (let i = 2; i <= 30; i++) files[`Weddings/Smith/IMG_${String(i).padStart(4, "0")}.CR3`] = [25e6, 1781000000 + i];
  files["Weddings/Jones/A001.MP4"] = [4.2e9, 1781000100];
  await s.mac.plugDrive("drv-a", "BACKUP A", files);
  await s.mac.push({ drive_info: [{ id: "drv-a", label: "Backup A (blue)", location: "Office shelf 2", notes: null }] });
  await s.mac.ok("POST", `/api/agent/thumb?k=${thumbKey("IMG_0001.jpg", 56378)}`, undefined, { raw: thumb });
  await s.laptop.plugDrive("drv-b", "SHOOT 7", { "Berg/DSC_0001.NEF": [31e6, 1782000000] });
  await s.laptop.push({
    deletions: [{ at: nowIso(), drive_id: "drv-b", folder: "Berg", name: "DSC_0002.NEF", item: "file", files: 1, bytes: 31e6, how: "trash", trash_path: null, moved_to: null, machine_name: "Laptop", emptied_at: null, restored_at: null, local_id: 1 }],
  });
  await s.laptop.event("files_trashed", "'DSC_0002.NEF' from 'SHOOT 7' moved to the Trash", { drive_id: "drv-b", count: 1 });
  await s.mac.job({ id: "job-1", mode: "card_offload", title: "Smith — card 2", status: "copying", total_files: 800, done_files: 300, total_bytes: 20e9, done_bytes: 7.6e9, speed_bps: 180e6, current_file: "IMG_0302.CR3", started_at: nowIso() });

  await s.page.setViewportSize({ width: 390, height: 844 });
  s.page.on("pageerror", (e) => s.pageErrors.push(e.message));
  // Refused requests (the wrong password) are logged by the browser itself; anything else counts.
  s.page.on("console", (m) => m.type() === "error" && !m.text().startsWith("Failed to load resource") && s.pageErrors.push(m.text()));
  s.page.on("dialog", (d) => {
    s.dialogs.push(d.message());
    d.dismiss();
  });
  await s.page.goto(s.service.url);
});

after(async () => {
  if (s.browser) {
    await s.browser.close();
    s.browser.cleanupProfile();
  }
  if (s.service) await s.service.stop();
  if (!process.env.PHONE_SHOTS) fs.rmSync(shots, { recursive: true, force: true });
});

const text = (sel) => s.page.locator(sel).innerText();

test("a wrong password is refused with the service's message", async () => {
  await s.page.fill("#signin-form [name=email]", s.email);
  await s.page.fill("#signin-form [name=password]", "not it");
  await s.page.click("#signin-form button[type=submit]");
  await waitFor(async () => (await text("#signin-form .error")) === "Wrong email or password.", 10000, "the refusal");
  await shot("0-signin-refused");
});

test("signing in opens the live feed: the running copy with its progress, the feed newest first", async () => {
  await s.page.fill("#signin-form [name=password]", PASSWORD);
  await s.page.click("#signin-form button[type=submit]");
  await s.page.waitForSelector("#running .job");
  assert.equal(await text("#title"), "Fjord Wedding Films");
  assert.match(await text("#running .job"), /Smith — card 2[\s\S]*38% · 300 files of 800/);
  const feed = await s.page.locator("#feed .msg").allInnerTexts();
  assert.equal(feed[0], "'DSC_0002.NEF' from 'SHOOT 7' moved to the Trash");
  assert.ok(feed.includes("'BACKUP A' connected") && feed.includes("'SHOOT 7' connected"));
  await shot("1-live");
});

test("the live feed refreshes by itself as a copy progresses and finishes", async () => {
  await s.mac.job({ id: "job-1", mode: "card_offload", title: "Smith — card 2", status: "copying", total_files: 800, done_files: 700, total_bytes: 20e9, done_bytes: 18e9, speed_bps: 180e6, started_at: nowIso() });
  await waitFor(async () => /90% · 700 files/.test(await text("#running")), 15000, "the new progress");
  await s.mac.job({ id: "job-1", mode: "card_offload", title: "Smith — card 2", status: "done", total_files: 800, done_files: 800, total_bytes: 20e9, done_bytes: 20e9, started_at: nowIso(), finished_at: nowIso() });
  await s.mac.event("job_done", "Offload 'Smith — card 2' done: 800 files, verified");
  await waitFor(async () => (await s.page.locator("#running-none").isVisible()) && (await s.page.locator("#feed .msg").first().innerText()).startsWith("Offload"), 15000, "the finished offload");
});

test("search finds files on every computer's drives and shows names as text", async () => {
  await s.page.click("#tabs a[data-tab=search]");
  await s.page.fill("#search-form [name=q]", "onerror");
  await s.page.click("#search-form button[type=submit]");
  await s.page.waitForSelector("#search-results .item");
  assert.equal(await text("#search-results .item .name"), EVIL);
  assert.equal(await s.page.locator("#search-results img").count(), 0);
  await shot("2-search-escaped");

  await s.page.fill("#search-form [name=q]", "dsc_0001");
  await s.page.click("#search-form button[type=submit]");
  await waitFor(async () => (await text("#search-results")).includes("DSC_0001.NEF"), 10000, "the laptop's file");
  assert.match(await text("#search-results .item"), /SHOOT 7 · Berg[\s\S]*on Laptop/);
});

test("drives show labels and locations; a drive's folders show file counts and thumbnails", async () => {
  await s.page.click("#tabs a[data-tab=drives]");
  await waitFor(async () => (await s.page.locator("#drive-list .item").count()) === 2, 10000, "two drives");
  // A drive plugged in meanwhile joins the open list by itself.
  await s.laptop.plugDrive("drv-z", "ZIP 9", { "a.txt": [1, 1781000000] });
  await waitFor(async () => (await s.page.locator("#drive-list .item >> nth=2").innerText().catch(() => "")).startsWith("ZIP 9"), 10000, "the new drive");
  const first = await text("#drive-list .item >> nth=0");
  assert.match(first, /Backup A \(blue\)[\s\S]*plugged into Edit Mac[\s\S]*Location: Office shelf 2/);
  await shot("3-drives");

  await s.page.click("#drive-list .item >> nth=0");
  await waitFor(async () => (await s.page.locator("#folder-list .item").count()) === 1, 10000, "the top folder");
  assert.match(await text("#folder-list"), /Weddings\s+32 files/);
  await s.page.click("#folder-list a");
  await waitFor(async () => (await s.page.locator("#folder-list .item").count()) === 2, 10000, "two subfolders");
  await s.page.click("#folder-list a >> text=Smith");
  await waitFor(async () => (await s.page.locator("#file-list .file").count()) === 31, 10000, "the files");
  const img = s.page.locator("#file-list img");
  await waitFor(async () => (await img.count()) === 1 && (await img.evaluate((i) => i.complete && i.naturalWidth > 0)), 10000, "the thumbnail");
  assert.equal(await s.page.locator("#file-list .file .name").allInnerTexts().then((n) => n.includes(EVIL)), true);
  assert.equal(await text("#crumbs"), "Drives / Backup A (blue) / Weddings / Smith");
  await shot("4-folder");
});

test("a label edited on the phone reaches the computers' label pull", async () => {
  await s.page.click("#crumbs a >> nth=1");
  await s.page.click("#drive-head summary");
  await s.page.fill("#drive-head [name=location]", "Safe at home");
  await s.page.click("#drive-head button[type=submit]");
  await waitFor(async () => (await text("#drive-head .note")).startsWith("Saved."), 10000, "the save");
  const labels = await s.laptop.ok("GET", "/api/agent/labels");
  assert.deepEqual(labels, [{ id: "drv-a", label: "Backup A (blue)", location: "Safe at home", notes: null }]);
  await shot("5-label");
});

test("deletions are listed with their drive and computer", async () => {
  await s.page.click("#tabs a[data-tab=deleted]");
  await waitFor(async () => (await s.page.locator("#deleted-list .item").count()) === 1, 10000, "the deletion");
  assert.match(await text("#deleted-list .item"), /DSC_0002\.NEF[\s\S]*Moved to the Trash[\s\S]*SHOOT 7 · Berg · Laptop/);
  await shot("6-deleted");
});

test("the owner makes an invitation code and signs out", async () => {
  await s.page.click("#menu-button");
  await s.page.click("#make-invite");
  await waitFor(async () => /^[A-Z2-9]{4}-[A-Z2-9]{4}-[A-Z2-9]{4}$/.test(await text("#invite-code")), 10000, "the code");
  await shot("7-studio");
  await s.page.click("#signout");
  await s.page.waitForSelector("#signin-form", { state: "visible" });
  assert.equal(await s.page.evaluate(() => localStorage.getItem("plenvik.token")), null);
});

test("a forgotten password is reset with the code the service wrote to its log", async () => {
  await s.page.click("#forgot-link");
  await s.page.fill("#forgot-form [name=email]", s.email);
  await s.page.click("#send-code");
  await waitFor(async () => (await text("#forgot-form .note")).startsWith("If an account exists"), 10000, "the answer");
  const escaped = s.email.replace(/[.+]/g, "\\$&");
  const line = await waitFor(() => new RegExp(`password reset code for ${escaped}: (\\d{8})`).exec(s.service.logs()), 10000, "the code in the log");
  await s.page.fill("#forgot-form [name=code]", line[1]);
  await s.page.fill("#forgot-form [name=password]", "a brand new password");
  await s.page.click("#forgot-form button[type=submit]");
  await s.page.waitForSelector("#signin-form", { state: "visible" });
  assert.equal(await s.page.inputValue("#signin-form [name=email]"), s.email);
  await s.page.fill("#signin-form [name=password]", "a brand new password");
  await s.page.click("#signin-form button[type=submit]");
  await s.page.waitForSelector("#live:not([hidden])");
});

test("nothing ran that a name carried, and the page raised no errors", () => {
  assert.deepEqual(s.dialogs, []);
  assert.deepEqual(s.pageErrors, []);
});
