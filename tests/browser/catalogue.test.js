// The catalogue screens in Chromium against a real agent: every drive with its
// label edited in place, a drive opened folder by folder with copy counts,
// search as you type, removal asked twice and restore, the copy history with
// each job's files, and the activity feed. Set PLENVIK_SHOTS to a folder to
// keep screenshots of each screen.
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const { usePanel, waitFor } = require("./helpers");

let agent, page, pageErrors;

usePanel(test, {
  port: 18850,
  drives: {
    "Shelf A": { "Weddings/2025/Anna/IMG_0001.CR3": "raw-one", "Weddings/2025/Anna/IMG_0002.CR3": "raw-two", "notes.txt": "n" },
    "Shelf B": { "Weddings/2025/Anna/IMG_0001.CR3": "raw-one", "Weddings/2025/Anna/IMG_0002.CR3": "raw-two" },
  },
  ready: (s) => ({ agent, page, pageErrors } = s),
});

async function shot(name) {
  if (process.env.PLENVIK_SHOTS) await page.screenshot({ path: path.join(process.env.PLENVIK_SHOTS, name + ".png"), fullPage: false });
}

const driveCard = (name) => page.locator("li.cat-drive", { has: page.locator(".drive-name", { hasText: name }) });

async function indexed() {
  return waitFor(async () => {
    const drives = (await agent.get("/api/drives")).json;
    const byName = Object.fromEntries(drives.map((d) => [d.volume_name, d]));
    return byName["Shelf A"] && byName["Shelf A"].file_count === 3 && byName["Shelf B"] && byName["Shelf B"].file_count === 2 && byName;
  }, 20000, "both drives indexed");
}

test("every drive is listed and its label is edited in place", async () => {
  await indexed();
  await driveCard("Shelf A").waitFor({ timeout: 15000 });
  await page.locator("#catalogue-area").scrollIntoViewIfNeeded();
  await shot("catalogue-drives");
  const label = driveCard("Shelf A").locator('input[data-field="label"]');
  await label.fill("Ceremony");
  await label.press("Enter");
  await driveCard("Ceremony").waitFor({ timeout: 10000 });
  const row = (await agent.get("/api/drives")).json.find((d) => d.volume_name === "Shelf A");
  assert.equal(row.label, "Ceremony");
  assert.equal(row.location, null);
  const location = driveCard("Ceremony").locator('input[data-field="location"]');
  await location.fill("Top shelf");
  await location.press("Tab");
  await waitFor(async () => (await agent.get("/api/drives")).json.find((d) => d.id === row.id).location === "Top shelf", 10000, "the location saved");
  assert.equal(await driveCard("Ceremony").locator('input[data-field="label"]').inputValue(), "Ceremony");
});

test("a drive opens folder by folder, and a file on one drive only stands out", async () => {
  await driveCard("Ceremony").locator("button.open").click();
  const entry = (name) => page.locator("#browse-list li.entry", { has: page.locator(".entry-name", { hasText: name }) });
  await entry("Weddings").waitFor();
  assert.match(await entry("Weddings").textContent(), /2 files/);
  assert.match(await entry("Weddings").locator(".copy-count").textContent(), /also on 1 other drive/);
  assert.equal(await entry("notes.txt").locator(".copy-count").textContent(), "Only copy");
  assert.match(await entry("notes.txt").getAttribute("class"), /risk/);

  await entry("Weddings").locator("button").click();
  await entry("2025").locator("button").click();
  await entry("Anna").locator("button").click();
  await entry("IMG_0001.CR3").waitFor();
  assert.equal(await entry("IMG_0001.CR3").locator(".copy-count").textContent(), "2 copies");
  assert.deepEqual(await page.locator(".crumbs .crumb").allTextContents(), ["Ceremony", "Weddings", "2025", "Anna"]);
  await shot("catalogue-browse");
  await page.locator(".crumbs .crumb", { hasText: "2025" }).click();
  await entry("Anna").waitFor();
  await page.getByRole("button", { name: "← All drives" }).click();
  await driveCard("Ceremony").waitFor();
});

test("search answers as you type", async () => {
  await page.locator("#catalogue-search").pressSequentially("i", { delay: 20 });
  await page.locator("#search-note", { hasText: "Type at least two characters." }).waitFor();
  await page.locator("#catalogue-search").pressSequentially("mg_0002", { delay: 20 });
  await page.waitForFunction(() => document.querySelectorAll("#search-results li.result").length === 2);
  const paths = await page.locator("#search-results li.result").evaluateAll((els) => els.map((e) => e.dataset.path));
  assert.deepEqual(paths, ["Weddings/2025/Anna/IMG_0002.CR3", "Weddings/2025/Anna/IMG_0002.CR3"]);
  assert.match(await page.locator("#search-results li.result").first().textContent(), /2 copies/);
  await shot("catalogue-search");
  await page.locator("#catalogue-search").fill("notes");
  await page.locator("#search-results li.result.risk").waitFor();
  await page.locator("#catalogue-search").fill("");
  await page.locator("#search-results").waitFor({ state: "hidden" });
});

test("removing asks twice, the second time for the typed name, and restore undoes it", async () => {
  const card = driveCard("Shelf B");
  await card.locator("button.remove").click();
  await card.locator(".remove-flow", { hasText: "Nothing on the drive is changed." }).waitFor();
  await card.getByRole("button", { name: "Yes, remove it" }).click();
  await card.locator("input.confirm-name").fill("Shelf");
  await card.locator("button.confirm-remove").click();
  await card.locator(".remove-flow [role=alert]", { hasText: "Type the drive's name exactly to confirm." }).waitFor();
  await shot("catalogue-remove");
  await card.locator("input.confirm-name").fill("shelf b");
  await card.locator("button.confirm-remove").click();
  await card.waitFor({ state: "detached", timeout: 10000 });
  const removed = page.locator("#removed-drives li", { hasText: "'Shelf B' was removed (2 files forgotten)." });
  await removed.waitFor();
  assert.ok(!(await agent.get("/api/drives")).json.some((d) => d.volume_name === "Shelf B"));

  await removed.getByRole("button", { name: "Restore" }).click();
  await removed.locator(".note", { hasText: "Restored" }).waitFor();
  // Still plugged in: the next volume scan catalogues it again.
  await driveCard("Shelf B").waitFor({ timeout: 15000 });
});

test("the copy history lists each job with its files", async () => {
  const drives = await indexed();
  const a = drives["Shelf A"], b = drives["Shelf B"];
  const copy = await agent.post("/api/copy", { sources: [path.join(a.mount_point, "Weddings/2025/Anna")], dests: [b.mount_point], title: "Anna to B" });
  assert.equal(copy.status, 200, copy.body);
  await waitFor(async () => (await agent.get("/api/jobs")).json.some((j) => j.id === copy.json.id && j.status === "done"), 20000, "the copy");
  await page.locator("#tab-history").click();
  const job = page.locator(`#history-list li.job[data-job="${copy.json.id}"]`);
  await job.waitFor();
  assert.match(await job.textContent(), /Anna to B/);
  await job.getByRole("button", { name: "Show files" }).click();
  await job.locator("li.item").first().waitFor();
  assert.equal(await job.locator("li.item").count(), 2);
  assert.match(await job.locator("li.item").first().textContent(), /IMG_000[12]\.CR3/);
  await shot("catalogue-history");
});

test("the activity feed shows what happened, newest first", async () => {
  await page.locator("#tab-activity").click();
  await page.locator("#feed-list li", { hasText: "'Shelf B' removed from Plenvik (removed by user)." }).waitFor();
  const kinds = await page.locator("#feed-list li").evaluateAll((els) => els.map((e) => e.dataset.kind));
  assert.ok(kinds.includes("mount") && kinds.includes("agent_start"));
  // The removal came after start-up and after the drives were first seen.
  // (The volume poll starts before the start line is written, so either of
  // those two may be the oldest.)
  const removed = kinds.indexOf("drive_removed");
  assert.ok(removed >= 0 && removed < kinds.indexOf("agent_start") && removed < kinds.lastIndexOf("mount"), kinds.join(" "));
  await shot("catalogue-activity");
  assert.deepEqual(pageErrors, []);
});
