#!/usr/bin/env bash
# Sets up, builds and runs every test (unit, end-to-end and browser tests, and
# the Windows build's tests under Wine).
# With ORVID_SANITIZE=1 a second build under ASan+UBSan runs the unit tests too.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
scripts/build.sh -DORVID_BENCH=OFF
if [[ ${ORVID_SANITIZE:-0} == 1 ]]; then
  ORVID_BUILD_DIR=build-asan scripts/build.sh -DORVID_SANITIZE=ON -DORVID_BENCH=OFF
  # Not the desktop window: GTK and WebKit keep memory until the process ends.
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs" -LE 'browser|window')
fi
status=0
(cd build && ctest --output-on-failure -j "$jobs") || status=$?
# The Windows build's tests under Wine, whatever the Linux run said.
scripts/test-windows.sh || status=$?
exit "$status"
