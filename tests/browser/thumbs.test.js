// Thumbnails in Chromium against a real agent: the strip of a drive's newest
// media on the main screen (upright, small, a kind label where there is no
// picture), the files of a finished offload, and the thumbnail route's answers.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { usePanel, waitFor } = require("./helpers");

const SAMPLES = path.join(__dirname, "../../../shared/testdata/orientation");
const samples = fs.existsSync(SAMPLES) ? SAMPLES : path.join(__dirname, "../../../../shared/testdata/orientation");
const photo = (n) => fs.readFileSync(path.join(samples, n + ".jpg"));
const SHOTS = process.env.PLENVIK_SCREENSHOTS;

let agent, page, pageErrors;
usePanel(test, {
  port: 18810,
  drives: {
    Shelf: {
      "Wedding/IMG_1.jpg": photo(1),
      "Wedding/IMG_6.jpg": photo(6),
      "Wedding/clip.mov": "not really a movie",
      "Wedding/notes.txt": "no picture",
    },
    EOS_DIGITAL: { "DCIM/100CANON/IMG_8.jpg": photo(8), "DCIM/100CANON/IMG_3.jpg": photo(3) },
    Backup: { "old.txt": "b" },
  },
  ready: (s) => ({ agent, page, pageErrors } = s),
});

async function volumes() {
  return waitFor(async () => {
    const s = (await agent.get("/api/status")).json;
    return s && !s.starting && s.volumes.length === 3 ? Object.fromEntries(s.volumes.map((v) => [v.volume_name, v])) : null;
  }, 15000, "three volumes");
}

// The tiles of one strip as {name, state, width, height} once every tile has settled.
async function tiles(selector, count) {
  await page.waitForFunction(([sel, n]) => {
    const all = document.querySelectorAll(sel + " .thumb-tile");
    return all.length === n && [...all].every((t) => t.classList.contains("loaded") || t.classList.contains("missing"));
  }, [selector, count], { timeout: 30000 });
  return page.$$eval(selector + " .thumb-tile", (all) => all.map((t) => {
    const img = t.querySelector("img");
    return { name: img.alt, state: t.classList.contains("loaded") ? "loaded" : "missing", width: img.naturalWidth, height: img.naturalHeight };
  }));
}

test("a drive's newest media show as a strip, pictures upright, other kinds labelled", async () => {
  const v = await volumes();
  // Scanned first: the strip lists what the catalogue holds.
  await waitFor(async () => (await agent.get("/api/status")).json.volumes.find((x) => x.id === v.Shelf.id).last_indexed, 15000, "the scan");
  const shown = await tiles(`#drives li.drive[data-id="${v.Shelf.id}"] .drive-strip`, 3);
  const byName = Object.fromEntries(shown.map((t) => [t.name, t]));
  assert.deepEqual(Object.keys(byName).sort(), ["IMG_1.jpg", "IMG_6.jpg", "clip.mov"]);
  assert.equal(byName["IMG_1.jpg"].state, "loaded");
  assert.equal(byName["IMG_6.jpg"].state, "loaded");
  for (const n of ["IMG_1.jpg", "IMG_6.jpg"]) {
    assert.ok(Math.max(byName[n].width, byName[n].height) <= 320, n);
    assert.ok(byName[n].width < byName[n].height, n + " is portrait, as the photographer held the camera");
  }
  // No video maker on this system: the tile says what kind of file it is.
  assert.equal(byName["clip.mov"].state, "missing");
  const label = await page.locator(`#drives li.drive[data-id="${v.Shelf.id}"] .thumb-tile.missing .thumb-kind`).textContent();
  assert.equal(label, "MOV");
  // The strip survives the next status redraw.
  await page.evaluate(() => { document.querySelector("#drives li.drive").dataset.old = "1"; });
  await page.waitForFunction(() => !document.querySelector("#drives li.drive[data-old]"), null, { timeout: 10000 });
  assert.equal(await page.locator(`#drives li.drive[data-id="${v.Shelf.id}"] .drive-strip .thumb-tile.loaded`).count(), 2);
  if (SHOTS) await page.screenshot({ path: path.join(SHOTS, "thumbs-main.png") });
  assert.deepEqual(pageErrors, []);
});

test("a finished offload shows its files", async () => {
  const v = await volumes();
  const started = await agent.post("/api/offload", { card: v.EOS_DIGITAL.id, dests: [v.Backup.id], date: "2025-06-14", couple: "Anna & Ben", type: "CV" });
  assert.equal(started.status, 200, started.body);
  const id = started.json.id;
  await waitFor(async () => (await agent.get("/api/jobs")).json.find((j) => j.id === id && j.status === "done"), 20000, "the offload");
  const shown = await tiles(`#copy-finished-list li[data-job="${id}"] .job-strip`, 2);
  assert.deepEqual(shown.map((t) => t.name).sort(), ["IMG_3.jpg", "IMG_8.jpg"]);
  for (const t of shown) {
    assert.equal(t.state, "loaded", t.name);
    assert.ok(t.width < t.height, t.name + " is upright");
  }
  await page.locator(`#copy-finished-list li[data-job="${id}"]`).scrollIntoViewIfNeeded();
  if (SHOTS) await page.screenshot({ path: path.join(SHOTS, "thumbs-offload.png") });
  assert.deepEqual(pageErrors, []);
});

test("the thumbnail route: kinds without previews, unknown files, one-day caching", async () => {
  const v = await volumes();
  const txt = await agent.get("/api/thumb?n=notes.txt&s=10");
  assert.equal(txt.status, 404);
  assert.deepEqual(txt.json, { error: "No preview for this kind of file" });
  const unknown = await agent.get("/api/thumb?n=gone.jpg&s=99&d=drv-nowhere&p=gone.jpg");
  assert.equal(unknown.status, 404);
  assert.deepEqual(unknown.json, { error: "No preview yet" });
  const size = photo(1).length;
  const ok = await agent.get(`/api/thumb?n=IMG_1.jpg&s=${size}&d=${encodeURIComponent(v.Shelf.id)}&p=Wedding%2FIMG_1.jpg`);
  assert.equal(ok.status, 200);
  assert.equal(ok.headers["content-type"], "image/jpeg");
  assert.equal(ok.headers["cache-control"], "max-age=86400");
});
