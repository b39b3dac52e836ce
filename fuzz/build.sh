#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/. See fuzz/README.md.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build-fuzz
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I. \
  fuzz/fuzz_rawpreview.cpp orvid/rawpreview.cpp -o build-fuzz/fuzz_rawpreview
