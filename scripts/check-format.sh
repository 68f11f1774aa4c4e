#!/usr/bin/env bash
# Fails when a C or C++ file of the tree is not in the style of .clang-format.
# With --fix, formats the files in place instead.
# Usage: check-format.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=$(command -v clang-format-14 || command -v clang-format || true)
[ -n "$fmt" ] || { echo "check-format: clang-format is not installed" >&2; exit 2; }
mapfile -t files < <(git ls-files '*.c' '*.cc' '*.cpp' '*.h')
if [ "${1:-}" = --fix ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 40 -P "$(nproc)" "$fmt" -i
  exit 0
fi
if ! printf '%s\0' "${files[@]}" | xargs -0 -n 40 -P "$(nproc)" "$fmt" --dry-run --Werror >/tmp/check-format.$$ 2>&1; then
  grep -E '^[^ ].*: (error|warning):' /tmp/check-format.$$ | cut -d: -f1 | sort -u | sed 's/^/not formatted: /'
  rm -f /tmp/check-format.$$
  echo "check-format: run scripts/check-format.sh --fix" >&2
  exit 1
fi
rm -f /tmp/check-format.$$
echo "check-format: every file is in the style of .clang-format"
