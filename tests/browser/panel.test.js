// The panel's main screen in Chromium against a real agent: drives plugged
// in and ejected, the rescan action, and the helpers other screens build on.
const test = require("node:test");
const assert = require("node:assert/strict");
const { usePanel } = require("./helpers");

let agent, page, pageErrors;

usePanel(test, {
  port: 18770,
  drives: { "Shelf A": { "a.jpg": "a" } },
  ready: (s) => ({ agent, page, pageErrors } = s),
});

const drive = (name) => page.locator("li.drive", { has: page.locator(".drive-name", { hasText: name }) });

test("shows this computer and the version", async () => {
  const status = (await agent.get("/api/status")).json;
  await page.locator("#version").filter({ hasText: "v" + status.version }).waitFor();
  assert.equal(await page.locator("#machine").textContent(), status.machine);
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(251, 248, 244)");
});

test("a drive plugged in appears, finishes its index, and goes when ejected", async () => {
  agent.plug("Shelf C", { "Weddings/2026/one.jpg": "1", "Weddings/2026/two.jpg": "22", "three.mov": "333" });
  const item = drive("Shelf C");
  await item.waitFor({ timeout: 15000 });
  // Its index finishes: three files counted, an index time shown, no progress line left.
  await page.waitForFunction(
    () => {
      const li = [...document.querySelectorAll("li.drive")].find((e) => e.querySelector(".drive-name").textContent === "Shelf C");
      return li && /3 files/.test(li.textContent) && /indexed/.test(li.textContent) && !li.querySelector(".progress");
    },
    null,
    { timeout: 20000 },
  );
  assert.match(await item.locator(".facts").textContent(), /free/);

  agent.eject("Shelf C");
  await item.waitFor({ state: "detached", timeout: 15000 });
  assert.equal(await drive("Shelf A").count(), 1);
});

test("camera cards are listed before drives", async () => {
  agent.plug("AAA_CARD", { "DCIM/100CANON/IMG_0001.CR3": "raw" });
  await drive("AAA_CARD").waitFor({ timeout: 15000 });
  const names = await page.locator("li.drive .drive-name").allTextContents();
  assert.equal(names[0], "AAA_CARD");
  assert.equal(await drive("AAA_CARD").locator(".kind").textContent(), "Camera card");
  agent.eject("AAA_CARD");
  await drive("AAA_CARD").waitFor({ state: "detached", timeout: 15000 });
});

test("'Scan all drives again' queues every drive", async () => {
  await page.getByRole("button", { name: "Scan all drives again" }).click();
  await page.locator("#reindex-note").filter({ hasText: "Every drive is queued for a new scan." }).waitFor();
});

test("other screens get the api and status helpers and the copy area", async () => {
  const seen = await page.evaluate(
    () =>
      new Promise((resolve) => {
        window.plenvik.onStatus((s) => resolve({ starting: s.starting, volumes: s.volumes.length }));
      }),
  );
  assert.equal(seen.starting, false);
  assert.ok(seen.volumes >= 1);
  const refusal = await page.evaluate(() =>
    window.plenvik.api("POST", "/api/reindex", { drive_id: 7 }).then(
      () => "accepted",
      (e) => e.message,
    ),
  );
  assert.equal(refusal, "drive_id must be text.");
  assert.equal(await page.locator("#copy-area").count(), 1);
  assert.equal(await page.evaluate(() => typeof window.QR.toSvg("x")), "string");
  assert.deepEqual(pageErrors, []);
});

test("the panel says so when the agent stops answering", async () => {
  await agent.stop();
  await page.locator("#offline").waitFor({ state: "visible", timeout: 10000 });
});
