#!/usr/bin/env bash
# Copy engine against the plain tools, on the disk holding BENCH_DIR:
#   1. one 2 GB file to two folders: copy pass vs `tee < SRC D1 D2 > /dev/null && sync`
#   2. 10,000 files of 100 KB to two folders: copy pass vs `cp -r` twice and `sync`
#   3. verification pass vs `cat` of both copies with a cold cache
#   4. 100,000 files of 1 KB to two folders: copy pass vs `cp -r` twice and `sync`
#      (target: within 2.5 times)
# and the job's resident memory growth. Needs root (drops the page cache).
# Usage: bench/bench_copier.sh [build-dir ...]   (BENCH_CASES picks some of
# "big small tiny", all by default; BENCH_RUNS repeats the tiny case, 1 by
# default, and gives each build's median ratio; with several build dirs the
# tiny case runs each build in turn against the same `cp` baseline, so builds
# compare within one run of a shared machine; BENCH_DIR defaults to /var/tmp;
# BENCH_DATA_DIR puts the agent's database on another disk, as in real use
# where the copies go to external drives and the database stays on the
# computer's own disk)
set -euo pipefail
builds=("${@:-build}")
for b in "${builds[@]}"; do [[ -x $b/bench/bench_copier ]] || { echo "build $b/bench/bench_copier first"; exit 1; }; done
bin=${builds[0]}/bench/bench_copier
root=${BENCH_DIR:-/var/tmp}/orvid-bench-copier.$$
mkdir -p "$root"
trap 'rm -rf "$root" ${BENCH_DATA_DIR:+"$BENCH_DATA_DIR/orvid-bench-data.$$"}; sync' EXIT

cold() { sync; echo 3 > /proc/sys/vm/drop_caches; }
secs() { local t0=$(date +%s.%N); "$@"; echo "$(date +%s.%N) - $t0" | bc; }

cases=" ${BENCH_CASES:-big small tiny} "
has() { [[ $cases == *" $1 "* ]]; }
big="$root/src-big/clip.mov"
mkdir -p "$root/src-big" "$root/src-small/Shoot" "$root/src-tiny/Project"
has big && head -c 2000000000 /dev/urandom > "$big"
has small && (cd "$root/src-small/Shoot" && head -c $((10000 * 102400)) /dev/urandom | split -b 102400 -a 4 -d - IMG_)
# Previews and sidecars: 100 folders of 1,000 files of 1 KB.
if has tiny; then
  for d in $(seq -w 0 99); do
    mkdir -p "$root/src-tiny/Project/$d"
    (cd "$root/src-tiny/Project/$d" && head -c $((1000 * 1024)) /dev/urandom | split -b 1024 -a 3 -d - P_)
  done
fi

engine() {  # src -> prints "copy_s verify_s rss_growth_MB copy_cpu_s"
  rm -rf "$root/out"; mkdir -p "$root/out"
  local data=${BENCH_DATA_DIR:+$BENCH_DATA_DIR/orvid-bench-data.$$}
  [[ -n $data ]] && rm -rf "$data"
  cold
  ORVID_BENCH_DATA=${data:-$root/out/agent-data} ORVID_BENCH_SRC=$1 ORVID_BENCH_DEST=$root/out "$bin" --benchmark_format=json 2>/dev/null |
    python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(b["copy_s"], b["verify_s"], b["rss_growth_MB"], b["copy_cpu_s"])'
}

if has big; then
echo "== one 2 GB file to two folders"
rm -rf "$root/t"; mkdir -p "$root/t"; cold
tee_s=$(secs sh -c "tee '$root/t/1' '$root/t/2' < '$big' > /dev/null && sync")
rm -rf "$root/t"; sync
read -r copy_s verify_s rss cpu <<<"$(engine "$big")"
cold
cat_s=$(secs sh -c "cat '$root/out/d1/clip.mov' '$root/out/d2/clip.mov' > /dev/null")
printf 'tee+sync %.2fs  engine copy pass %.2fs  ratio %.2f (target <= 1.15)\n' "$tee_s" "$copy_s" "$(echo "$copy_s / $tee_s" | bc -l)"
printf 'cat cold %.2fs  engine verify pass %.2fs  speed %.0f%% of cat (target >= 80%%)\n' "$cat_s" "$verify_s" \
  "$(echo "100 * $cat_s / $verify_s" | bc -l)"
printf 'resident memory growth during the job: %.1f MB (copy buffer 8 MiB)\n' "$rss"
rm -rf "$root/out"; sync
fi

if has small; then
echo "== 10,000 files of 100 KB to two folders"
rm -rf "$root/t"; mkdir -p "$root/t"; cold
cp_s=$(secs sh -c "cp -r '$root/src-small/Shoot' '$root/t/1' && cp -r '$root/src-small/Shoot' '$root/t/2' && sync")
rm -rf "$root/t"; sync
read -r copy_s verify_s rss cpu <<<"$(engine "$root/src-small/Shoot")"
cold
cat_s=$(secs sh -c "cat '$root'/out/d1/Shoot/* '$root'/out/d2/Shoot/* > /dev/null")
printf 'cp -r x2+sync %.2fs  engine copy pass %.2fs  ratio %.2f (target <= 2)\n' "$cp_s" "$copy_s" "$(echo "$copy_s / $cp_s" | bc -l)"
printf 'cat cold %.2fs  engine verify pass %.2fs  speed %.0f%% of cat\n' "$cat_s" "$verify_s" \
  "$(echo "100 * $cat_s / $verify_s" | bc -l)"
printf 'resident memory growth during the job: %.1f MB\n' "$rss"
fi

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

if has tiny; then
  echo "== 100,000 files of 1 KB to two folders (target: copy pass within 2.5 times cp -r x2+sync)"
  ratios=$(mktemp)
  for run in $(seq 1 "${BENCH_RUNS:-1}"); do
    rm -rf "$root/t"; mkdir -p "$root/t"; cold
    cp_s=$(secs sh -c "cp -r '$root/src-tiny/Project' '$root/t/1' && cp -r '$root/src-tiny/Project' '$root/t/2' && sync")
    rm -rf "$root/t"; sync
    for b in "${builds[@]}"; do
      bin=$b/bench/bench_copier
      read -r copy_s verify_s rss cpu <<<"$(engine "$root/src-tiny/Project")"
      ratio=$(echo "$copy_s / $cp_s" | bc -l)
      echo "$b $ratio" >> "$ratios"
      printf 'run %d  %s  cp -r x2+sync %.2fs  engine copy pass %.2fs (CPU %.2fs)  ratio %.2f  verify pass %.2fs  memory growth %.1f MB  (load %s)\n' \
        "$run" "$b" "$cp_s" "$copy_s" "$cpu" "$ratio" "$verify_s" "$rss" "$(cut -d' ' -f1 /proc/loadavg)"
    done
  done
  for b in "${builds[@]}"; do
    printf 'median ratio %s: %.2f\n' "$b" "$(awk -v b="$b" '$1 == b {print $2}' "$ratios" | median)"
  done
  rm -f "$ratios"
fi
