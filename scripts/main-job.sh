#!/usr/bin/env bash
# The main job: a disk backup end to end on a sample image.
#
# Builds the programs, makes a sample disk image (an MBR partition table made
# with sfdisk, partitions holding random data, text and zeros), starts qmsvc
# with an install key in a temporary program folder, and sends it a backup job
# as the management server would. The service runs the job as two workers that
# move the blocks over the block channel into a target image. Progress is
# printed as it comes; at the end the target must equal the source byte for
# byte. Everything started here is stopped on exit. Exit code 0 only on success.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${FERRO_BUILD:-$ROOT/build}
IMAGE_MIB=${MAIN_JOB_IMAGE_MIB:-96}
LIMIT=${MAIN_JOB_LIMIT:-4000000}        # bytes per second sent, so the job lasts long enough to show progress
PASSWORD=${MAIN_JOB_PASSWORD:-main-job-demo-password}
# two: the service runs the job as two workers over the block channel; one: a single worker copies.
WORKERS=${MAIN_JOB_WORKERS:-two}

bash scripts/install-deps.sh
echo "== building"
cmake -S . -B "$BUILD" -G Ninja >/dev/null
ninja -C "$BUILD" qm qmsvc ferro-job-client >/dev/null

WORK=$(mktemp -d /tmp/ferrovan-main-job.XXXXXX)
PROG=$WORK/program
SERVICE_PID=
cleanup() {
  local rc=$?
  if [ -n "$SERVICE_PID" ]; then kill "$SERVICE_PID" 2>/dev/null || true; fi
  # Workers run detached from the service: find them by their program path.
  for pid in $(pgrep -f "^$PROG/qm " 2>/dev/null || true); do kill "$pid" 2>/dev/null || true; done
  if [ -n "$SERVICE_PID" ]; then wait "$SERVICE_PID" 2>/dev/null || true; fi
  if [ $rc -ne 0 ] && [ -f "$PROG/qm-logs/qmsvc.log" ]; then
    echo "== last lines of the service log"; tail -n 20 "$PROG/qm-logs/qmsvc.log" || true
  fi
  rm -rf "$WORK"
  exit $rc
}
trap cleanup EXIT INT TERM

echo "== making a ${IMAGE_MIB} MiB sample disk"
SOURCE=$WORK/source.img
TARGET=$WORK/target.img
truncate -s "${IMAGE_MIB}M" "$SOURCE"
# Two primary partitions and an extended one with a logical partition.
sfdisk -q "$SOURCE" >/dev/null <<EOF
label: dos
start=2048, size=40960, type=83
size=40960, type=82
type=5
size=20480, type=83
EOF
/usr/bin/python3 - "$SOURCE" <<'EOF'
import os, sys
path = sys.argv[1]
with open(path, "r+b") as f:
    size = os.fstat(f.fileno()).st_size
    mib = 1 << 20
    # Partition 1: random data, then text.
    f.seek(2048 * 512); f.write(os.urandom(12 * mib))
    text = b"".join(b"line %08d of the sample disk: the quick brown fox jumps over the lazy dog\n" % i
                    for i in range(60000))
    f.write(text)
    # Partition 2 stays zero except its first blocks (a swap-like header).
    f.seek((2048 + 40960) * 512); f.write(b"\x01" * 4096)
    # The logical partition: random again; a zero gap, then an unaligned random tail.
    f.seek((2048 + 81920 + 2048) * 512); f.write(os.urandom(6 * mib))
    f.seek(size - 3 * mib - 7 * 512); f.write(os.urandom(3 * mib + 7 * 512))
EOF
sfdisk -l "$SOURCE" | sed 's/^/   /'
truncate -s "${IMAGE_MIB}M" "$TARGET"

echo "== starting qmsvc with an install key in $PROG"
mkdir -p "$PROG/qm-cfg"
cp "$BUILD/src/qmsvc" "$BUILD/src/qm" "$PROG/"
printf '[logging]\ndebug=1\n' > "$PROG/qm-cfg/qmsvc.cfg"
(cd "$PROG" && ./qmsvc -r -d -b "$PASSWORD" >/dev/null)
PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$PROG" && exec ./qmsvc -r -d "$PORT") &
SERVICE_PID=$!
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then break; fi
  sleep 0.1
done

TWO=()
if [ "$WORKERS" = two ]; then
  TWO=(--two-workers)
  echo "== backup job: two workers over the block channel, sending at most $LIMIT bytes/s"
else
  echo "== backup job: one worker copying the disk, reading at most $LIMIT bytes/s"
fi
"$BUILD/tests/e2e/ferro-job-client" --port "$PORT" --ids "$PROG/qmsvc.id" --id "main-job-$$" \
  --source "$SOURCE" --target "$TARGET" --limit "$LIMIT" "${TWO[@]}"

echo "== verifying the target against the source"
if cmp "$SOURCE" "$TARGET"; then
  echo "== the target equals the source: the backup is complete"
else
  echo "== the target differs from the source"
  exit 1
fi
