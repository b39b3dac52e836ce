#!/usr/bin/env bash
# Sets up the studio's Plenvik service on the studio's own Cloudflare account:
# creates the D1 database and the R2 bucket for thumbnails, applies the
# migrations, deploys the Worker and prints its address (also written to
# orvid/service.txt when this checkout has one, so builds of the app ship it).
# Running it again is safe: what exists is kept, new migrations are applied.
#
#   cloudflare/setup.sh                         deploy to Cloudflare (asks you to log in once)
#   cloudflare/setup.sh --local [--port N] [--state DIR]
#                                               the same against local storage, then
#                                               serve it with `wrangler dev` on 127.0.0.1
set -euo pipefail
cd "$(dirname "$0")"

DB_NAME=plenvik
BUCKET=plenvik-thumbs
mode=deploy
port=8787
state=.wrangler/state

usage() {
  sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
}

while (($#)); do
  case $1 in
    --local) mode=local ;;
    --port) port=${2:?--port needs a number}; shift ;;
    --state) state=${2:?--state needs a folder}; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "setup: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done

node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if ! command -v npm >/dev/null || ((node_major < 20)); then
  echo "setup: Node.js 20 or newer with npm is needed (https://nodejs.org); this machine has ${node_major/#0/none}" >&2
  exit 1
fi
[[ -x node_modules/.bin/wrangler ]] || npm ci --no-audit --no-fund --loglevel=error
wrangler=${WRANGLER:-node_modules/.bin/wrangler}
export WRANGLER_SEND_METRICS=false

if [[ $mode == local ]]; then
  export CLOUDFLARE_CF_FETCH_ENABLED=false # no request metadata from Cloudflare's site
  "$wrangler" d1 migrations apply "$DB_NAME" --local --persist-to "$state"
  echo "Plenvik cloud (local) on http://127.0.0.1:$port — storage in $state"
  exec "$wrangler" dev --local --ip 127.0.0.1 --port "$port" --persist-to "$state" --show-interactive-dev-session=false
fi

# --- deploy ---------------------------------------------------------------
"$wrangler" whoami >/dev/null 2>&1 || "$wrangler" login

# The database's id, from the account's list of databases (made when missing).
database_id() {
  "$wrangler" d1 list --json | node -e '
    let s = ""; process.stdin.on("data", (d) => (s += d)).on("end", () => {
      const db = JSON.parse(s).find((d) => d.name === process.argv[1]);
      if (db) console.log(db.uuid);
    });' "$DB_NAME"
}
id=$(database_id)
if [[ -z $id ]]; then
  "$wrangler" d1 create "$DB_NAME" >/dev/null
  id=$(database_id)
fi
[[ -n $id ]] || { echo "setup: could not create the D1 database $DB_NAME" >&2; exit 1; }
sed -i.bak -E "s/^database_id = \".*\"/database_id = \"$id\"/" wrangler.toml && rm -f wrangler.toml.bak

# Thumbnails need R2, which an account must switch on once in the dashboard.
# Without it the service runs without a thumbnail store (uploads answer 501)
# until this script is run again.
config=wrangler.toml
if ! made=$("$wrangler" r2 bucket create "$BUCKET" 2>&1) && ! grep -qi "already exists" <<<"$made"; then
  echo "$made" >&2
  echo "setup: no R2 bucket (switch on R2 in the Cloudflare dashboard, then run this again); deploying without thumbnails" >&2
  config=$(mktemp "${TMPDIR:-/tmp}/plenvik-wrangler.XXXXXX.toml")
  trap 'rm -f "$config"' EXIT
  awk '/^\[\[r2_buckets\]\]/ { skip = 1; next } /^\[/ { skip = 0 } !skip' wrangler.toml >"$config"
  # Paths in the config are relative to the config file.
  sed -i.bak -E "s#^(main|directory|migrations_dir) = \"\\.?/?#\\1 = \"$PWD/#" "$config" && rm -f "$config.bak"
fi

"$wrangler" d1 migrations apply "$DB_NAME" --remote -c "$config"
out=$("$wrangler" deploy -c "$config" 2>&1) || { echo "$out" >&2; exit 1; }
echo "$out"
url=$(grep -Eo 'https://[A-Za-z0-9.-]+\.workers\.dev' <<<"$out" | head -n1 || true)
[[ -n $url ]] || { echo "setup: deployed, but the address was not in wrangler's output; see the Workers dashboard" >&2; exit 0; }
[[ -f ../orvid/service.txt ]] && echo "$url" >../orvid/service.txt
echo
echo "Plenvik cloud is at $url"
echo "Enter that address in Plenvik's Settings on each computer, then create the studio's account there."
