// Live watching in Chromium against a real agent: files copied into a drive
// folder by another process appear as a detected copy among the running
// copies and close with their feed line; a deleted folder shows in the
// deletions view. The agent's quiet period is cut to 2 s through its test
// hook (ORVID_TEST_QUIET_SECONDS) so the test need not wait 45 s.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { usePanel, waitFor } = require("./helpers");

let agent, page, pageErrors;

usePanel(test, {
  port: 18810,
  options: { env: { ORVID_TEST_QUIET_SECONDS: "2" } },
  drives: { "Ceremony Drive": { "Day 1/IMG_0001.CR3": "one", "Day 1/IMG_0002.CR3": "two", "keep.txt": "k" } },
  ready: (s) => ({ agent, page, pageErrors } = s),
});

// The drive once its first index is done.
async function indexedDrive() {
  return waitFor(async () => {
    const s = (await agent.get("/api/status")).json;
    if (!s || s.starting) return null;
    const v = s.volumes.find((x) => x.volume_name === "Ceremony Drive");
    return v && v.last_indexed && !v.stage && !v.queued ? v : null;
  }, 20000, "the drive indexed");
}

test("files copied in by another program show as a detected copy that closes", async () => {
  const drive = await indexedDrive();
  const shoot = path.join(drive.mount_point, "Shoot");
  fs.mkdirSync(shoot);
  for (let i = 1; i <= 3; i++) fs.writeFileSync(path.join(shoot, `IMG_10${i}.CR3`), Buffer.alloc(200000, i));

  const row = page.locator("#copy-running-list li.detected");
  await row.waitFor({ timeout: 20000 });
  assert.match(await row.locator(".drive-name").textContent(), /^Files arriving on Ceremony Drive$/);
  assert.equal(await row.locator("button").count(), 0, "nothing to cancel");
  const id = await row.getAttribute("data-job");
  assert.match(id, /^det-[0-9a-f]{12}$/);

  // Quiet for 2 s: it leaves the running list and is done in the copy log.
  await row.waitFor({ state: "detached", timeout: 20000 });
  const job = await waitFor(async () => {
    const jobs = (await agent.get("/api/jobs")).json;
    return jobs.find((j) => j.id === id && j.status === "detected");
  }, 10000, "the closed copy");
  assert.equal(job.done_files, 3);
  assert.equal(job.done_bytes, 600000);
  assert.deepEqual(job.dest_paths, [shoot]);
  assert.deepEqual(pageErrors, []);
});

test("a deleted folder shows in the deletions view", async () => {
  const drive = await indexedDrive();
  fs.rmSync(path.join(drive.mount_point, "Day 1"), { recursive: true });

  const item = page.locator("#deletions li.how-permanent", { hasText: "Day 1" });
  await item.waitFor({ timeout: 20000 });
  assert.equal(await item.locator(".drive-name").textContent(), "Day 1 (folder, 2 files)");
  assert.equal(await item.locator(".kind").first().textContent(), "Deleted for good");
  assert.match(await item.locator(".facts").first().textContent(), /^Ceremony Drive · 6 B · /);

  const records = (await agent.get("/api/deletions")).json;
  assert.equal(records[0].item, "folder");
  assert.equal(records[0].files, 2);
  const bad = await agent.get("/api/deletions?limit=lots");
  assert.equal(bad.status, 400);
  assert.deepEqual(bad.json, { error: "limit must be a whole number." });
  assert.deepEqual(pageErrors, []);
});
