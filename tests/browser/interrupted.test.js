// An offload cut off by SIGKILL (as by a power cut) is closed at the next
// start: the job says it failed and why, and its unfinished temporary files on
// the backup drive are removed, while another job's stay.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { Agent, waitFor } = require("./helpers");

function rows(dbFile, query) {
  const out = execFileSync("sqlite3", ["-json", dbFile, query]).toString().trim();
  return out ? JSON.parse(out) : [];
}

function temporaries(root) {
  return fs.readdirSync(root, { recursive: true }).map(String).filter((n) => n.endsWith(".dbpart"));
}

async function started(agent) {
  return waitFor(async () => {
    const s = (await agent.get("/api/status")).json;
    return s && !s.starting && s;
  }, 15000, "start-up");
}

test("an offload killed mid-way is closed as failed and tidied at the next start", async (t) => {
  const agent = new Agent({ port: 18830 });
  t.after(async () => {
    await agent.stop("SIGKILL").catch(() => {});
    agent.cleanup();
  });
  // A card whose one large file (sparse: quick to make, slow enough to copy) keeps the copy busy.
  const card = agent.plug("EOS_DIGITAL", { "DCIM/100CANON/IMG_0001.CR3": "first" });
  const big = path.join(card, "DCIM/100CANON/MVI_0002.MP4");
  fs.closeSync(fs.openSync(big, "w"));
  fs.truncateSync(big, 3 * 1024 * 1024 * 1024);
  const backup = agent.plug("Backup A", { "old.txt": "a" });
  const db = path.join(agent.home, "orvid.sqlite");

  await agent.start();
  const vols = await waitFor(async () => {
    const s = await started(agent);
    return s.volumes.length === 2 && Object.fromEntries(s.volumes.map((v) => [v.volume_name, v]));
  }, 15000, "both volumes");
  const answer = await agent.post("/api/offload", {
    card: vols.EOS_DIGITAL.id, dests: [vols["Backup A"].id], date: "2025-06-14", couple: "Anna & Ben", type: "CV",
  });
  assert.equal(answer.status, 200, answer.body);
  const jobId = answer.json.id;

  // Killed while it writes its temporary file.
  await waitFor(() => temporaries(backup).some((n) => n.includes(jobId)), 20000, "a temporary file");
  await agent.stop("SIGKILL");
  const left = temporaries(backup);
  assert.ok(left.length >= 1);
  assert.equal(rows(db, `SELECT status FROM copy_jobs WHERE id='${jobId}'`)[0].status, "copying");
  // Another job's unfinished file must survive the tidy.
  const dest = path.join(backup, "Weddings", "2025-06 June", "Anna & Ben", "CV", "Card 1");
  const foreign = path.join(dest, ".other.jpg.job-0123456789ab.dbpart");
  fs.writeFileSync(foreign, "not ours");

  agent.stdout = "";
  await agent.start();
  await started(agent);
  const job = await waitFor(() => {
    const r = rows(db, `SELECT status, error, current_file, finished_at FROM copy_jobs WHERE id='${jobId}'`)[0];
    return r && r.status !== "copying" && r;
  }, 10000, "the job to be closed");
  assert.equal(job.status, "failed");
  assert.equal(job.error, "Stopped when Plenvik closed or the computer restarted. Files already copied were kept — use Retry.");
  assert.equal(job.current_file, null);
  assert.ok(job.finished_at);
  await waitFor(() => !temporaries(backup).some((n) => n.includes(jobId)), 10000, "its temporary files to go");
  assert.ok(fs.existsSync(foreign));
  assert.equal(fs.readFileSync(path.join(backup, "old.txt"), "utf8"), "a");
  const listed = (await agent.get("/api/jobs")).json.find((j) => j.id === jobId);
  assert.equal(listed.status, "failed");
  assert.match(fs.readFileSync(path.join(agent.home, "orvid.log"), "utf8"), /closed 1 job\(s\) left over from the last run/);
});
