import { env } from "cloudflare:test";
import { describe, expect, it } from "vitest";
import { api, newStudio, push, rowsOf, drive, job, event, deletion, folderRow } from "./helpers.js";
import { NO_MACHINE, PUSH_TOO_LARGE, PUSH_TOO_MANY } from "../src/push.js";

const TABLES = ["drives", "jobs", "events", "deletions", "folders", "computers"];

async function snapshot(team) {
  const out = {};
  for (const t of TABLES) out[t] = (await rowsOf(t, team)).map(({ last_push, info_at, ...r }) => r);
  return out;
}

function fullBatch() {
  return {
    drives_del: [{ id: "drv-gone" }],
    drives: [drive("drv-a"), drive("drv-b", { mounted: false, mounted_on: null })],
    drive_info: [{ id: "drv-a", label: "Shelf A", location: "Office", notes: "" }],
    jobs: [job("job-1")],
    events: [event("'A' connected"), event("'B' connected", { drive_id: "drv-b" })],
    deletions: [deletion(7)],
    folders_del: [{ drive_id: "drv-a", path: "Old", from_part: 0 }],
    folders: [folderRow("drv-a", "", 0, [["a.jpg", 10, 1700000000]]), folderRow("drv-a", "Weddings/Smith", 0, [["IMG_1.CR3", 2000, 1700000001]])],
  };
}

describe("a push", () => {
  it("stores every kind of record and answers what it stored", async () => {
    const s = await newStudio();
    const r = await push(s.token, fullBatch());
    expect(r.status).toBe(200);
    expect(r.json.stored).toEqual({ drives_del: 1, drives: 2, drive_info: 1, jobs: 1, events: 2, deletions: 1, folders_del: 1, folders: 2 });
    const snap = await snapshot(s.team.id);
    const a = snap.drives.find((d) => d.id === "drv-a");
    expect(a).toMatchObject({ label: "Shelf A", location: "Office", notes: null, mounted: 1, mounted_on: "mac-1", volume_name: "DRV-A" });
    expect(snap.jobs[0]).toMatchObject({ id: "job-1", done_bytes: 400, dest_paths: '["/Volumes/A/2026-05-01 Smith"]', verified: 0, machine_name: "Mac One" });
    expect(snap.events.map((e) => e.message).sort()).toEqual(["'A' connected", "'B' connected"]);
    expect(snap.deletions[0]).toMatchObject({ machine_id: "mac-1", local_id: 7, name: "IMG_1.jpg", how: "trash" });
    expect(snap.folders.map((f) => f.path)).toEqual(["", "Weddings/Smith"]);
    expect(snap.computers[0]).toMatchObject({ id: "mac-1", name: "Mac One", app_version: "1.0" });
  });

  it("leaves the same state when the same batch comes again", async () => {
    const s = await newStudio();
    await push(s.token, fullBatch());
    const once = await snapshot(s.team.id);
    expect((await push(s.token, fullBatch())).status).toBe(200);
    expect(await snapshot(s.team.id)).toEqual(once);
  });

  it("accepts a heartbeat with only the machine record", async () => {
    const s = await newStudio();
    const r = await push(s.token, {});
    expect(r.status).toBe(200);
    expect(await rowsOf("computers", s.team.id)).toHaveLength(1);
  });

  it("accepts kinds it does not know and stores the rest", async () => {
    const s = await newStudio();
    const r = await push(s.token, { files: [{ path: "x" }], drives: [drive("drv-a")] });
    expect(r.status).toBe(200);
    expect(r.json.ignored).toEqual(["files"]);
    expect(await rowsOf("drives", s.team.id)).toHaveLength(1);
  });
});

describe("a malformed push", () => {
  const machine = { id: "mac-1", name: "Mac One" };
  it.each([
    ["text that is not JSON", "{not json", "The push body is not valid JSON."],
    ["a list", "[]", "The push body must be a JSON object."],
    ["no machine", { drives: [] }, NO_MACHINE],
    ["a machine without id", { machine: { name: "x" } }, NO_MACHINE],
    ["drives that are not a list", { machine, drives: { id: "drv-a" } }, "drives: expected a list."],
    ["a drive without id", { machine, drives: [drive("drv-ok"), { ...drive("x"), id: "" }] }, "drives[1].id: expected non-empty text."],
    ["a size as text", { machine, drives: [drive("drv-ok", { total_bytes: "big" })] }, "drives[0].total_bytes: expected a number."],
    ["a negative part", { machine, folders: [{ ...folderRow("d", "", 0, []), part: -1 }] }, "folders[0].part: expected a whole number of 0 or more."],
    ["a listing that is not text", { machine, folders: [{ ...folderRow("d", "", 0, []), listing: null }] }, "folders[0].listing: expected text."],
    ["a job's destinations as a map", { machine, jobs: [job("j", { dest_paths: { a: 1 } })] }, "jobs[0].dest_paths: expected a list of text."],
    ["a deletion without its number", { machine, deletions: [deletion(undefined)] }, "deletions[0].local_id: expected a whole number of 0 or more."],
    ["a row that is not an object", { machine, events: ["mount"] }, "events[0]: expected an object."],
  ])("is refused with 400 and a reason, storing nothing: %s", async (_, body, reason) => {
    const s = await newStudio();
    const r = await api("POST", "/api/agent/push", { token: s.token, body });
    expect(r.status).toBe(400);
    expect(r.json).toEqual({ error: reason });
    for (const t of TABLES) expect(await rowsOf(t, s.team.id)).toEqual([]);
  });

  it("is refused with 413 and the word limit when too large, so the computer sends less", async () => {
    const s = await newStudio();
    const big = await push(s.token, { folders: [folderRow("d", "", 0, [["x".repeat(2000001), 1, 1]])] });
    expect(big.status).toBe(413);
    expect(big.json).toEqual({ error: PUSH_TOO_LARGE });
    const many = await push(s.token, { events: Array.from({ length: 5001 }, (_, i) => ({ at: String(i) })) });
    expect(many.status).toBe(413);
    expect(many.json).toEqual({ error: PUSH_TOO_MANY });
    expect(PUSH_TOO_MANY).toContain("limit");
  });
});

describe("push semantics", () => {
  it("removes a forgotten drive with its listings and deletions, keeping copy history and feed", async () => {
    const s = await newStudio();
    await push(s.token, fullBatch());
    const r = await push(s.token, { drives_del: [{ id: "drv-a", forget: true }] });
    expect(r.status).toBe(200);
    const snap = await snapshot(s.team.id);
    expect(snap.drives.map((d) => d.id)).toEqual(["drv-b"]);
    expect(snap.folders).toEqual([]);
    expect(snap.deletions).toEqual([]);
    expect(snap.jobs).toHaveLength(1);
    expect(snap.events).toHaveLength(2);
  });

  it("drops a duplicate entry only when nothing hangs on it", async () => {
    const s = await newStudio();
    await push(s.token, {
      drives: [
        drive("drv-empty", { mounted: false, mounted_on: null }),
        drive("drv-listed", { mounted: false, mounted_on: null }),
        drive("drv-labelled", { mounted: false, mounted_on: null }),
        drive("drv-plugged"),
      ],
      drive_info: [{ id: "drv-labelled", label: null, location: "Safe", notes: null }],
      folders: [folderRow("drv-listed", "", 0, [["a", 1, 1]])],
    });
    await push(s.token, { drives_del: ["drv-empty", "drv-listed", "drv-labelled", "drv-plugged"].map((id) => ({ id })) });
    expect((await rowsOf("drives", s.team.id, "id")).map((d) => d.id)).toEqual(["drv-labelled", "drv-listed", "drv-plugged"]);
  });

  it.each([
    ["drops parts from from_part on", 1, [0]],
    ["drops every part from 0", 0, []],
  ])("folders_del %s", async (_, fromPart, left) => {
    const s = await newStudio();
    const rows = [0, 1, 2].map((p) => folderRow("drv-a", "Big", p, [[`f${p}`, 1, 1]]));
    await push(s.token, { folders: [...rows, folderRow("drv-a", "Big/Sub", 0, [["x", 1, 1]])] });
    await push(s.token, { folders_del: [{ drive_id: "drv-a", path: "Big", from_part: fromPart }] });
    const parts = (await rowsOf("folders", s.team.id, "path, part")).filter((f) => f.path === "Big").map((f) => f.part);
    expect(parts).toEqual(left);
    // Another folder of the drive is not touched.
    expect((await rowsOf("folders", s.team.id)).some((f) => f.path === "Big/Sub")).toBe(true);
  });

  it("replaces a folder's part with its newer listing", async () => {
    const s = await newStudio();
    await push(s.token, { folders: [folderRow("drv-a", "X", 0, [["old.jpg", 1, 1]])] });
    await push(s.token, { folders: [folderRow("drv-a", "X", 0, [["new.jpg", 2, 2]])] });
    const rows = await rowsOf("folders", s.team.id);
    expect(rows).toHaveLength(1);
    expect(rows[0].listing).toBe("new.jpg\t2\t2");
  });

  it("keeps a later sighting of a drive over an older record from another computer", async () => {
    const s = await newStudio();
    await push(s.token, { drives: [drive("drv-a", { last_seen: "2026-05-02T09:00:00+00:00", mounted: true, mounted_on: "mac-1" })] });
    await push(s.token, { drives: [drive("drv-a", { last_seen: "2026-04-01T09:00:00+00:00", mounted: false, mounted_on: null })] });
    expect((await rowsOf("drives", s.team.id))[0]).toMatchObject({ mounted: 1, mounted_on: "mac-1" });
    await push(s.token, { drives: [drive("drv-a", { last_seen: "2026-05-02T10:00:00+00:00", mounted: false, mounted_on: null })] });
    expect((await rowsOf("drives", s.team.id))[0]).toMatchObject({ mounted: 0, mounted_on: null });
  });

  it("keeps a job's newer progress over an older state sent late", async () => {
    const s = await newStudio();
    await push(s.token, { jobs: [job("j", { done_bytes: 900, updated_at: "2026-05-01T10:00:09+00:00" })] });
    await push(s.token, { jobs: [job("j", { done_bytes: 400, updated_at: "2026-05-01T10:00:04+00:00" })] });
    expect((await rowsOf("jobs", s.team.id))[0].done_bytes).toBe(900);
  });

  it("keys deletions by computer and number, so an update replaces and another computer's record adds", async () => {
    const s = await newStudio();
    await push(s.token, { deletions: [deletion(1)] });
    await push(s.token, { deletions: [deletion(1, { restored_at: "2026-05-01T11:00:00+00:00" })] });
    await api("POST", "/api/agent/push", { token: s.token, body: { machine: { id: "mac-2" }, deletions: [deletion(1)] } });
    const rows = await rowsOf("deletions", s.team.id, "machine_id");
    expect(rows.map((r) => [r.machine_id, r.restored_at])).toEqual([
      ["mac-1", "2026-05-01T11:00:00+00:00"],
      ["mac-2", null],
    ]);
  });

  it("keeps identical feed lines of two computers apart", async () => {
    const s = await newStudio();
    await push(s.token, { events: [event("same line")] });
    await api("POST", "/api/agent/push", { token: s.token, body: { machine: { id: "mac-2" }, events: [event("same line")] } });
    expect(await rowsOf("events", s.team.id)).toHaveLength(2);
  });

  it("stores a batch whole or not at all when the database refuses part of it", async () => {
    const s = await newStudio();
    // A trigger stands in for a storage failure in the middle of the batch.
    await env.DB.prepare(
      "CREATE TRIGGER fail_jobs BEFORE INSERT ON jobs WHEN NEW.id = 'boom' BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END",
    ).run();
    try {
      const r = await push(s.token, { drives: [drive("drv-a")], jobs: [job("boom")], folders: [folderRow("drv-a", "", 0, [["a", 1, 1]])] });
      expect(r.status).toBe(500);
    } finally {
      await env.DB.prepare("DROP TRIGGER fail_jobs").run();
    }
    for (const t of TABLES) expect(await rowsOf(t, s.team.id)).toEqual([]);
  });
});
