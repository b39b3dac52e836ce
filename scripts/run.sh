#!/usr/bin/env bash
# Sets up, builds and starts the agent in the foreground (Ctrl-C stops it).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh -DORVID_TESTS=OFF -DORVID_BENCH=OFF
exec build/orvid/plenvik "$@"
