// Card offload and copies in Chromium against a real agent: the offload screen
// from a card folder to two drive folders, checked on disk; the copy and
// offload routes' refusals; finished jobs with their note and retry.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { usePanel, waitFor } = require("./helpers");

let agent, page, pageErrors;
const cardFiles = {
  "DCIM/100CANON/IMG_0001.CR3": Buffer.alloc(300000, 7),
  "DCIM/100CANON/IMG_0002.CR3": "second picture",
  "MISC/info.dat": "x",
};

usePanel(test, {
  port: 18790,
  drives: { EOS_DIGITAL: cardFiles, "Backup A": { "old.txt": "a" }, "Backup B": { "old.txt": "b" } },
  ready: (s) => ({ agent, page, pageErrors } = s),
});

async function ids() {
  const status = await waitFor(async () => {
    const s = (await agent.get("/api/status")).json;
    return s && !s.starting && s.volumes.length === 3 ? s : null;
  }, 15000, "three volumes");
  const byName = Object.fromEntries(status.volumes.map((v) => [v.volume_name, v]));
  return { card: byName.EOS_DIGITAL, a: byName["Backup A"], b: byName["Backup B"] };
}

async function finished(id) {
  return waitFor(async () => {
    const jobs = (await agent.get("/api/jobs")).json;
    const job = jobs.find((j) => j.id === id);
    return job && ["done", "failed", "cancelled"].includes(job.status) ? job : null;
  }, 20000, "job " + id);
}

const target = (mount) => path.join(mount, "Weddings", "2025-06 June", "Anna & Ben", "CV");

test("an offload from the screen lands in Card 1 on both drives, verified", async () => {
  const v = await ids();
  assert.equal(v.card.kind, "card");
  await page.locator("#offload-card option", { hasText: "EOS_DIGITAL" }).waitFor({ state: "attached" });
  await page.locator(`#offload-drives input[data-drive="${v.a.id}"]`).check();
  await page.locator(`#offload-drives input[data-drive="${v.b.id}"]`).check();
  await page.fill("#offload-date", "2025-06-14");
  await page.fill("#offload-couple", "Anna & Ben");
  await page.selectOption("#offload-type", "CV");

  // The live preview names the "Card 1" folder on each drive, in list order.
  await page.waitForFunction(() => document.querySelectorAll("#offload-preview li").length === 2);
  const shown = await page.locator("#offload-preview li").allTextContents();
  assert.deepEqual(shown.sort(), [path.join(target(v.a.mount_point), "Card 1"), path.join(target(v.b.mount_point), "Card 1")].sort());

  await page.click("#offload-start");
  await page.locator("#offload-message", { hasText: "Offload started." }).waitFor();
  const jobId = await page.locator("#offload-message").getAttribute("data-job");
  const job = await finished(jobId);
  assert.equal(job.status, "done");
  assert.equal(job.verified, 1);
  assert.equal(job.mode, "card_offload");
  assert.equal(job.title, "Anna & Ben · CV Card 1");

  for (const drive of [v.a, v.b]) {
    const card1 = path.join(target(drive.mount_point), "Card 1");
    for (const [rel, content] of Object.entries(cardFiles)) {
      assert.deepEqual(fs.readFileSync(path.join(card1, rel)), Buffer.from(content), rel);
    }
    const leftovers = fs.readdirSync(card1, { recursive: true }).filter((n) => String(n).endsWith(".dbpart"));
    assert.deepEqual(leftovers, []);
  }
  const items = (await agent.get(`/api/job/${jobId}/items`)).json;
  assert.equal(items.length, 6);
  for (const it of items) {
    assert.equal(it.status, "verified");
    assert.match(it.checksum, /^[0-9a-f]{32}$/);
    assert.deepEqual(Object.keys(it).sort(), ["checksum", "dest", "error", "job_id", "size", "src", "status"]);
  }

  // The finished job shows on the screen, and the next card number moves on.
  await page.locator(`#copy-finished-list li[data-job="${jobId}"]`, { hasText: "Done · verified" }).waitFor({ timeout: 10000 });
  await page.fill("#offload-couple", "Anna & Ben ");
  await page.locator("#offload-preview li", { hasText: "Card 2" }).first().waitFor();
});

test("offload and preview refusals", async () => {
  const v = await ids();
  const cases = [
    [{ card: "card-nope", dests: ["drv-nope"], date: "2025-06-14", couple: "A", type: "CV" }, "Card not found — is it still inserted?"],
    [{ card: v.card.id, dests: [v.a.id, "drv-nope"], date: "2025-06-14", couple: "A", type: "CV" }, "A backup drive is not connected."],
    [{ card: v.card.id, dests: [v.card.id], date: "2025-06-14", couple: "A", type: "CV" }, "The card can't be its own backup."],
    [{ card: v.card.id, dests: [], date: "2025-06-14", couple: "A", type: "CV" }, "Choose at least one backup drive (two is the studio rule)."],
    [{ card: v.card.id, dests: [v.a.id], date: "2025-6-1", couple: "A", type: "CV" }, "Wedding date must be YYYY-MM-DD"],
    [{ card: v.card.id, dests: [v.a.id], date: "2025-13-01", couple: "A", type: "CV" }, "Wedding date must be YYYY-MM-DD"],
    [{ card: v.card.id, dests: [v.a.id], date: "2025-06-14", couple: "  ", type: "CV" }, "Enter the couple name"],
    [{ card: v.card.id, dests: [v.a.id], date: "2025-06-14", couple: "A", type: "ZZ" }, "Unknown card type ZZ"],
  ];
  for (const [body, message] of cases) {
    const r = await agent.post("/api/offload", body);
    assert.equal(r.status, 400, message);
    assert.deepEqual(r.json, { error: message });
  }
  assert.deepEqual((await agent.get(`/api/offload/preview?dest=${v.a.id}&couple=A&type=CV`)).json, {});
  assert.deepEqual((await agent.get(`/api/offload/preview?dest=drv-nope&date=2025-06-14&couple=A&type=CV`)).json, {});
  const two = (await agent.get(`/api/offload/preview?dest=${v.b.id}&dest=${v.a.id}&date=2025-07-01&couple=Cleo&type=TV`)).json;
  assert.equal(two.card, 1);
  assert.deepEqual(two.paths, [
    path.join(v.b.mount_point, "Weddings/2025-07 July/Cleo/TV/Card 1"),
    path.join(v.a.mount_point, "Weddings/2025-07 July/Cleo/TV/Card 1"),
  ]);
  const bad = await agent.get(`/api/offload/preview?dest=${v.a.id}&date=2025-07-01&couple=Cleo&type=..`);
  assert.equal(bad.status, 400);
});

test("copies: refusals, a numbered copy's note, cancel and retry", async () => {
  const v = await ids();
  const refusals = [
    [{ sources: [], dests: [v.a.mount_point] }, "Choose a source and at least one destination."],
    [{ sources: [path.join(v.a.mount_point, "nope")], dests: [v.b.mount_point] }, "Source not found: " + path.join(v.a.mount_point, "nope")],
    [{ sources: [path.join(v.a.mount_point, "old.txt")], dests: [v.a.mount_point] }, "That destination is where the source already is — choose another folder."],
    [{ sources: [v.a.mount_point], dests: [path.join(v.card.mount_point, "DCIM")] }, "Plenvik never writes to a camera card. Choose a backup drive."],
  ];
  for (const [body, message] of refusals) {
    const r = await agent.post("/api/copy", body);
    assert.deepEqual([r.status, r.json], [400, { error: message }]);
  }

  // Backup B already holds a different old.txt (same size, older): the copy is saved beside it.
  fs.utimesSync(path.join(v.b.mount_point, "old.txt"), new Date("2020-01-01"), new Date("2020-01-01"));
  const r = await agent.post("/api/copy", { sources: [path.join(v.a.mount_point, "old.txt")], dests: [v.b.mount_point], title: "Old notes" });
  assert.equal(r.status, 200);
  const job = await finished(r.json.id);
  assert.equal(job.status, "done", job.error);
  assert.equal(fs.readFileSync(path.join(v.b.mount_point, "old.txt"), "utf8"), "b");
  assert.equal(fs.readFileSync(path.join(v.b.mount_point, "old (2).txt"), "utf8"), "a");
  const note = page.locator(`#copy-finished-list li[data-job="${job.id}"] .note-renamed`);
  await note.waitFor({ timeout: 10000 });
  assert.match(await note.textContent(), /^1 file\(s\) with the same name but different content were already there\..*e\.g\. old \(2\)\.txt$/);

  assert.deepEqual((await agent.post("/api/cancel/" + job.id)).json, { ok: false });
  assert.deepEqual((await agent.post("/api/retry/job-000000000000")).json, { error: "This copy can't be retried." });
  assert.equal((await agent.get("/api/jobs?limit=x")).status, 400);
  assert.equal((await agent.get("/api/jobs?limit=1")).json.length, 1);

  // A failed copy (its destination folder was a file) is retried from the screen.
  const blocker = path.join(v.a.mount_point, "Later");
  fs.writeFileSync(blocker, "in the way");
  const failedStart = await agent.post("/api/copy", { sources: [path.join(v.b.mount_point, "old.txt")], dests: [path.join(blocker, "inner")], title: "Blocked" });
  const failed = await finished(failedStart.json.id);
  assert.equal(failed.status, "failed");
  fs.rmSync(blocker);
  fs.mkdirSync(blocker);
  const retry = page.locator(`#copy-finished-list li[data-job="${failed.id}"] button.retry`);
  await retry.waitFor({ timeout: 10000 });
  await retry.click();
  const said = page.locator(`#copy-finished-list li[data-job="${failed.id}"] .note`, { hasText: "Retry started." });
  await said.waitFor();
  const again = await finished(await said.getAttribute("data-job"));
  assert.equal(again.status, "done");
  assert.equal(again.title, "Blocked (retry)");
  assert.equal(fs.readFileSync(path.join(blocker, "inner", "old.txt"), "utf8"), "b");
});

test("a retry of an offload whose card is gone names the card", async () => {
  const v = await ids();
  const jobs = (await agent.get("/api/jobs")).json;
  const offload = jobs.find((j) => j.mode === "card_offload");
  agent.eject("EOS_DIGITAL");
  const r = await agent.post("/api/retry/" + offload.id);
  assert.deepEqual([r.status, r.json], [400, { error: "Connect the card/drives first: " + v.card.mount_point }]);
});

test("the folder picker browses drives and skips hidden entries", async () => {
  const root = (await agent.get("/api/browse")).json;
  assert.equal(root.path, "");
  assert.equal(root.parent, null);
  const a = root.dirs.find((d) => d.name === "Backup A");
  assert.ok(a);
  fs.mkdirSync(path.join(a.path, ".hidden"));
  fs.mkdirSync(path.join(a.path, "$RECYCLE.BIN"));
  fs.symlinkSync(path.join(a.path, "Weddings"), path.join(a.path, "link"));
  const listing = (await agent.get("/api/browse?path=" + encodeURIComponent(a.path))).json;
  assert.deepEqual(listing.dirs.map((d) => d.name), ["Later", "Weddings"]);
  assert.equal(listing.parent, path.dirname(a.path));
  assert.equal(listing.files, 2); // old.txt and the link; hidden entries are not counted
  assert.deepEqual((await agent.get("/api/browse?path=" + encodeURIComponent(path.join(a.path, "old.txt")))).json, { error: "Not a folder" });
  const reveal = await agent.post("/api/reveal", { path: path.join(a.path, "old.txt") });
  assert.deepEqual([reveal.status, reveal.json], [400, { error: "File isn't on a drive connected to this computer." }]);

  await page.click("#tab-copy");
  await page.locator("#picker-list a", { hasText: "Backup A" }).click();
  await page.locator("#picker-path", { hasText: a.path }).waitFor();
  await page.locator("#picker-list a", { hasText: "Weddings" }).waitFor();
  assert.deepEqual(pageErrors, []);
});
