#!/bin/bash
# Throughput of the block road on one 2 GiB image of zero, text and random blocks, one worker
# sending to another over the block channel on 127.0.0.1: raw copy, digest mode 0x00 with an
# empty and with an unchanged cache, snappy, deflate 2 and snappy with AES. Beside each, the
# ceiling measured in the same run: a socat file-to-file copy over loopback TCP for the raw
# case, single-core `openssl speed -evp sha512` for the digest mode, and the compressor's own
# single-core speed for the compressed cases. Each line ends with the peak resident memory of
# the sending and the receiving worker. Not part of the test suite.
#   BUILD_DIR=build BENCH_IMAGE_MIB=512 bench/block_road_bench.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
mib="${BENCH_IMAGE_MIB:-2048}"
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
(cd "$build/tests/worker" && BENCH_IMAGE_MIB="$mib" ./worker_block_codec_e2e_test --gtest_also_run_disabled_tests \
    --gtest_filter='BlockCodecEndToEnd.DISABLED_Throughput') > "$out"

# socat: the same number of bytes, file to file over loopback TCP.
bytes=$((mib / 4 * 4 * 1024 * 1024))
head -c "$bytes" /dev/urandom > "$work/src.img"
port=$((20000 + $$ % 20000))
socat -u "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" "CREATE:$work/dst.img" &
socat_pid=$!
sleep 0.5
t0=$(date +%s.%N)
socat -u "FILE:$work/src.img" "TCP:127.0.0.1:$port"
wait "$socat_pid" || true
socat_pid=
t1=$(date +%s.%N)
socat_mibs=$(echo "$bytes $t0 $t1" | awk '{ printf "%.1f", $1 / 1048576 / ($3 - $2) }')

# openssl speed: single core, 4 MiB blocks like the chains'.
sha_mibs=$(openssl speed -evp sha512 -bytes 4194304 -seconds 3 2>/dev/null |
  awk '/^sha512/ { v = $NF; sub("k", "", v); printf "%.1f", v * 1000 / 1048576 }')

value() { awk -v k="$1" '$1 == "RESULT" && $2 == k { print $3 }' "$out"; }
rss() { awk -v k="$1" '$1 == "RESULT" && $2 == k { printf "RSS %d/%d MiB", $11 / 1024, $14 / 1024 }' "$out"; }
ceiling() { awk -v k="$1" '$1 == "CEILING" && $2 == k { print $3 }' "$out"; }
snappy_mibs=$(ceiling snappy_1core)
deflate_mibs=$(ceiling deflate2_1core)

row() {  # case key, name, ceiling name, ceiling, target %
  awk -v n="$2" -v v="$(value "$1")" -v cn="$3" -v c="$4" -v t="$5" -v m="$(rss "$1")" 'BEGIN {
    printf "%-16s %9.1f MiB/s   %-22s %9.1f MiB/s   %5.1f %%%-18s  %s\n", n, v, cn, c, 100 * v / c,
           t == "" ? "" : sprintf("  (target >= %s %%)", t), m }'
}
echo "image $((bytes / 1048576)) MiB: zero, text and random blocks; RSS = peak of sender/receiver"
row raw             raw             "socat loopback copy" "$socat_mibs"   90
row mode0_full      "mode 0x00 full" "sha512 1 core"      "$sha_mibs"     85
row mode0_unchanged "mode 0x00 same" "sha512 1 core"      "$sha_mibs"     90
row snappy          snappy          "snappy 1 core"       "$snappy_mibs"  80
row deflate2        "deflate 2"     "deflate 2 1 core"    "$deflate_mibs" 100
row snappy_aes      "snappy + AES"  "snappy 1 core"       "$snappy_mibs"  80
# Snappy's own speed is far above the road's: where the raw copy is lower, it bounds both.
awk -v s="$(value snappy)" -v a="$(value snappy_aes)" -v r="$(value raw)" 'BEGIN {
  printf "snappy / raw %5.1f %%   snappy + AES / raw %5.1f %%   (target >= 80 %% of the lower ceiling)\n",
         100 * s / r, 100 * a / r }'
