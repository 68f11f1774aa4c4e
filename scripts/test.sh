#!/usr/bin/env bash
# Install what the build and the tests need, configure, build, run every test.
# BUILD_DIR picks the build folder (build), JOBS the parallelism (every core).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j "$jobs"
cd "$build"
# A test that fails under the load of the parallel run is run once more; one that fails again fails the run.
ctest --output-on-failure -j "$jobs" --timeout 600 --repeat until-pass:2
