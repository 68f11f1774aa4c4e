#!/usr/bin/env bash
# Sanitizer runs, each in a build folder of its own, over the whole test suite:
#   asan  - AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer (build-asan)
#   tsan  - ThreadSanitizer (build-tsan)
#   all   - both (the default)
# Every program of such a build carries default options (cmake/sanitizer_defaults.c) that send
# its reports to <build>/sanitizer-reports, also those of programs the tests or the service
# start with an environment of their own (whose output nobody reads); any finding there fails
# the run. UBSan and TSan findings also end the program (a failed test or a failed child).
# JOBS: build and test parallelism (every core);
# TSAN_TESTS / ASAN_TESTS: a ctest -R pattern that narrows the run.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-all}
jobs=${JOBS:-$(nproc)}

# Left out of the TSan run, each with its reason (a ctest -E pattern):
#   QmsvcLockout: what it checks is a time bound (a TLS ping served within 2 s while hundreds of
#     connections crowd the service); TSan makes the service's TLS handshakes several times
#     slower, so the bound fails without a race. Its ASan and plain runs stay.
tsan_skip='^QmsvcLockout\.'

run() {
  local kind=$1 sanitize=$2 build=$3 filter=$4 skip=$5
  local reports=$PWD/$build/sanitizer-reports
  echo "== $kind: build in $build"
  local launcher=()
  command -v ccache >/dev/null 2>&1 &&
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERRO_SANITIZE="$sanitize" \
    -DFERRO_SANITIZER_REPORTS="$reports" "${launcher[@]}" >/dev/null
  ninja -C "$build" -j "$jobs"
  rm -rf "$reports"
  mkdir -p "$reports"
  # The options built into the programs apply; none from the caller's environment.
  unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS TSAN_OPTIONS
  echo "== $kind: tests"
  local rc=0
  local args=(--output-on-failure -j "$jobs" --timeout 900 --repeat until-pass:2)
  [ -n "$filter" ] && args+=(-R "$filter")
  [ -n "$skip" ] && args+=(-E "$skip")
  (cd "$build" && ctest "${args[@]}") || rc=$?
  # Findings, not notes (such as a failed allocation a test asks for on purpose).
  local found
  found=$(grep -lE 'ERROR: |runtime error|SUMMARY: ' "$reports"/report* 2>/dev/null || true)
  if [ -n "$found" ]; then
    echo "== $kind: sanitizer reports"
    for f in $found; do
      echo "---- $f"
      head -n 60 "$f"
    done
    rc=1
  fi
  return $rc
}

case "$mode" in
  asan) run asan address,undefined build-asan "${ASAN_TESTS:-}" "" ;;
  tsan) run tsan thread build-tsan "${TSAN_TESTS:-}" "$tsan_skip" ;;
  all)
    rc=0
    run asan address,undefined build-asan "${ASAN_TESTS:-}" "" || rc=1
    run tsan thread build-tsan "${TSAN_TESTS:-}" "$tsan_skip" || rc=1
    exit $rc
    ;;
  *) echo "usage: $0 [asan|tsan|all]" >&2; exit 2 ;;
esac
