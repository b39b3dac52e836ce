#!/usr/bin/env bash
# Configures and builds into build/ (or $ORVID_BUILD_DIR). Extra arguments go to CMake.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${ORVID_BUILD_DIR:-build}
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_NOHASHDIR=true CCACHE_BASEDIR="$PWD"
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
cmake --build "$dir"
