// The service as `setup.sh --local` runs it (wrangler dev, local D1 and R2),
// spoken to over HTTP the way the computers and the phone page do.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const { startLocalService } = require("../tools/local-service.cjs");
const { FakeAgent, folderRows, thumbKey } = require("../tools/fake-agent.cjs");

let service;
before(async () => {
  service = await startLocalService();
});
after(async () => {
  if (service) await service.stop();
});

const PASSWORD = "local test password";
const JPEG = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 1, 2, 3, 0xff, 0xd9]);

test("two computers of one studio share drives, listings, search and thumbnails", async () => {
  const email = `owner-${Date.now()}@example.com`;
  const mac = new FakeAgent({ url: service.url, machineName: "Edit Mac" });
  await mac.signUp("Local Studio", "Ana", email, PASSWORD);
  const laptop = new FakeAgent({ url: service.url, machineName: "Laptop" });
  await laptop.signIn(email, PASSWORD);
  assert.equal(laptop.team.id, mac.team.id);

  const files = {};
  for (let i = 0; i < 1201; i++) files[`Weddings/Smith/IMG_${String(i).padStart(4, "0")}.CR3`] = [1000 + i, 1781000000 + i];
  files["top.txt"] = [5, 1781000000];
  await mac.plugDrive("drv-a", "BACKUP A", files);
  await laptop.plugDrive("drv-b", "SHOOT 7", { "Berg/DSC_0001.NEF": [31, 1782000000] });

  // What the laptop finds of the Mac's drive, and reads back as a seed.
  const found = await laptop.ok("GET", "/api/agent/search?q=IMG_1200");
  assert.deepEqual(found.files.map((f) => [f.drive, f.path, f.computer]), [["BACKUP A", "Weddings/Smith/IMG_1200.CR3", "Edit Mac"]]);
  const seeded = await laptop.seed("drv-a");
  const byPathThenPart = (a, b) => Buffer.compare(Buffer.from(a.path), Buffer.from(b.path)) || a.part - b.part;
  const sent = folderRows("drv-a", files).sort(byPathThenPart);
  assert.deepEqual(seeded, sent.map(({ path, part, listing }) => ({ path, part, listing })));
  assert.deepEqual(seeded.map((r) => `${r.path}#${r.part}`), ["#0", "Weddings/Smith#0", "Weddings/Smith#1", "Weddings/Smith#2"]);

  const key = thumbKey("IMG_0000.CR3", 1000);
  await mac.ok("POST", `/api/agent/thumb?k=${key}`, undefined, { raw: JPEG });
  const r = await fetch(`${service.url}/api/agent/thumb?k=${key}`, { headers: { authorization: `Bearer ${laptop.token}` } });
  assert.equal(r.status, 200);
  assert.deepEqual(Buffer.from(await r.arrayBuffer()), JPEG);

  const other = new FakeAgent({ url: service.url });
  await other.signUp("Another Studio", "Bo", `other-${Date.now()}@example.com`, PASSWORD);
  assert.deepEqual((await other.ok("GET", "/api/agent/search?q=IMG_1200")).files, []);
  assert.deepEqual((await other.ok("GET", "/api/agent/drives")).drives, []);
});

test("serves the phone page with a policy that allows no inline script", async () => {
  const r = await fetch(service.url + "/");
  assert.equal(r.status, 200);
  assert.match(await r.text(), /<script type="module" src="\/app.js">/);
  assert.match(r.headers.get("content-security-policy"), /script-src 'self';/);
});
