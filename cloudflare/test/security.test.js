import { env } from "cloudflare:test";
import { describe, expect, it } from "vitest";
import worker from "../src/index.js";
import { api, newStudio, push, rowsOf, drive, job, event, deletion, folderRow } from "./helpers.js";
import { SIGN_IN_AGAIN } from "../src/accounts.js";
import { UNKNOWN_ROUTE, WRONG_METHOD } from "../src/router.js";
import { BAD_KEY, NOT_JPEG, NO_STORE, NO_THUMB, THUMB_TOO_LARGE } from "../src/thumbs.js";

const KEY = "0123456789abcdef0123456789abcdef01234567";
const JPEG = new Uint8Array([0xff, 0xd8, 0xff, 0xe0, 9, 9, 0xff, 0xd9]);

const TOKEN_ROUTES = [
  ["GET", "/api/agent/ping"],
  ["POST", "/api/agent/invite"],
  ["POST", "/api/agent/logout"],
  ["POST", "/api/agent/push"],
  ["POST", `/api/agent/thumb?k=${KEY}`],
  ["GET", `/api/agent/thumb?k=${KEY}`],
  ["GET", "/api/agent/labels"],
  ["POST", "/api/agent/labels"],
  ["GET", "/api/agent/drives"],
  ["GET", "/api/agent/seed?d=drv-a&after="],
  ["POST", "/api/agent/dedupe"],
  ["GET", "/api/agent/live"],
  ["GET", "/api/agent/search?q=img"],
  ["GET", "/api/agent/folder?d=drv-a"],
  ["GET", "/api/agent/deletions"],
];

describe("tokens", () => {
  const cases = TOKEN_ROUTES.flatMap(([method, path]) => [
    [method, path, "no token", {}],
    [method, path, "a malformed header", { authorization: "Token abc" }],
    [method, path, "an unknown token", { authorization: "Bearer " + "A".repeat(43) }],
  ]);
  it.each(cases)("%s %s with %s answers 401 before reading the request", async (method, path, _, headers) => {
    // The body is malformed on purpose: the token is checked first.
    const r = await api(method, path, { headers, body: method === "POST" ? "{broken" : undefined });
    expect(r.status).toBe(401);
    expect(r.json).toEqual({ error: SIGN_IN_AGAIN });
  });

  it.each([
    ["GET", "/api/agent/nothing", 404, UNKNOWN_ROUTE],
    ["GET", "/api/agent/push", 405, WRONG_METHOD],
  ])("%s %s answers %i", async (method, path, status, message) => {
    const r = await api(method, path);
    expect(r.status).toBe(status);
    expect(r.json).toEqual({ error: message });
  });
});

describe("studios are kept apart", () => {
  async function twoStudios() {
    const a = await newStudio({ studio: "A" });
    const b = await newStudio({ studio: "B" });
    await push(a.token, {
      drives: [drive("drv-x")],
      drive_info: [{ id: "drv-x", label: "A's drive", location: "A's shelf", notes: null }],
      jobs: [job("job-a")],
      events: [event("A line")],
      deletions: [deletion(1)],
      folders: [folderRow("drv-x", "Secret", 0, [["secret_wedding.jpg", 10, 1]])],
    });
    await api("POST", `/api/agent/thumb?k=${KEY}`, { token: a.token, raw: JPEG });
    return { a, b };
  }

  it("shows another studio's token none of the studio's data", async () => {
    const { b } = await twoStudios();
    const get = async (path) => (await api("GET", path, { token: b.token })).json;
    expect(await get("/api/agent/labels")).toEqual([]);
    expect((await get("/api/agent/drives")).drives).toEqual([]);
    expect(await get("/api/agent/live")).toMatchObject({ running: [], events: [] });
    expect((await get("/api/agent/search?q=secret")).files).toEqual([]);
    expect(await get("/api/agent/folder?d=drv-x&path=Secret")).toMatchObject({ drive: null, files: [] });
    expect(await get("/api/agent/seed?d=drv-x&after=")).toEqual([]);
    expect((await get("/api/agent/deletions")).deletions).toEqual([]);
    const thumb = await api("GET", `/api/agent/thumb?k=${KEY}`, { token: b.token });
    expect(thumb.status).toBe(404);
  });

  it("keeps another studio's writes to the same drive id from touching the studio", async () => {
    const { a, b } = await twoStudios();
    const before = await rowsOf("drives", a.team.id);
    await push(b.token, {
      drives_del: [{ id: "drv-x", forget: true }],
      drives: [drive("drv-x", { volume_name: "B's" })],
      drive_info: [{ id: "drv-x", label: "B's label", location: null, notes: null }],
      folders_del: [{ drive_id: "drv-x", path: "Secret", from_part: 0 }],
    });
    await api("POST", "/api/agent/labels", { token: b.token, body: { id: "drv-x", label: "B again" } });
    await api("POST", "/api/agent/dedupe", { token: b.token, body: {} });
    expect(await rowsOf("drives", a.team.id)).toEqual(before);
    expect(await rowsOf("folders", a.team.id)).toHaveLength(1);
    expect((await api("GET", `/api/agent/thumb?k=${KEY}`, { token: a.token })).status).toBe(200);
  });
});

describe("thumbnails", () => {
  it("stores a JPEG and gives the same bytes back", async () => {
    const s = await newStudio();
    const up = await api("POST", `/api/agent/thumb?k=${KEY}`, { token: s.token, raw: JPEG, headers: { "content-type": "image/jpeg" } });
    expect(up.status).toBe(200);
    const r = await env.THUMBS.get(`${s.team.id}/${KEY}`);
    expect(new Uint8Array(await r.arrayBuffer())).toEqual(JPEG);
    const got = await api("GET", `/api/agent/thumb?k=${KEY}`, { token: s.token });
    expect(got.status).toBe(200);
    expect(got.headers.get("content-type")).toBe("image/jpeg");
  });

  it.each([
    ["a key that is not one", "POST", "/api/agent/thumb?k=../../etc", JPEG, 400, BAD_KEY],
    ["bytes that are not a JPEG", "POST", `/api/agent/thumb?k=${KEY}`, new TextEncoder().encode("<svg/>"), 400, NOT_JPEG],
    ["a thumbnail too large", "POST", `/api/agent/thumb?k=${KEY}`, new Uint8Array(600 * 1024).fill(0xff), 413, THUMB_TOO_LARGE],
    ["a key never uploaded", "GET", "/api/agent/thumb?k=ffffffffffffffffffffffffffffffffffffffff", undefined, 404, NO_THUMB],
  ])("refuses %s", async (_, method, path, raw, status, message) => {
    const s = await newStudio();
    const r = await api(method, path, { token: s.token, raw });
    expect(r.status).toBe(status);
    expect(r.json).toEqual({ error: message });
  });

  it("answers 501 while the service has no bucket, so computers pause their uploads", async () => {
    const s = await newStudio();
    const request = new Request(`https://plenvik.test/api/agent/thumb?k=${KEY}`, {
      method: "POST",
      headers: { authorization: `Bearer ${s.token}` },
      body: JPEG,
    });
    const r = await worker.fetch(request, { ...env, THUMBS: undefined });
    expect(r.status).toBe(501);
    expect(await r.json()).toEqual({ error: NO_STORE });
  });
});
