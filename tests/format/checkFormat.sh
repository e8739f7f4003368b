#!/bin/bash
# Every C++ source and header of the project follows the root .clang-format:
# lists the files that do not (and how clang-format would change them) and
# exits 1 when there are any.
#   checkFormat.sh ROOT [CLANG_FORMAT]
set -euo pipefail
root="$1"
format="${2:-clang-format}"
cd "$root"
mapfile -t files < <(find treecore host plugins tests bench scripts -name '*.cpp' -o -name '*.h' | sort)
bad=()
for f in "${files[@]}"; do
  if ! "$format" --style=file --dry-run --Werror "$f" > /dev/null 2>&1; then bad+=("$f"); fi
done
if [ ${#bad[@]} -gt 0 ]; then
  for f in "${bad[@]}"; do
    echo "not formatted: $f"
    "$format" --style=file "$f" | diff "$f" - | head -20 || true
  done
  echo "${#bad[@]} of ${#files[@]} files do not follow .clang-format (run clang-format -i on them)"
  exit 1
fi
echo "all ${#files[@]} files follow .clang-format"
