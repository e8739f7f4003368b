#!/usr/bin/env bash
# Checks that every module given exports exactly mexFunction and mexVersion,
# so that modules loaded into one host process never see each other's symbols:
#   tests/exports/checkExports.sh MODULE...
# nm is taken from $NM when set.
set -euo pipefail
if [ $# -eq 0 ]; then
  echo "usage: $0 MODULE..." >&2
  exit 2
fi
nm="${NM:-nm}"
status=0
for module in "$@"; do
  exported="$("$nm" -D --defined-only --format=posix "$module" | awk '{print $1}' | sort | tr '\n' ' ')"
  if [ "$exported" != "mexFunction mexVersion " ]; then
    echo "$module exports: $exported(expected mexFunction mexVersion only)" >&2
    status=1
  fi
done
exit $status
