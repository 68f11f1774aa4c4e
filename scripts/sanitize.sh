#!/usr/bin/env bash
# Sanitizer runs, each in a build folder of its own:
#   asan  - AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer over every target;
#           the whole test suite (build-asan)
#   tsan  - ThreadSanitizer over every target; the tests that run threads or processes
#           against one another (build-tsan)
#   all   - both (the default)
# ASan, LSan and TSan reports, also those of programs the tests start in the background (whose
# output nobody reads), go to log files; any finding there fails the run. UBSan reports go to
# the test's output and end the program (a failed test or a failed child).
# JOBS: build and test parallelism (every core);
# TSAN_TESTS: a ctest -R pattern that replaces the TSan selection ('.' runs everything).
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-all}
jobs=${JOBS:-$(nproc)}

# Test suites that run threads or processes against each other.
concurrent='^(HandlerTest|BackgroundProgressTest|Threads|LoggerTest|SocketChannel|TlsTest|ZipTest|ChannelStagesTest|ConnectorTest|ConnectorProxyTest|StageChain|StageThrottle|DigestStagesTest|RawReaderTest|RawWriterTest|ServiceEngineTest|DispatchTest|JobRelay|ManagerRelay|ActionRelay|SpawnLaunch|DirectEngine|DiskChainTest|ProgressRecord|BlockChannelEndToEnd|WorkerEntry|JobRoadE2E|ManagerE2E)\.'

run() {
  local kind=$1 sanitize=$2 build=$3 filter=$4
  local reports=$PWD/$build/sanitizer-reports
  echo "== $kind: build in $build"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERRO_SANITIZE="$sanitize" >/dev/null
  ninja -C "$build" -j "$jobs"
  rm -rf "$reports"
  mkdir -p "$reports"
  local common="log_path=$reports/report:log_exe_name=1"
  export ASAN_OPTIONS="$common:detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=0"
  export UBSAN_OPTIONS="$common:print_stacktrace=1:halt_on_error=1"
  export LSAN_OPTIONS="$common"
  export TSAN_OPTIONS="$common:halt_on_error=1:second_deadlock_stack=1"
  echo "== $kind: tests"
  local rc=0
  local args=(--output-on-failure -j "$jobs" --timeout 900 --repeat until-pass:2)
  [ -n "$filter" ] && args+=(-R "$filter")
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
  unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS TSAN_OPTIONS
  return $rc
}

case "$mode" in
  asan) run asan address,undefined build-asan "" ;;
  tsan) run tsan thread build-tsan "${TSAN_TESTS:-$concurrent}" ;;
  all)
    rc=0
    run asan address,undefined build-asan "" || rc=1
    run tsan thread build-tsan "${TSAN_TESTS:-$concurrent}" || rc=1
    exit $rc
    ;;
  *) echo "usage: $0 [asan|tsan|all]" >&2; exit 2 ;;
esac
