#!/usr/bin/env bash
# Builds every libFuzzer program with clang (FERRO_FUZZ=ON, folder build-fuzz) and runs each
# for a short while from its seeds. Programs are found through the list files the build writes
# (one per ferro_add_fuzzer call), so new targets are picked up without touching this script.
# FUZZ_SECONDS: time per program (20); FUZZ_BUILD: build folder; JOBS: parallel build jobs.
# Findings (crash, leak, timeout inputs) are kept in $FUZZ_BUILD/findings; exit 1 when any.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${FUZZ_BUILD:-build-fuzz}
case $build in /*) ;; *) build=$PWD/$build ;; esac
seconds=${FUZZ_SECONDS:-20}
jobs=${JOBS:-$(nproc)}
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ is not installed" >&2
  exit 2
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DFERRO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j "$jobs" ferro_fuzzers

findings=$build/findings
mkdir -p "$findings"
failed=()
ran=0
for list in "$build"/fuzzers/*.list; do
  [ -e "$list" ] || continue
  program=$(sed -n 1p "$list")
  seeds=$(sed -n 2p "$list")
  name=$(basename "$program")
  # A list file of a target that no longer exists is left over from an older configure.
  [ -x "$program" ] || { echo "== $name: not built, skipped"; continue; }
  # The run's working corpus starts from the committed seeds and never writes into them.
  corpus=$(mktemp -d "/tmp/ferro-fuzz-$name.XXXXXX")
  dirs=("$corpus")
  [ -n "$seeds" ] && [ -d "$seeds" ] && dirs+=("$seeds")
  echo "== $name: ${seconds}s"
  if ! (cd "$findings" && "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
          -max_len=65536 -print_final_stats=1 -artifact_prefix="$findings/$name-" "${dirs[@]}" \
          >"$findings/$name.log" 2>&1); then
    failed+=("$name")
    tail -n 40 "$findings/$name.log"
  else
    grep -E '^stat::number_of_executed_units|^Done' "$findings/$name.log" | sed 's/^/   /' || true
  fi
  rm -rf "$corpus"
  ran=$((ran + 1))
done
if [ "$ran" -eq 0 ]; then
  echo "fuzz: no fuzz program was found" >&2
  exit 1
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]} (inputs in $findings)"
  exit 1
fi
echo "fuzz: $ran programs ran clean"
