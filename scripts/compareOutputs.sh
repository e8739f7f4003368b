#!/bin/bash
# Compares what every plug-in returns, bit for bit, between two folders of
# embedded modules: typically a build of the code before a change and one
# after it.
#
#   scripts/compareOutputs.sh BEFORE_MODULES AFTER_MODULES [BUILD]
#
# BEFORE_MODULES may also be a listing kept from an earlier run (a file, such
# as BUILD/compareOutputs/before.txt copied aside), which saves running it.
# BUILD (default build) is a configured and built tree of this project; its
# embedded host runs both listings. To keep a "before" folder, copy
# BUILD/embedded aside (cp -r build/embedded build/embedded-before) before
# changing the code. Prints the differing lines and exits 1 when any output
# differs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
before="$1"
[ -d "$before" ] && before="$(cd "$before" && pwd)"
after="$(cd "$2" && pwd)"
build="$(cd "${3:-$root/build}" && pwd)"
work="$build/compareOutputs"
mkdir -p "$work"
g++ -std=c++17 -O1 -Wall -Wextra -I"$root" -I"$root/host/embedded" "$root/scripts/compareOutputs.cpp" \
  -L"$build" -Wl,-rpath,"$build" -lembeddedhost -o "$work/compareOutputs"
if [ -f "$before" ]; then
  cp "$before" "$work/before.txt"
else
  DENSITYTREES_EMBEDDED_MODULES="$before" "$work/compareOutputs" > "$work/before.txt"
fi
DENSITYTREES_EMBEDDED_MODULES="$after" "$work/compareOutputs" > "$work/after.txt"
if diff "$work/before.txt" "$work/after.txt" > "$work/diff.txt"; then
  echo "same bits: $(wc -l < "$work/after.txt") outputs and messages ($work/after.txt)"
else
  cat "$work/diff.txt"
  echo "outputs differ: $(grep -c '^<' "$work/diff.txt") lines"
  exit 1
fi
