#!/usr/bin/env bash
# Installs everything building, running and testing Plenvik needs on Debian 12
# (with --windows, the Windows cross-build and Wine too).
# Idempotent: when every package is there it only checks and returns.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git
  libsqlite3-dev libxxhash-dev libssl-dev nlohmann-json3-dev libcpp-httplib-dev
  libcurl4-openssl-dev libvips-dev libpugixml-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  sqlite3 nodejs npm chromium
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libxtst-dev xvfb xauth dbus
)
# --windows: also what cross-building for Windows and testing under Wine need
# (scripts/test-windows.sh): MinGW-w64, Wine, dpkg-source for Debian's source
# packages and tclsh for the SQLite amalgamation.
if [[ ${1:-} == --windows ]]; then
  packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools wine64 dpkg-dev tcl
    googletest)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# nodejs/npm may come from elsewhere than Debian; a working node and npm is enough.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Browser tests: playwright-core drives Debian's Chromium (no browser download).
if [[ -f tests/browser/package.json ]]; then
  if [[ ! -d tests/browser/node_modules/playwright-core ]]; then
    (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi

# The studio's cloud service (cloudflare/): wrangler, its local runtime and vitest.
if [[ -f cloudflare/package.json && ! -x cloudflare/node_modules/.bin/wrangler ]]; then
  (cd cloudflare && npm ci --no-audit --no-fund --loglevel=error)
fi
