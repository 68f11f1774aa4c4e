#!/usr/bin/env bash
# Fails when code calls a protobuf entry point that tests required fields or aborts on
# messages without them; messages are relayed as they are, so only the Partial forms do.
# Usage: check-partial-calls.sh [repository root]
set -u
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
calls='SerializeToString|SerializeToArray|SerializeToOstream|SerializeToCodedStream|SerializeToFileDescriptor|SerializeToZeroCopyStream|SerializeAsString|AppendToString|ParseFromString|ParseFromArray|ParseFromIstream|ParseFromCodedStream|ParseFromFileDescriptor|ParseFromZeroCopyStream|ParseFromBoundedZeroCopyStream|MergeFromCodedStream|MergeFromString|MergeFromBoundedZeroCopyStream|MergeFromZeroCopyStream|ParseFromCord|MergeFromCord|SerializeToCord|AppendToCord'
dirs=()
for d in src protocol tools; do
  [ -d "$root/$d" ] && dirs+=("$root/$d")
done
[ ${#dirs[@]} -eq 0 ] && { echo "check-partial-calls: nothing to scan under $root" >&2; exit 2; }
hits=$(grep -rnE --include='*.cpp' --include='*.cc' --include='*.h' --include='*.hpp' \
  "\b($calls)\b" "${dirs[@]}")
if [ -n "$hits" ]; then
  echo "Non-Partial protobuf calls (use the Partial forms):"
  echo "$hits"
  exit 1
fi
exit 0
