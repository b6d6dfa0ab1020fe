#!/usr/bin/env bash
# Checks (or with --fix, applies) the repository's .clang-format on every C++
# source of the tree. Pinned to Debian 12's clang-format 14: another version
# formats a few constructs differently and would flag clean code.
#   scripts/check-format.sh        lists the files that differ, exit 1 if any
#   scripts/check-format.sh --fix  formats them in place
set -euo pipefail
cd "$(dirname "$0")/.."
format=${CLANG_FORMAT:-clang-format-14}
mapfile -t files < <(git ls-files -- 'src/*.cc' 'src/*.h' 'tests/*.cc' 'tests/*.h' 'bench/*.cc' 'bench/*.h')
if [[ "${1:-}" == "--fix" ]]; then
  "$format" -i --style=file "${files[@]}"
  exit 0
fi
# One run over all files; clang-format names each file that would change.
mapfile -t differ < <("$format" --style=file --dry-run "${files[@]}" 2>&1 |
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)
if ((${#differ[@]} > 0)); then
  printf 'not formatted with .clang-format (run scripts/check-format.sh --fix):\n' >&2
  printf '  %s\n' "${differ[@]}" >&2
  exit 1
fi
echo "format: ${#files[@]} files clean"
