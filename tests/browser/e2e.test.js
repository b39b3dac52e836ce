// End to end: `plenvik --no-menubar` as its own process, with its configured
// port held by another program, checked over HTTP and in its database the way
// a user would see it.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const net = require("node:net");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { Agent, waitFor } = require("./helpers");

function listen(port) {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(port, "127.0.0.1", () => resolve(server));
  });
}

// A port that is free, with the next one free too.
async function freePair() {
  for (let i = 0; i < 50; i++) {
    const probe = await listen(0);
    const port = probe.address().port;
    await new Promise((r) => probe.close(r));
    if (port >= 65535) continue;
    try {
      const next = await listen(port + 1);
      await new Promise((r) => next.close(r));
      return port;
    } catch (e) {
      // taken: try another
    }
  }
  throw new Error("no free pair of ports");
}

function sql(dbFile, query) {
  return execFileSync("sqlite3", ["-json", dbFile, query]).toString().trim();
}
function rows(dbFile, query) {
  const out = sql(dbFile, query);
  return out ? JSON.parse(out) : [];
}

// Every file under a folder with its size and modification time.
function snapshot(root) {
  const out = {};
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else {
        const st = fs.statSync(p);
        out[path.relative(root, p)] = [st.size, st.mtimeMs];
      }
    }
  };
  walk(root);
  return out;
}

test("the console agent from start to a clean stop", async (t) => {
  const wanted = await freePair();
  const blocker = await listen(wanted);
  const agent = new Agent({ port: wanted });
  t.after(async () => {
    blocker.close();
    await agent.stop().catch(() => {});
    agent.cleanup();
  });
  const db = path.join(agent.home, "orvid.sqlite");

  await agent.start();
  await t.test("serves on the next port and says so", () => {
    assert.equal(agent.port, wanted + 1);
    assert.equal(agent.stdout.split("\n")[0], `Plenvik running — open http://127.0.0.1:${wanted + 1}`);
    assert.equal(fs.readFileSync(path.join(agent.home, "port.txt"), "utf8"), String(wanted + 1));
  });

  await t.test("finishes starting with nothing mounted", async () => {
    const st = await waitFor(async () => {
      const r = await agent.get("/api/status");
      return r.status === 200 && r.json.starting === false && r.json;
    }, 10000, "start-up");
    assert.deepEqual(st.volumes, []);
    assert.deepEqual(st.active, []);
    assert.equal(st.port, wanted + 1);
    assert.equal(st.sync.enabled, false);
    const page = await agent.get("/");
    assert.equal(page.status, 200);
    assert.match(page.body, /src="\/ui\/app\.js\?v=[^"]+"/);
  });

  let driveId;
  // The poll's 4-second rhythm is the agent tests' to check, on a clock they
  // drive; here a busy machine may take longer, so only the outcome counts.
  await t.test("a drive plugged in is seen, marked and catalogued", async () => {
    const root = agent.plug("Shelf 7", { "Weddings/2026/a.jpg": "aaaa", "Weddings/2026/b.cr3": "bb", "notes.txt": "n" });
    const seen = await waitFor(async () => {
      const st = (await agent.get("/api/status")).json;
      return st.volumes.find((v) => v.volume_name === "Shelf 7");
    }, 30000, "the drive in the status");
    driveId = seen.id;
    assert.match(driveId, /^drv-/);
    assert.ok(fs.existsSync(path.join(root, ".orvid.json")), "marker written");

    const done = await waitFor(async () => {
      const st = (await agent.get("/api/status")).json;
      const v = st.volumes.find((x) => x.id === driveId);
      return v && v.last_indexed && v.stage === null && v.file_count === 3 && v;
    }, 15000, "the index to finish");
    assert.equal(done.problem, null);
    const files = rows(db, `SELECT path FROM files WHERE drive_id='${driveId}' AND present=1 ORDER BY path`).map((r) => r.path);
    assert.deepEqual(files, ["Weddings/2026/a.jpg", "Weddings/2026/b.cr3", "notes.txt"]);
    const kinds = rows(db, `SELECT kind FROM events WHERE drive_id='${driveId}' ORDER BY id`).map((r) => r.kind);
    assert.deepEqual(kinds, ["mount", "index_done"]);
  });

  await t.test("a camera card is listed first and never written to", async () => {
    const root = agent.plug("EOS_DIGITAL", { "DCIM/100CANON/IMG_0001.CR3": "raw-1", "DCIM/100CANON/IMG_0002.CR3": "raw-22" });
    const before = snapshot(root);
    const st = await waitFor(async () => {
      const s = (await agent.get("/api/status")).json;
      return s.volumes.some((v) => v.volume_name === "EOS_DIGITAL") && s;
    }, 30000, "the card in the status");
    assert.equal(st.volumes[0].volume_name, "EOS_DIGITAL");
    assert.equal(st.volumes[0].kind, "card");
    assert.match(st.volumes[0].id, /^card-/);
    assert.equal(st.volumes[1].id, driveId);
    // Let the agent poll again and run its index queue: a drive plugged in
    // after the card is seen and indexed only after that.
    agent.plug("Shelf 8", { "x.jpg": "x" });
    await waitFor(async () => {
      const st = (await agent.get("/api/status")).json;
      const v = st.volumes.find((x) => x.volume_name === "Shelf 8");
      return v && v.last_indexed && v.stage === null;
    }, 30000, "a later drive indexed");
    assert.deepEqual(snapshot(root), before);
    assert.equal(rows(db, `SELECT kind FROM events WHERE message LIKE '%EOS_DIGITAL%'`).map((r) => r.kind).join(), "mount");
  });

  await t.test("an ejected drive goes from the list with an eject line", async () => {
    agent.eject("Shelf 7");
    await waitFor(async () => {
      const st = (await agent.get("/api/status")).json;
      return !st.volumes.some((v) => v.id === driveId);
    }, 30000, "the drive to go");
    // The drive leaves the status list before its eject line is written.
    const kinds = await waitFor(() => {
      const k = rows(db, `SELECT kind FROM events WHERE drive_id='${driveId}' ORDER BY id`).map((r) => r.kind);
      return k.length >= 3 && k;
    }, 10000, "the eject line");
    assert.deepEqual(kinds, ["mount", "index_done", "eject"]);
    assert.equal(rows(db, `SELECT mounted FROM drives WHERE id='${driveId}'`)[0].mounted, 0);
  });

  await t.test("Ctrl-C ends it cleanly", async () => {
    const exit = await agent.stop("SIGINT");
    assert.deepEqual(exit, { code: 0, signal: null });
  });
});

test("a polite kill ends it cleanly too", async (t) => {
  const agent = new Agent({ port: await freePair() });
  t.after(() => agent.cleanup());
  await agent.start();
  await waitFor(async () => (await agent.get("/api/status")).json.starting === false, 10000, "start-up");
  assert.deepEqual(await agent.stop("SIGTERM"), { code: 0, signal: null });
});
