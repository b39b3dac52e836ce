// The copy screen's running copies in Chromium against a real agent, with a
// running job laid over the agent's own status answers: rows are updated in
// place across polls, and Cancel asks before it stops anything. Also the card
// types' names and this computer's wording, and what a finished copy left out.
const test = require("node:test");
const assert = require("node:assert/strict");
const { usePanel, waitFor } = require("./helpers");

let agent, page, pageErrors;

usePanel(test, {
  port: 18810,
  drives: { "Backup A": { "a.txt": "a" } },
  ready: (s) => ({ agent, page, pageErrors } = s),
});

const JOB = "job-0123456789ab";

// The job as the n-th status answer shows it: one more file done each time.
function running(n) {
  return {
    id: JOB, mode: "copy", title: "Big shoot", status: "copying", total_files: 100, done_files: n,
    total_bytes: 100e9, done_bytes: n * 1e9, speed_bps: 2e8, current_file: "DCIM/IMG_" + n + ".CR3",
  };
}

test("running copies are updated in place and Cancel asks first", async () => {
  let polls = 0;
  const cancels = [];
  await page.route("**/api/status", async (route) => {
    const res = await route.fetch();
    const status = await res.json();
    status.active = [running(++polls)];
    await route.fulfill({ response: res, json: status });
  });
  await page.route("**/api/cancel/**", async (route) => {
    cancels.push(new URL(route.request().url()).pathname);
    await route.fulfill({ json: { ok: true } });
  });

  const row = page.locator(`#copy-running-list li[data-job="${JOB}"]`);
  await row.waitFor();
  await page.evaluate((id) => { window.firstRow = document.querySelector(`#copy-running-list li[data-job="${id}"]`); }, JOB);
  await row.locator("button.cancel").click();
  const question = row.locator(".confirm");
  await question.waitFor({ state: "visible" });
  assert.deepEqual(cancels, [], "asking is not cancelling");

  // Two more polls: the row moved on but is the same element, and the question is still open.
  const asked = polls;
  await waitFor(async () => polls >= asked + 2, 20000, "two more status polls");
  await page.waitForFunction((n) => parseInt(document.querySelector("#copy-running-list .facts").textContent, 10) >= n, asked + 2);
  assert.equal(await page.evaluate((id) => window.firstRow === document.querySelector(`#copy-running-list li[data-job="${id}"]`), JOB), true);
  assert.equal(await question.isVisible(), true);
  assert.equal(await row.locator("button.cancel").isVisible(), false);

  await row.getByRole("button", { name: "Keep copying" }).click();
  await row.locator("button.cancel").waitFor({ state: "visible" });
  assert.deepEqual(cancels, []);
  await row.locator("button.cancel").click();
  await row.getByRole("button", { name: "Stop copy" }).click();
  await waitFor(async () => cancels.length === 1, 10000, "the cancel request");
  assert.deepEqual(cancels, ["/api/cancel/" + JOB]);

  // Cancel is not dressed as the main action.
  const look = await page.evaluate(() => [document.querySelector("button.cancel"), document.getElementById("offload-start")]
    .map((b) => getComputedStyle(b).backgroundColor));
  assert.notEqual(look[0], look[1]);

  // The job ends: its row goes.
  await page.unroute("**/api/status");
  await row.waitFor({ state: "detached", timeout: 20000 });
  await page.unroute("**/api/cancel/**");
  assert.deepEqual(pageErrors, []);
});

test("a finished copy lists what it did not copy, and why", async () => {
  const job = {
    id: "job-00000000000a", mode: "copy", title: "Odd folder", status: "done", verified: true,
    total_files: 1, done_files: 1, total_bytes: 10, done_bytes: 10, dest_paths: ["/b"],
    error: "2 item(s) were not copied (1 link, 1 unreadable).",
    not_copied: [{ path: "/a/alias.jpg", why: "link" }, { path: "/a/<b>locked</b>", why: "unreadable" }],
    not_copied_count: 3,
  };
  const jobs = (url) => url.pathname === "/api/jobs";
  await page.route(jobs, (route) => route.fulfill({ json: [job] }));
  const list = page.locator(`#copy-finished-list li[data-job="${job.id}"] ul.not-copied li`);
  await list.first().waitFor({ state: "attached", timeout: 20000 });
  assert.deepEqual(await list.allTextContents(), ["/a/alias.jpg — link", "/a/<b>locked</b> — unreadable", "and 1 more"]);
  await page.unroute(jobs);
  assert.deepEqual(pageErrors, []);
});

test("card types show their names, and this computer is not called a Mac", async () => {
  const options = await page.locator("#offload-type option").evaluateAll((os) => os.map((o) => [o.value, o.textContent]));
  assert.deepEqual(options, [
    ["CV", "CV — Main camera, video"],
    ["CP", "CP — Main camera, photo"],
    ["TV", "TV — Second camera, video"],
    ["TP", "TP — Second camera, photo"],
  ]);
  await page.locator("#internal-title", { hasText: "This computer" }).waitFor();
  assert.equal(await page.locator("#internal .empty").textContent(), "No folders of this computer are catalogued.");
  const reveal = await agent.post("/api/reveal", { path: "/nowhere/x.jpg" });
  assert.deepEqual([reveal.status, reveal.json], [400, { error: "File isn't on a drive connected to this computer." }]);

  await agent.stop();
  await page.locator("#offline").waitFor({ state: "visible", timeout: 10000 });
  assert.equal(await page.locator("#offline").textContent(), "Plenvik is not answering. Is the agent still running on this computer?");
});
