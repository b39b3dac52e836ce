import { describe, expect, it } from "vitest";
import { api, newStudio, push, drive, job, event, deletion, folderRow } from "./helpers.js";
import { SHORT_QUERY, BAD_BEFORE, SEARCH_ROWS, thumbKey } from "../src/views.js";

const JPEG = new Uint8Array([0xff, 0xd8, 0xff, 0xe0, 1, 2, 3, 0xff, 0xd9]);

describe("live feed", () => {
  it("shows running copies with progress and every computer's feed, newest first, in pages", async () => {
    const s = await newStudio();
    await push(s.token, {
      jobs: [job("running"), job("finished", { status: "done", done_bytes: 1000, verified: true })],
      events: Array.from({ length: 5 }, (_, i) => event(`line ${i}`, { at: `2026-05-01T10:00:0${i}+00:00` })),
    });
    // Two lines in the same second from another computer.
    await api("POST", "/api/agent/push", {
      token: s.token,
      body: { machine: { id: "mac-2", name: "Laptop" }, events: [event("laptop a", { at: "2026-05-01T10:00:04+00:00" }), event("laptop b", { at: "2026-05-01T10:00:04+00:00" })] },
    });
    const first = await api("GET", "/api/agent/live?limit=3", { token: s.token });
    expect(first.status).toBe(200);
    expect(first.json.running.map((j) => [j.id, j.done_bytes, j.total_bytes, j.dest_paths])).toEqual([["running", 400, 1000, ["/Volumes/A/2026-05-01 Smith"]]]);
    const seen = [...first.json.events];
    let next = first.json.next;
    while (next) {
      const page = await api("GET", `/api/agent/live?limit=3&before=${encodeURIComponent(next)}`, { token: s.token });
      seen.push(...page.json.events);
      next = page.json.next;
    }
    expect(seen.map((e) => e.message)).toEqual(["laptop b", "laptop a", "line 4", "line 3", "line 2", "line 1", "line 0"]);
    expect(seen[0].machine_name).toBe("Mac One");
  });

  it("refuses a cursor it did not make", async () => {
    const s = await newStudio();
    const r = await api("GET", "/api/agent/live?before=yesterday", { token: s.token });
    expect(r.status).toBe(400);
    expect(r.json).toEqual({ error: BAD_BEFORE });
  });
});

describe("deletions", () => {
  it("lists what vanished newest first with the drive's name, for one drive when asked", async () => {
    const s = await newStudio();
    await push(s.token, {
      drives: [drive("drv-a"), drive("drv-b")],
      drive_info: [{ id: "drv-a", label: "Shelf A", location: null, notes: null }],
      deletions: [deletion(1, { at: "2026-05-01T09:00:00+00:00" }), deletion(2, { at: "2026-05-01T11:00:00+00:00", drive_id: "drv-b", how: "missing" })],
    });
    const all = await api("GET", "/api/agent/deletions", { token: s.token });
    expect(all.json.deletions.map((d) => [d.name, d.drive, d.how])).toEqual([
      ["IMG_1.jpg", "DRV-B", "missing"],
      ["IMG_1.jpg", "Shelf A", "trash"],
    ]);
    const one = await api("GET", "/api/agent/deletions?d=drv-a", { token: s.token });
    expect(one.json.deletions.map((d) => d.drive_id)).toEqual(["drv-a"]);
  });
});

describe("search", () => {
  async function studioWithFiles() {
    const s = await newStudio();
    await push(s.token, {
      drives: [drive("drv-a"), drive("drv-b", { mounted: false, mounted_on: null })],
      drive_info: [{ id: "drv-a", label: "Shelf A", location: "Office", notes: null }],
      folders: [
        folderRow("drv-a", "Weddings/Smith", 0, [["IMG_0001.CR3", 25000000, 1700000000], ["notes.txt", 12, 1700000001]]),
        folderRow("drv-b", "", 0, [["img_0001.jpg", 3000, 1700000002], ["100%_done.txt", 1, 1], ["1700000000.txt", 5, 5]]),
      ],
    });
    return s;
  }
  const find = (s, q) => api("GET", `/api/agent/search?q=${encodeURIComponent(q)}`, { token: s.token });

  it.each([
    ["a name in any letter case, across drives", "img_0001", ["drv-a:Weddings/Smith/IMG_0001.CR3", "drv-b:img_0001.jpg"]],
    ["% and _ as plain characters", "0%_", ["drv-b:100%_done.txt"]],
    ["names only, never the sizes or times in the listing", "2500000", []],
    ["digits that are a name", "1700000000", ["drv-b:1700000000.txt"]],
  ])("finds %s", async (_, q, want) => {
    const s = await studioWithFiles();
    const r = await find(s, q);
    expect(r.status).toBe(200);
    expect(r.json.files.map((f) => `${f.drive_id}:${f.path}`)).toEqual(want);
  });

  it("tells where each file is: drive name, location, and the computer it is plugged into", async () => {
    const s = await studioWithFiles();
    const r = await find(s, "IMG_0001.CR3");
    expect(r.json.files[0]).toMatchObject({ name: "IMG_0001.CR3", folder: "Weddings/Smith", size: 25000000, mtime: 1700000000, drive: "Shelf A", location: "Office", mounted: true, computer: "Mac One" });
    expect(r.json.more).toBe(false);
  });

  it("refuses a one-letter search", async () => {
    const s = await newStudio();
    const r = await find(s, "a");
    expect(r.status).toBe(400);
    expect(r.json).toEqual({ error: SHORT_QUERY });
  });

  it("says when the answer was cut short", async () => {
    const s = await newStudio();
    const files = Array.from({ length: 30 }, (_, i) => [`clip${i}.mov`, 1, 1]);
    await push(s.token, { folders: [folderRow("drv-a", "x", 0, files)] });
    const r = await api("GET", "/api/agent/search?q=clip&limit=10", { token: s.token });
    expect(r.json.files).toHaveLength(10);
    expect(r.json.more).toBe(true);
    const rows = Array.from({ length: SEARCH_ROWS + 1 }, (_, i) => folderRow("drv-a", `f${i}`, 0, [["keep.txt", 1, 1]]));
    await push(s.token, { folders: rows });
    const wide = await api("GET", "/api/agent/search?q=keep&limit=500", { token: s.token });
    expect(wide.json.files).toHaveLength(SEARCH_ROWS);
    expect(wide.json.more).toBe(true);
  });
});

describe("folder", () => {
  it("shows a folder's subfolders with the files below each, and its files with the thumbnails held", async () => {
    const s = await newStudio();
    await push(s.token, {
      drives: [drive("drv-a")],
      folders: [
        folderRow("drv-a", "Weddings", 0, [["cover.jpg", 50, 1]]),
        folderRow("drv-a", "Weddings/Smith", 0, Array.from({ length: 500 }, (_, i) => [`IMG_${i}.CR3`, 10, 2])),
        folderRow("drv-a", "Weddings/Smith", 1, [["IMG_500.CR3", 10, 9]]),
        folderRow("drv-a", "Weddings/Smith/Video", 0, [["a.mov", 100, 3]]),
        folderRow("drv-a", "Weddings/Jones/RAW", 0, [["b.nef", 7, 4]]),
        folderRow("drv-a", "Weddingsbackup", 0, [["x", 1, 1]]),
      ],
    });
    await api("POST", `/api/agent/thumb?k=${await thumbKey("cover.jpg", 50)}`, { token: s.token, raw: JPEG });
    const r = await api("GET", "/api/agent/folder?d=drv-a&path=Weddings", { token: s.token });
    expect(r.status).toBe(200);
    expect(r.json.folders).toEqual([
      { name: "Jones", path: "Weddings/Jones", files: 1, bytes: 7, newest: 4 },
      { name: "Smith", path: "Weddings/Smith", files: 502, bytes: 5110, newest: 9 },
    ]);
    expect(r.json.files).toEqual([{ name: "cover.jpg", size: 50, mtime: 1, thumb: await thumbKey("cover.jpg", 50) }]);

    const root = await api("GET", "/api/agent/folder?d=drv-a", { token: s.token });
    expect(root.json.folders.map((f) => [f.name, f.files])).toEqual([["Weddings", 504], ["Weddingsbackup", 1]]);
    expect(root.json.drive).toMatchObject({ id: "drv-a", name: "DRV-A", computer: "Mac One" });

    const page = await api("GET", "/api/agent/folder?d=drv-a&path=Weddings/Smith&offset=495&limit=10", { token: s.token });
    expect(page.json.files.map((f) => f.name)).toEqual(["IMG_495.CR3", "IMG_496.CR3", "IMG_497.CR3", "IMG_498.CR3", "IMG_499.CR3", "IMG_500.CR3"]);
    expect([page.json.total_files, page.json.more]).toEqual([501, false]);
  });

  it("answers an empty view, not 404, for a drive the studio does not have", async () => {
    const s = await newStudio();
    const r = await api("GET", "/api/agent/folder?d=drv-none&path=x", { token: s.token });
    expect(r.status).toBe(200);
    expect(r.json).toMatchObject({ drive: null, folders: [], files: [] });
  });
});
