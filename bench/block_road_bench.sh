#!/bin/bash
# Throughput of the block road on one 2 GiB image of zero, text and random blocks, one worker
# sending to another over the block channel on 127.0.0.1: raw copy, digest mode 0x00 with an
# empty and with an unchanged cache, snappy, snappy with AES and deflate 2. Beside each, the
# ceiling measured in the same run: a socat file-to-file copy over loopback TCP for the raw case
# (also, for information, with 128 KiB buffers, and followed by a flush of its target, since the
# road's writer syncs before it reports success); for the others one core's SHA-512 or
# compressor over the same blocks, timed right after their cases, since a shared machine's speed
# drifts within minutes. The cases and their ceilings run BENCH_ROUNDS (3) times in turn and the
# medians are shown. Every case, and every socat copy, writes over one target file in place.
# Each line ends with the bytes the sender put on the wire and the peak resident memory of the
# sending and the receiving worker; below, the raw copy's wire bytes against what a copy must at
# most send (the non-zero blocks, their headers and 64 bytes per zero block) and the bytes its
# target holds on disk (its zero blocks stay holes). Not part of the test suite.
#   BUILD_DIR=build BENCH_IMAGE_MIB=512 BENCH_ROUNDS=1 bench/block_road_bench.sh
# The writing cases are bounded by the receiving disk's write-back; to see the road without it
# (as root), run the bench over a memory file system:
#   unshare -m sh -c 'mount -t tmpfs -o size=12g tmpfs /tmp && bench/block_road_bench.sh'
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
mib="${BENCH_IMAGE_MIB:-2048}"
rounds="${BENCH_ROUNDS:-3}"
# An existing build folder keeps its own build type.
if [ -f "$build/CMakeCache.txt" ]; then cmake -S "$root" -B "$build" > /dev/null
else cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null; fi
ninja -C "$build" -j6 qm worker_block_codec_e2e_test > /dev/null
work="$(mktemp -d /tmp/block-road-bench.XXXXXX)"
socat_pid=
cleanup() {
  [ -n "$socat_pid" ] && kill "$socat_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The driver makes the image, runs the six cases and measures the compressors.
out="$work/driver.txt"
(cd "$build/tests/worker" && BENCH_IMAGE_MIB="$mib" BENCH_ROUNDS="$rounds" ./worker_block_codec_e2e_test --gtest_also_run_disabled_tests \
    --gtest_filter='BlockCodecEndToEnd.DISABLED_Throughput') > "$out"

# socat: the same number of bytes, file to file over loopback TCP; first as it comes (8 KiB
# buffers), then with 128 KiB buffers, and with 128 KiB buffers followed by a flush of the target
# (the road syncs what it wrote before it reports success; a plain copy leaves it in the page cache).
bytes=$((mib / 4 * 4 * 1024 * 1024))
head -c "$bytes" /dev/urandom > "$work/src.img"
port=$((20000 + $$ % 20000))
copy_s= flushed_s=
# Like the road's cases, the copies write over one target in place.
cp "$work/src.img" "$work/dst.img"
socat_copy() {  # socat buffer options...; sets copy_s and flushed_s (copy, copy and flush)
  sync
  socat -u "$@" "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" "OPEN:$work/dst.img,wronly" &
  socat_pid=$!
  sleep 0.5
  local t0 t1 t2
  t0=$(date +%s.%N)
  socat -u "$@" "FILE:$work/src.img" "TCP:127.0.0.1:$port"
  wait "$socat_pid" || true
  socat_pid=
  t1=$(date +%s.%N)
  sync -f "$work/dst.img"
  t2=$(date +%s.%N)
  copy_s=$(echo "$t0 $t1" | awk '{ print $2 - $1 }')
  flushed_s=$(echo "$t0 $t2" | awk '{ print $2 - $1 }')
}
mibs_of() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.1f", b / 1048576 / s }'; }
socat_copy
socat_mibs=$(mibs_of "$copy_s")
socat_copy -b 131072
socat_big_mibs=$(mibs_of "$copy_s")
socat_synced_mibs=$(mibs_of "$flushed_s")
rm -f "$work/dst.img" "$work/src.img"

# The median speed of a case or a ceiling (their keys differ).
median() { awk -v k="$1" '($1 == "RESULT" || $1 == "CEILING") && $2 == k { print $3 }' "$out"; }
rss() { awk -v k="$1" '$1 == "RESULT" && $2 == k { printf "wire %.1f MiB  RSS %d/%d MiB", $5 / 1048576, $11 / 1024, $14 / 1024 }' "$out"; }
sha_mibs=$(median sha512_1core)
snappy_mibs=$(median snappy_1core)
deflate_mibs=$(median deflate2_1core)

rounds_of() { awk -v k="$1" '($1 == "RESULT" || $1 == "CEILING") && $2 == k {
  for (i = 1; i <= NF; i++) if ($i == "rounds") for (j = i + 1; j <= NF; j++) printf "%s ", $j }' "$out"; }
# The median over the rounds of a case's speed over its ceiling's in the same round: the two are
# timed seconds apart, so a swing of the machine's speed between rounds cancels out.
paired() {  # case key, ceiling key
  awk -v a="$(rounds_of "$1")" -v b="$(rounds_of "$2")" 'BEGIN {
    n = split(a, x, " "); if (split(b, y, " ") != n || n == 0) exit
    for (i = 1; i <= n; i++) {
      r = 100 * x[i] / y[i]
      for (j = i; j > 1 && s[j - 1] > r; j--) s[j] = s[j - 1]
      s[j] = r
    }
    printf "%.1f", s[int(n / 2) + 1] }'
}
row() {  # case key, name, ceiling name, ceiling, target %[, ceiling key for the paired ratio]
  awk -v n="$2" -v v="$(median "$1")" -v cn="$3" -v c="$4" -v t="$5" -v m="$(rss "$1")" \
      -v p="${6:+$(paired "$1" "$6")}" 'BEGIN {
    printf "%-16s %9.1f MiB/s   %-22s %9.1f MiB/s   %5.1f %%%-18s  %-15s %s\n", n, v, cn, c,
           100 * v / c, t == "" ? "" : sprintf("  (target >= %s %%)", t),
           p == "" ? "" : sprintf("paired %5.1f %%", p), m }'
}
echo "image $((bytes / 1048576)) MiB: zero, text and random blocks; median of $rounds rounds; RSS = peak of sender/receiver"
echo "paired = median of each round's own ratio (the socat copies run once, after the rounds)"
row raw             raw             "socat loopback copy" "$socat_mibs"   90
row raw             raw             "socat 128 KiB buffers" "$socat_big_mibs" ""
row raw             raw             "socat 128K, then sync" "$socat_synced_mibs" ""
row mode0_full      "mode 0x00 full" "sha512 1 core"      "$sha_mibs"     85  sha512_1core
row mode0_unchanged "mode 0x00 same" "sha512 1 core"      "$sha_mibs"     90  sha512_1core
# Snappy is held to the lower of its two ceilings: one core's snappy, or the road's raw copy of
# the same image where that is lower (it writes the same bytes); the line names the one it is.
if awk -v r="$(median raw)" -v s="$snappy_mibs" 'BEGIN { exit !(r < s) }'; then
  bound="raw copy (lower)" bound_key=raw
else
  bound="snappy 1 core (lower)" bound_key=snappy_1core
fi
row snappy          snappy          "$bound"              "$(median $bound_key)" 80 $bound_key
row deflate2        "deflate 2"     "deflate 2 1 core"    "$deflate_mibs" 100 deflate2_1core
row snappy_aes      "snappy + AES"  "$bound"              "$(median $bound_key)" 80 $bound_key
echo "snappy 1 core: $snappy_mibs MiB/s"
awk '$1 == "IMAGE" { bytes = $2; blocks = $4; zero = $6 }
     $1 == "RESULT" && $2 == "raw" { wire = $5 }
     $1 == "ALLOCATED" && $2 == "raw" { held = $3 }
     END {
       if (blocks == 0) exit
       block = bytes / blocks; bound = (blocks - zero) * (block + 26) + 64 * zero
       printf "raw copy: wire %d bytes, at most %d (%d non-zero blocks of %d bytes, %d zero " \
              "blocks); target holds %d bytes on disk for %d non-zero\n", wire, bound,
              blocks - zero, block, zero, held, (blocks - zero) * block }' "$out"
echo "each round, MiB/s:"
awk '$1 == "RESULT" || $1 == "CEILING" {
  line = sprintf("  %-18s", $2)
  for (i = 1; i <= NF; i++) if ($i == "rounds") for (j = i + 1; j <= NF; j++) line = line " " $j
  print line }' "$out"
