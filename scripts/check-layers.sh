#!/usr/bin/env bash
# Fails when a layer includes a header of a layer above it. Layers from the bottom:
#   platform;
#   common and protocol;
#   pipeline, disk, fbb, iscsi and tape (the data path and its formats);
#   flr (mounts images through iscsi, reads volumes through disk and fbb);
#   worker, tape/jobs (the tape jobs the worker runs) and service.
# A folder with a rule of its own is left out of its parent's rule.
# Usage: check-layers.sh [repository root]
set -u
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
[ -d "$root/src" ] || { echo "check-layers: no src folder under $root" >&2; exit 2; }
above_common="pipeline disk fbb iscsi tape flr worker service"
above_data="flr tape/jobs worker service"
# folder: the include prefixes it must not use
rules=(
  "src/platform:common $above_common"
  "src/common:$above_common"
  "protocol:$above_common"
  "src/pipeline:$above_data"
  "src/disk:$above_data"
  "src/fbb:$above_data"
  "src/iscsi:$above_data"
  "src/tape:$above_data"
  "src/flr:tape/jobs worker service"
  "src/tape/jobs:service"
  "src/worker:service"
  "src/service:worker pipeline"
)
status=0
for rule in "${rules[@]}"; do
  dir=${rule%%:*}
  [ -d "$root/$dir" ] || continue
  alternatives=$(echo "${rule#*:}" | tr ' ' '|')
  hits=$(grep -rnE --include='*.cpp' --include='*.cc' --include='*.h' --include='*.hpp' \
    "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"($alternatives)/" "$root/$dir")
  for other in "${rules[@]}"; do
    sub=${other%%:*}
    [ "${sub#"$dir"/}" != "$sub" ] || continue
    hits=$(printf '%s\n' "$hits" | grep -vF "$root/$sub/")
  done
  if [ -n "$hits" ]; then
    echo "$dir looks upward:"
    echo "$hits"
    status=1
  fi
done
exit $status
