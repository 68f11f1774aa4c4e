#!/usr/bin/env bash
# Fails when a layer includes a header of a layer above it. Layers from the bottom:
# platform; common and protocol; pipeline and disk; worker and service.
# Usage: check-layers.sh [repository root]
set -u
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
[ -d "$root/src" ] || { echo "check-layers: no src folder under $root" >&2; exit 2; }
# folder: the include prefixes it must not use
rules=(
  "src/platform:common pipeline disk worker service fbb"
  "src/common:pipeline disk worker service"
  "protocol:pipeline disk worker service"
  "src/pipeline:worker service"
  "src/disk:worker service"
  "src/service:worker pipeline"
)
status=0
for rule in "${rules[@]}"; do
  dir=${rule%%:*}
  [ -d "$root/$dir" ] || continue
  alternatives=$(echo "${rule#*:}" | tr ' ' '|')
  hits=$(grep -rnE --include='*.cpp' --include='*.cc' --include='*.h' --include='*.hpp' \
    "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"($alternatives)/" "$root/$dir")
  if [ -n "$hits" ]; then
    echo "$dir looks upward:"
    echo "$hits"
    status=1
  fi
done
exit $status
