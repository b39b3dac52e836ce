// setup.sh's deploy path, run in a copy of this folder against a stand-in for
// wrangler that records its calls and answers as Cloudflare would.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SERVICE = path.join(HERE, "..");

const FAKE_WRANGLER = `#!/usr/bin/env bash
echo "$*" >>"$FAKE_STATE/calls"
case "$1 $2" in
  "whoami "*) exit 0 ;;
  "d1 list") [[ -f $FAKE_STATE/db ]] && echo '[{"name":"other","uuid":"0000"},{"name":"plenvik","uuid":"1111-2222"}]' || echo '[]' ;;
  "d1 create") touch "$FAKE_STATE/db" ;;
  "r2 bucket")
    [[ -f $FAKE_STATE/no-r2 ]] && { echo "Please enable R2 through the Cloudflare Dashboard. [code: 10042]" >&2; exit 1; }
    [[ -f $FAKE_STATE/bucket ]] && { echo "The bucket you tried to create already exists, and you own it. [code: 10004]" >&2; exit 1; }
    touch "$FAKE_STATE/bucket" ;;
  "d1 migrations") exit 0 ;;
  "deploy -c") cp "$3" "$FAKE_STATE/deployed.toml"; echo "Uploaded plenvik"; echo "  https://plenvik.fjord.workers.dev" ;;
  *) echo "unexpected: $*" >&2; exit 3 ;;
esac
`;

// A copy of the service folder inside a fake checkout (with orvid/service.txt).
function checkout({ r2 }) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "plenvik-deploy-"));
  const dir = path.join(root, "cloudflare");
  fs.mkdirSync(path.join(dir, "node_modules/.bin"), { recursive: true });
  for (const f of ["setup.sh", "wrangler.toml"]) fs.copyFileSync(path.join(SERVICE, f), path.join(dir, f));
  fs.chmodSync(path.join(dir, "setup.sh"), 0o755);
  fs.writeFileSync(path.join(dir, "node_modules/.bin/wrangler"), FAKE_WRANGLER, { mode: 0o755 });
  fs.mkdirSync(path.join(root, "orvid"));
  fs.writeFileSync(path.join(root, "orvid/service.txt"), "# written when the service is deployed\n");
  const state = path.join(root, "state");
  fs.mkdirSync(state);
  if (!r2) fs.writeFileSync(path.join(state, "no-r2"), "");
  const run = () => execFileSync(path.join(dir, "setup.sh"), [], { env: { ...process.env, FAKE_STATE: state }, encoding: "utf8", stdio: "pipe" });
  return { root, dir, state, run };
}

test("deploy makes the database once, fills in its id, and ships the address", () => {
  const c = checkout({ r2: true });
  try {
    const out = c.run();
    assert.match(out, /Plenvik cloud is at https:\/\/plenvik\.fjord\.workers\.dev/);
    assert.match(fs.readFileSync(path.join(c.dir, "wrangler.toml"), "utf8"), /^database_id = "1111-2222"$/m);
    assert.equal(fs.readFileSync(path.join(c.root, "orvid/service.txt"), "utf8"), "https://plenvik.fjord.workers.dev\n");
    assert.match(fs.readFileSync(path.join(c.state, "deployed.toml"), "utf8"), /\[\[r2_buckets\]\]/);
    fs.rmSync(path.join(c.state, "deployed.toml"));
    c.run(); // again: the database and the bucket exist and are kept
    assert.match(fs.readFileSync(path.join(c.state, "deployed.toml"), "utf8"), /\[\[r2_buckets\]\]/);
    const calls = fs.readFileSync(path.join(c.state, "calls"), "utf8").split("\n");
    assert.equal(calls.filter((l) => l.startsWith("d1 create")).length, 1);
    assert.equal(calls.filter((l) => l.startsWith("d1 migrations apply plenvik --remote")).length, 2);
  } finally {
    fs.rmSync(c.root, { recursive: true, force: true });
  }
});

test("without R2 the service is deployed without its thumbnail store", () => {
  const c = checkout({ r2: false });
  try {
    c.run();
    const deployed = fs.readFileSync(path.join(c.state, "deployed.toml"), "utf8");
    assert.doesNotMatch(deployed, /r2_buckets|plenvik-thumbs/);
    assert.match(deployed, /\[\[d1_databases\]\]/);
    // The temporary config lies elsewhere, so its paths point back here.
    assert.match(deployed, new RegExp(`^main = "${c.dir}/src/index.js"$`, "m"));
    assert.match(deployed, new RegExp(`^directory = "${c.dir}/public"$`, "m"));
  } finally {
    fs.rmSync(c.root, { recursive: true, force: true });
  }
});
