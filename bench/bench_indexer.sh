#!/bin/sh
# Index speed against `find` on the same warm tree, and peak memory of a
# re-index. Usage: bench/bench_indexer.sh BUILD_DIR [FILES] [FOLDERS]
#   bench/bench_indexer.sh build 200000 1000     speed (first index <= 3x find, re-index <= 1.5x)
#   MEMORY=1 bench/bench_indexer.sh build 1000000 1000    peak memory of a re-index
# The tree and catalogue live under /tmp and are deleted afterwards; TREE=folder
# reuses a tree made earlier (kept).
set -eu
build=${1:?build directory}
files=${2:-200000}
folders=${3:-1000}
bin="$build/bench/bench_indexer"
[ -x "$bin" ] || { echo "build the target bench_indexer first" >&2; exit 2; }

work=$(mktemp -d /tmp/orvid-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
db="$work/orvid.sqlite"
if [ -n "${TREE:-}" ]; then
  tree=$TREE
else
tree="$work/Drive"
echo "generating $files files in $folders folders under $tree"
python3 - "$tree" "$files" "$folders" <<'PY'
import os, sys
root, files, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
per = files // folders
for d in range(folders):
    folder = os.path.join(root, "Weddings", "2024-%02d" % (d % 12 + 1), "Couple %04d" % d, "Card %d" % (d % 4 + 1))
    os.makedirs(folder, exist_ok=True)
    n = per + (1 if d < files % folders else 0)
    for i in range(n):
        fd = os.open(os.path.join(folder, "IMG_%05d.CR3" % i), os.O_WRONLY | os.O_CREAT, 0o644)
        if i % 7:
            os.write(fd, b"x" * (i % 7))
        os.close(fd)
PY
fi
echo "tree: $(find "$tree" -type f | wc -l) files"

find "$tree" -type f -printf '%s %T@ %p\n' > /dev/null   # warm the caches
best_find=
for i in 1 2 3; do
  s=$(date +%s.%N)
  find "$tree" -type f -printf '%s %T@ %p\n' > /dev/null
  e=$(date +%s.%N)
  t=$(echo "$e - $s" | bc)
  if [ -z "$best_find" ] || [ "$(echo "$t < $best_find" | bc)" = 1 ]; then best_find=$t; fi
done
echo "find: best of 3 = ${best_find}s"

export ORVID_BENCH_TREE="$tree" ORVID_BENCH_DB="$db"
if [ "${MEMORY:-0}" = 1 ]; then
  ORVID_BENCH_ITER=1 "$bin" --benchmark_filter=first_index
  /usr/bin/time -v "$bin" --benchmark_filter=reindex 2> "$work/time.txt"
  grep -E "Maximum resident|Elapsed" "$work/time.txt"
else
  "$bin" --benchmark_format=console | tee "$work/out.txt"
  first=$(awk '$1 ~ /^first_index/ {print $2}' "$work/out.txt")
  re=$(awk '$1 ~ /^reindex/ {print $2}' "$work/out.txt")
  echo "first index / find = $(echo "scale=2; $first / 1000 / $best_find" | bc)  (target <= 3)"
  echo "re-index / find    = $(echo "scale=2; $re / 1000 / $best_find" | bc)  (target <= 1.5)"
fi
