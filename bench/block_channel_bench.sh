#!/bin/bash
# Raw-copy throughput of one worker sending a 1 GiB image to another over the block channel,
# with one and with four data connections, next to a plain loopback TCP copy of the same bytes
# measured in the same run. Everything stays on 127.0.0.1. Not part of the test suite.
#   BUILD_DIR=build bench/block_channel_bench.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
ninja -C "$build" -j6 qm worker_block_channel_e2e_test > /dev/null
cd "$build/tests/worker"
./worker_block_channel_e2e_test --gtest_also_run_disabled_tests \
    --gtest_filter='BlockChannelEndToEnd.DISABLED_Throughput' | grep -E '^(image|plain|block channel)'
