import { describe, expect, it } from "vitest";
import { api, newStudio, push, rowsOf, drive, folderRow } from "./helpers.js";
import { BAD_CURSOR, NO_DRIVE_PARAM, NO_SUCH_DRIVE, roundHalfEven, duplicatesToDrop } from "../src/drives.js";

// Reads a drive's listing back page by page the way a computer does: the
// cursor is the last row's path, U+0001 and its part as six digits.
async function readAll(token, driveId) {
  const pages = [];
  let after = "";
  for (;;) {
    const qs = new URLSearchParams([["d", driveId], ["after", after]]).toString();
    const r = await api("GET", `/api/agent/seed?${qs}`, { token });
    expect(r.status).toBe(200);
    pages.push(r.json);
    if (r.json.length < 100) return pages;
    const last = r.json[r.json.length - 1];
    after = `${last.path}\u0001${String(last.part).padStart(6, "0")}`;
  }
}

describe("seed pages", () => {
  it("pages 250 rows as 100, 100 and 50 in rising order of path then part", async () => {
    const s = await newStudio();
    const rows = [];
    // 125 folders of two parts each, pushed in a scrambled order.
    for (let i = 124; i >= 0; i--) for (const p of [1, 0]) rows.push(folderRow("drv-a", `F${String(i).padStart(3, "0")}`, p, [[`f${i}-${p}`, i, 1]]));
    for (let i = 0; i < rows.length; i += 100) await push(s.token, { folders: rows.slice(i, i + 100) });
    const pages = await readAll(s.token, "drv-a");
    expect(pages.map((p) => p.length)).toEqual([100, 100, 50]);
    const got = pages.flat().map((r) => `${r.path}#${r.part}`);
    const want = [];
    for (let i = 0; i < 125; i++) for (const p of [0, 1]) want.push(`F${String(i).padStart(3, "0")}#${p}`);
    expect(got).toEqual(want);
    expect(pages[0][0]).toEqual({ path: "F000", part: 0, listing: "f0-0\t0\t1" });
  });

  it("answers an empty page after exactly 100 rows", async () => {
    const s = await newStudio();
    const rows = Array.from({ length: 100 }, (_, i) => folderRow("drv-a", `D${String(i).padStart(3, "0")}`, 0, [["x", 1, 1]]));
    await push(s.token, { folders: rows });
    expect((await readAll(s.token, "drv-a")).map((p) => p.length)).toEqual([100, 0]);
  });

  it("continues after the cursor within one folder's parts and in byte order of paths", async () => {
    const s = await newStudio();
    const paths = ["", "a", "a b", "a/b", "a0", "b", "\u00e9t\u00e9"];
    const rows = paths.flatMap((p) => [0, 1, 2].map((part) => folderRow("drv-a", p, part, [["x", 1, 1]])));
    await push(s.token, { folders: rows });
    const after = new URLSearchParams([["d", "drv-a"], ["after", "a/b\u0001000001"]]).toString();
    const r = await api("GET", `/api/agent/seed?${after}`, { token: s.token });
    expect(r.json.map((x) => `${x.path}#${x.part}`)).toEqual(["a/b#2", "a0#0", "a0#1", "a0#2", "b#0", "b#1", "b#2", "\u00e9t\u00e9#0", "\u00e9t\u00e9#1", "\u00e9t\u00e9#2"]);
  });

  it.each([
    ["no drive", "/api/agent/seed?after=", NO_DRIVE_PARAM],
    ["a cursor without part", "/api/agent/seed?d=drv-a&after=Weddings", BAD_CURSOR],
    ["a cursor with a bad part", "/api/agent/seed?d=drv-a&after=W%01x1", BAD_CURSOR],
  ])("refuses %s", async (_, path, message) => {
    const s = await newStudio();
    const r = await api("GET", path, { token: s.token });
    expect(r.status).toBe(400);
    expect(r.json).toEqual({ error: message });
  });
});

describe("labels", () => {
  it("lists the drives whose label, location or notes were set, and takes edits from the phone", async () => {
    const s = await newStudio();
    await push(s.token, { drives: [drive("drv-a"), drive("drv-b")], drive_info: [{ id: "drv-a", label: "Shelf A", location: "", notes: null }] });
    let r = await api("GET", "/api/agent/labels", { token: s.token });
    expect(r.json).toEqual([{ id: "drv-a", label: "Shelf A", location: null, notes: null }]);

    const edit = await api("POST", "/api/agent/labels", { token: s.token, body: { id: "drv-b", label: " Archive 3 ", location: "Safe", notes: "" } });
    expect(edit.status).toBe(200);
    r = await api("GET", "/api/agent/labels", { token: s.token });
    expect(r.json).toEqual([
      { id: "drv-a", label: "Shelf A", location: null, notes: null },
      { id: "drv-b", label: "Archive 3", location: "Safe", notes: null },
    ]);
    const missing = await api("POST", "/api/agent/labels", { token: s.token, body: { id: "drv-zzz", label: "x" } });
    expect(missing.status).toBe(404);
    expect(missing.json).toEqual({ error: NO_SUCH_DRIVE });
  });
});

describe("duplicate drive entries", () => {
  it("rounds half a gigabyte to the even neighbour", () => {
    expect([0.5, 1.5, 2.5, 2.4999, 2.5001].map(roundHalfEven)).toEqual([0, 2, 2, 2, 3]);
  });

  const row = (id, extra = {}) => ({ id, volume_name: "BACKUP", total_bytes: 2e12, label: null, location: null, notes: null, mounted: 0, last_seen: "", has_files: 0, ...extra });
  it.each([
    ["keeps the one with files, drops the empty one", [row("a"), row("b", { has_files: 1 })], ["a"]],
    ["keeps labelled and plugged-in entries even when not the best", [row("a", { has_files: 1 }), row("b", { location: "Safe" }), row("c", { mounted: 1 })], []],
    ["among empty entries keeps the one seen last", [row("a", { last_seen: "2026-01-01" }), row("b", { last_seen: "2026-03-01" })], ["a"]],
    ["groups by name and whole gigabytes", [row("a", { total_bytes: 2.4e12 }), row("b", { volume_name: "OTHER" }), row("c")], []],
    ["treats sizes rounding to the same gigabyte as one drive", [row("a", { total_bytes: 1999.6e9, has_files: 1 }), row("b", { total_bytes: 2000.4e9 })], ["b"]],
  ])("%s", (_, rows, dropped) => {
    expect(duplicatesToDrop(rows).sort()).toEqual(dropped);
  });

  it("removes the studio's empty duplicates and answers how many", async () => {
    const s = await newStudio();
    await push(s.token, {
      drives: [drive("drv-1", { volume_name: "T7", mounted: false }), drive("drv-2", { volume_name: "T7", mounted: false }), drive("drv-3", { volume_name: "T7", mounted: false })],
      folders: [folderRow("drv-2", "", 0, [["a", 1, 1]])],
    });
    const r = await api("POST", "/api/agent/dedupe", { token: s.token, body: {} });
    expect(r.json).toEqual({ removed: 2 });
    expect((await rowsOf("drives", s.team.id)).map((d) => d.id)).toEqual(["drv-2"]);
    expect((await api("POST", "/api/agent/dedupe", { token: s.token, body: {} })).json).toEqual({ removed: 0 });
  });
});
