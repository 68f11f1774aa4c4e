#!/bin/bash
# Throughput of the folder road on a tree of many small files (0-64 KiB) and a few large ones:
# a full backup through the service from one worker to another, then an unchanged incremental
# run. Beside them, measured in the same run on the same tree: `tar -c | socat` into `tar -x`
# over loopback TCP (also followed by a flush of its target, which the road waits for too), and
# restic and borg (full and unchanged) where they are installed
# (informational). Each line ends with the peak resident memory of the processes. Not part of
# the test suite.
#   BUILD_DIR=build BENCH_FILES=100000 BENCH_LARGE_MIB=256 bench/folder_road_bench.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
files="${BENCH_FILES:-100000}"
large_mib="${BENCH_LARGE_MIB:-256}"
if [ -f "$build/CMakeCache.txt" ]; then cmake -S "$root" -B "$build" > /dev/null
else cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null; fi
ninja -C "$build" -j6 qm qmsvc e2e_folder_road_e2e_test > /dev/null
work="$(mktemp -d /tmp/folder-road-bench.XXXXXX)"
listener=
cleanup() {
  [ -n "$listener" ] && kill "$listener" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The tree: files of 0-64 KiB in folders of 500, and three large files.
python3 - "$work/tree" "$files" "$large_mib" <<'PY'
import os, random, sys
top, count, large = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(7)
pool = os.urandom(8 << 20)
for i in range(count):
    d = os.path.join(top, "d%04d" % (i // 500))
    if i % 500 == 0:
        os.makedirs(d, exist_ok=True)
    n = rng.randrange(0, 65537)
    at = rng.randrange(0, len(pool) - n)
    with open(os.path.join(d, "f%06d" % i), "wb") as f:
        f.write(pool[at:at + n])
for k in range(3):
    with open(os.path.join(top, "large%d.bin" % k), "wb") as f:
        for m in range(large):
            f.write(bytes([k, m & 0xFF]) + pool[m * 4096 % (len(pool) - (1 << 20)):][:(1 << 20) - 2])
PY
sync
tree_bytes=$(du -sb --apparent-size "$work/tree" | cut -f1)
mibs() { awk -v b="$tree_bytes" -v s="$1" 'BEGIN { printf "%.1f", b / 1048576 / s }'; }

# Runs a command, prints "<seconds> <peak RSS KiB>" of it.
timed() {
  /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" > /dev/null 2>&1
  cat "$work/time.txt"
}

# tar into tar over loopback TCP.
mkdir -p "$work/tar-dst"
port=$((20000 + $$ % 20000))
(socat -u "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" - | tar -x -C "$work/tar-dst") &
listener=$!
sleep 0.5
t0=$(date +%s.%N)
tar -c -C "$work/tree" . | socat -u - "TCP:127.0.0.1:$port"
wait "$listener" || true
listener=
t1=$(date +%s.%N)
tar_s=$(echo "$t0 $t1" | awk '{ print $2 - $1 }')
# The folder road reports a restore done only once it is on disk; the same flush after tar
# shows where the disk itself bounds it (informational).
sync -f "$work/tar-dst"
t2=$(date +%s.%N)
tar_sync_s=$(echo "$t0 $t2" | awk '{ print $2 - $1 }')
rm -rf "$work/tar-dst"

# The folder road.
out="$work/driver.txt"
(cd "$build/tests/e2e" && BENCH_TREE="$work/tree" ./e2e_folder_road_e2e_test --gtest_also_run_disabled_tests \
    --gtest_filter='FolderRoadE2E.DISABLED_Throughput') > "$out"
value() { awk -v k="$1" '$1 == "RESULT" && $2 == k { print $3 }' "$out"; }
rss() { awk -v k="$1" '$1 == "RESULT" && $2 == k { s = "RSS"; for (i = 14; i <= NF; ++i) s = s sprintf(" %d", $i / 1024); print s " MiB" }' "$out"; }

# restic and borg, where installed: a full and an unchanged run each.
restic_full= restic_same= borg_full= borg_same=
if command -v restic > /dev/null; then
  export RESTIC_PASSWORD=bench RESTIC_REPOSITORY="$work/restic"
  restic init > /dev/null 2>&1
  read -r s m < <(timed restic backup "$work/tree"); restic_full="$(mibs "$s") $((m / 1024))"
  read -r s m < <(timed restic backup "$work/tree"); restic_same="$(mibs "$s") $((m / 1024))"
  rm -rf "$work/restic"
fi
if command -v borg > /dev/null; then
  export BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes BORG_BASE_DIR="$work/borg-base"
  borg init -e none "$work/borg" > /dev/null 2>&1
  read -r s m < <(timed borg create "$work/borg::full" "$work/tree"); borg_full="$(mibs "$s") $((m / 1024))"
  read -r s m < <(timed borg create "$work/borg::same" "$work/tree"); borg_same="$(mibs "$s") $((m / 1024))"
  rm -rf "$work/borg" "$work/borg-base"
fi

tar_mibs=$(mibs "$tar_s")
tar_sync_mibs=$(mibs "$tar_sync_s")
row() {  # name, value, ceiling name, ceiling, target %, memory
  awk -v n="$1" -v v="$2" -v cn="$3" -v c="$4" -v t="$5" -v m="$6" 'BEGIN {
    if (c == "") { printf "%-18s %9.1f MiB/s   %-26s %9s         %-28s %s\n", n, v, cn, "-", "", m; exit }
    printf "%-18s %9.1f MiB/s   %-26s %9.1f MiB/s   %6.1f %%%-18s  %s\n", n, v, cn, c, 100 * v / c,
           t == "" ? "" : sprintf("  (target >= %s %%)", t), m }'
}
echo "tree: $files files of 0-64 KiB and 3 of $large_mib MiB, $((tree_bytes / 1048576)) MiB"
row "folder full"      "$(value folder_full)"      "tar | socat | tar -x"  "$tar_mibs"            80  "$(rss folder_full)"
row "folder full"      "$(value folder_full)"      "tar pipe, then sync -f"  "$tar_sync_mibs"       ""  "(informational)"
row "folder unchanged" "$(value folder_unchanged)" "borg unchanged"        "${borg_same%% *}"     120 "$(rss folder_unchanged)"
[ -n "$restic_full" ] && row "restic full"      "${restic_full%% *}" "(informational)" "" "" "RSS ${restic_full##* } MiB"
[ -n "$restic_same" ] && row "restic unchanged" "${restic_same%% *}" "(informational)" "" "" "RSS ${restic_same##* } MiB"
[ -n "$borg_full" ] && row "borg full"          "${borg_full%% *}"   "(informational)" "" "" "RSS ${borg_full##* } MiB"
[ -n "$borg_same" ] && row "borg unchanged"     "${borg_same%% *}"   "(informational)" "" "" "RSS ${borg_same##* } MiB"
# The driver's own lines: files per second and each worker's peak RSS in KiB.
grep '^RESULT' "$out"
