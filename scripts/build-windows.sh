#!/usr/bin/env bash
# Cross-builds the Windows target with MinGW-w64 into build-windows/ (or
# $ORVID_WINDOWS_BUILD_DIR): bin/ holds plenvik.exe, the test executables and,
# in bin/orvid/, the panel's files and service.txt, laid out as the installed
# application has them. Extra arguments go to CMake.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${ORVID_WINDOWS_BUILD_DIR:-build-windows}
deps=$(scripts/windows-deps.sh)
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_NOHASHDIR=true CCACHE_BASEDIR="$PWD"
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" "$deps" \
  -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$PWD/$dir/bin" -DORVID_BENCH=OFF "${launcher[@]}" "$@" >/dev/null
cmake --build "$dir"
rm -rf "$dir/bin/orvid"
mkdir -p "$dir/bin/orvid"
cp -r orvid/ui orvid/service.txt "$dir/bin/orvid/"
