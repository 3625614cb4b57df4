#!/usr/bin/env bash
# Formats the tracked C and C++ files with clang-format (.clang-format at the
# root). Usage:
#   scripts/format.sh           rewrites the files that differ
#   scripts/format.sh --check   rewrites nothing; lists the files that differ
#                               and fails if there are any
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac

mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
if ((${#files[@]} == 0)); then
  echo "format: no tracked C or C++ files" >&2
  exit 1
fi

if ((check == 0)); then
  clang-format -i -- "${files[@]}"
  exit 0
fi

differ=()
for f in "${files[@]}"; do
  if ! clang-format --dry-run -Werror -- "$f" >/dev/null 2>&1; then
    differ+=("$f")
  fi
done
if ((${#differ[@]})); then
  echo "format: these files are not formatted (run scripts/format.sh):" >&2
  printf '  %s\n' "${differ[@]}" >&2
  exit 1
fi
echo "format: ${#files[@]} files formatted"
