#!/usr/bin/env bash
# The C++ sources are laid out as .clang-format says, by the clang-format of Debian's package
# list (scripts/packages/core.txt): other versions lay out some constructs differently. Each
# file that differs is named, with the command that lays it out.
#   format_test.sh [CLANG_FORMAT]
set -u
cd "$(dirname "$0")/.." || exit 1
format=${1:-clang-format-14}
command -v "$format" >/dev/null || { echo "format: $format not found (scripts/install-deps.sh core)" >&2; exit 1; }
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
else
  mapfile -t files < <(find app bench cli conversion dialog_framework examples os res tests -name '*.cpp' -o -name '*.h' | sort)
fi
failed=0
for file in "${files[@]}"; do
  if ! "$format" --dry-run --Werror "$file" >/dev/null 2>&1; then
    echo "FAILED: $file is not laid out as .clang-format says: $format -i $file" >&2
    failed=$((failed + 1))
  fi
done
echo "format: ${#files[@]} files, $failed not laid out"
[ "$failed" -eq 0 ]
