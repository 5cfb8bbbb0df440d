#!/usr/bin/env bash
# Formats the tracked C++ sources with clang-format and the project's
# .clang-format. With --check nothing is changed: the files the formatter
# would change are listed and the exit status is 1.
#
# Usage: scripts/format.sh [--check]    (CLANG_FORMAT picks another binary)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
clang_format="${CLANG_FORMAT:-clang-format}"
command -v "$clang_format" >/dev/null || { echo "format.sh: $clang_format not found" >&2; exit 2; }

mapfile -t files < <(git ls-files '*.cpp' '*.h')
[ ${#files[@]} -gt 0 ] || { echo "format.sh: no C++ files found under $root" >&2; exit 2; }

if [ "${1:-}" = "--check" ]; then
  unformatted=()
  for f in "${files[@]}"; do
    "$clang_format" --style=file --dry-run --Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
  done
  if [ ${#unformatted[@]} -gt 0 ]; then
    echo "clang-format would change ${#unformatted[@]} file(s):" >&2
    printf '  %s\n' "${unformatted[@]}" >&2
    echo "Run scripts/format.sh to format them." >&2
    exit 1
  fi
  echo "Formatting: nothing to change (${#files[@]} files)."
elif [ $# -eq 0 ]; then
  "$clang_format" --style=file -i "${files[@]}"
else
  echo "Usage: scripts/format.sh [--check]" >&2
  exit 2
fi
