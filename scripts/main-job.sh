#!/usr/bin/env bash
# The main job: a backup end to end on a built-in sample. Not there yet.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null && ninja -C build >/dev/null
echo "The end-to-end backup demonstration is not there yet: it lands with the job road through the service."
exit 0
