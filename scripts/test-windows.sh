#!/usr/bin/env bash
# Builds the Windows target and runs its tests under Wine (headless, a fresh
# WINEPREFIX per run): the unit tests of every module, two programs at a time
# against one wineserver kept alive for the whole run, then an end-to-end
# check of plenvik.exe asked from Linux. Prints each program's counts and
# time, and ends with "wine: N passed, N failed, N skipped".
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --windows
scripts/build-windows.sh
bin=$PWD/${ORVID_WINDOWS_BUILD_DIR:-build-windows}/bin

# Tests left out under Wine, each for the reason beside it. They stay in the
# Linux run, where their fakes work.
skips=(
  # Fake tools are shell scripts put first on PATH: Windows can't run them
  # (the Windows runner has its own tests, RunWin.*, with a real program).
  'Run.*' 'Spawn.*' 'Which.*' 'DesktopActions.*' 'Identity.MacReadsIoregAndScutil' 'Identity.SlowToolsAreCutOff'
  'MacVolumes.*' 'ThumbQuickLook.*' 'ThumbMake.TwoCallersForOneKeyMakeItOnce'
  'ThumbMake.CallerGivesUpAfterItsTimeoutAndThePictureStillLands'
  'AppleSilicon.AskedOfSysctlOnMacsOnly' 'OpenDownload.RefusesLinksOffTheSite'
  # Symbolic links: MinGW's std::filesystem can't make them.
  'Real.ResolvesLinksDotsAndMissingTails' 'CopierHelpers.FreeNameNumbersStemAndExtension'
  'CopyJobRun.CopiesFolderToEveryDestinationAndRecordsIt' 'CopyEngineStart.RefusalsInOrder'
  'Trash.TrashDirsInOrderWithoutFollowingLinks' 'Trash.FindInTrash' 'UiFiles.CacheRulesTypesAndContainment'
  'VolumesRoot.ListsFoldersInNameOrderAndSkipsTheRest' 'DriveForPath.FollowsLinksToTheRealDrive'
  'Tree.WalkSkipsClutterLinksAndCacheFolders' 'Tree.EntryInfoTellsALinkFromItsTarget'
  # Unix permission bits (a file mode 0600).
  'Save.AtomicPrivateAndSerialised'
  # Switching to an unprivileged account (as_nobody) is POSIX's.
  'Marker.RefusedWriteFailsQuietly' 'VolumesRoot.ReadOnlyDriveIsListedWithoutMarker' 'Tree.WalkReportsFoldersItMayNotRead'
  # Linux's mount table, and mount points in Unix form ("/Volumes/A"), which
  # Windows resolves onto the current drive.
  'VolumesRoot.WithoutTheRootLinuxListsTheMountTable' 'DriveForPath.DeepestMountPointWins' 'RelPath.CutsTheMountPoint'
  # Threads counted through Linux's /proc.
  'AgentTest.BuildsTheCloudClientThatPutsSetAsideItemsBackAndRunsItsLoop' 'AgentTest.ThreadsPickUpAPluggedDriveAndIndexIt'
  # Removes a drive's folder while the walk has it open: Windows refuses that.
  'Index.DriveUnpluggedDuringWalkMarksNothingMissing'
  # Names that are not UTF-8: Windows names are UTF-16, so there are none.
  'Routes.NamesThatAreNotUtf8ComeBackUnchanged'
  # A regular expression matcher: GoogleTest's own on Windows lacks [] and {}.
  'WatcherTest.TwelvePhotosCopiedInFinderBecomeOneDetectedCopy'
  # The macOS/Linux Trash search (the test sets the system to "other") on a
  # Windows file system: the folders it lists come back joined with "\"
  # (".Trashes\501"), which that system's rules keep as part of a name. On
  # Windows the Recycle Bin is searched instead (DeletionTest.OnWindowsTheRecycleBin
  # and RecycleBin.* run here).
  'DeletionTest.WithoutAHintTheTrashIsSearched'
)
filter="-$(IFS=:; echo "${skips[*]}")"

export WINEPREFIX
WINEPREFIX=$(mktemp -d /tmp/plenvik-wine-XXXXXX)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
work=$(mktemp -d /tmp/plenvik-winetest-XXXXXX)
drives=$work/drives
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX" "$work"
}
trap cleanup EXIT
"$wine" wineboot --init >/dev/null 2>&1
"$wineserver" -w

# Drive letters for the drive-letter tests: Q: a named drive with a serial,
# R: the same kind of folder shown as a CD drive, S: a drive without a name.
mkdir -p "$drives/q" "$drives/r" "$drives/s"
printf 'STUDIO 01' >"$drives/q/.windows-label"
printf '1a2b3c4d' >"$drives/q/.windows-serial"
printf '0000abcd' >"$drives/s/.windows-serial"
ln -s "$drives/q" "$WINEPREFIX/dosdevices/q:"
ln -s "$drives/r" "$WINEPREFIX/dosdevices/r:"
ln -s "$drives/s" "$WINEPREFIX/dosdevices/s:"
"$wine" reg add 'HKLM\Software\Wine\Drives' /v 'r:' /d cdrom /f >/dev/null 2>&1
# Wine reads the drive letters when its services start: let them stop now,
# then keep one wineserver (and one set of services) for every program of the
# run; started per program they cost seconds each.
"$wineserver" -w
"$wineserver" -p
export ORVID_WINE_DRIVES="Q=Z:$drives/q;R=Z:$drives/r;S=Z:$drives/s"

# Slowest first, so the two lanes end close together.
suites=(agent watcher server copier indexer db drives proc winvol plat config updates thumbs rawpreview crypto log winthumb)

# One program: its list of tests and its run, into $work/<suite>.*.
run_suite() {
  local suite=$1 exe=$bin/test_$1.exe start=$SECONDS rc=0
  [[ -f $exe ]] || { echo missing >"$work/$suite.rc"; return; }
  "$wine" "$exe" --gtest_list_tests >"$work/$suite.list" 2>/dev/null || true
  (cd "$bin" && "$wine" "$exe" --gtest_filter="$filter" --gtest_brief=1 >"$work/$suite.out" 2>&1) || rc=$?
  echo $rc >"$work/$suite.rc"
  echo $((SECONDS - start)) >"$work/$suite.time"
}
run_e2e() {
  local start=$SECONDS rc=0
  PLENVIK_EXE="$bin/plenvik.exe" WINE="$wine" node --test tests/wine/e2e.test.js >"$work/e2e.out" 2>&1 || rc=$?
  echo $rc >"$work/e2e.rc"
  echo $((SECONDS - start)) >"$work/e2e.time"
}

started=$SECONDS
lanes=${ORVID_WINE_JOBS:-2}
for suite in "${suites[@]}" e2e; do
  while (($(jobs -rp | wc -l) >= lanes)); do wait -n || true; done
  if [[ $suite == e2e ]]; then run_e2e & else run_suite "$suite" & fi
done
wait

passed=0 failed=0 skipped=0 broken=()
count() { grep -Eo "$1" <<<"$2" | grep -Eo '[0-9]+' | head -1 || true; }
for suite in "${suites[@]}"; do
  echo "== test_$suite (Wine)"
  if [[ $(cat "$work/$suite.rc") == missing ]]; then
    echo "missing $bin/test_$suite.exe"
    broken+=("$suite")
    continue
  fi
  out=$(cat "$work/$suite.out")
  rc=$(cat "$work/$suite.rc")
  all=$(grep -c '^  ' "$work/$suite.list" || true)
  echo "$out" | grep -E '^\[  (FAILED|PASSED|SKIPPED) |^\[==========\]|Failure|error' || true
  ran=$(count '\[==========\] [0-9]+ tests? from' "$(grep 'ran' <<<"$out")")
  p=$(count '\[  PASSED  \] [0-9]+' "$out")
  # --gtest_brief prints no summary of failures: one line per failed test.
  f=$(grep -Ec '^\[  FAILED  \] [A-Za-z0-9_/]+\.[A-Za-z0-9_/]+ \(' <<<"$out" || true)
  # "N tests, listed below:" in full output, "N tests." with --gtest_brief.
  s=$(count '\[  SKIPPED \] [0-9]+ tests?[,.]' "$out")
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0}))
  skipped=$((skipped + ${s:-0} + all - ${ran:-0}))
  echo "test_$suite: ${p:-0} passed, ${f:-0} failed, $((${s:-0} + all - ${ran:-0})) skipped, $(cat "$work/$suite.time") s"
  if ((rc != 0)) && ((${f:-0} == 0)); then broken+=("$suite"); fi
done

echo "== end to end (Wine)"
cat "$work/e2e.out"
echo "end to end: $(cat "$work/e2e.time") s"
if [[ $(cat "$work/e2e.rc") == 0 ]]; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
fi

((${#broken[@]} == 0)) || { echo "wine: programs that did not finish: ${broken[*]}"; failed=$((failed + ${#broken[@]})); }
echo "wine: $passed passed, $failed failed, $skipped skipped ($((SECONDS - started)) s under Wine)"
((failed == 0))
