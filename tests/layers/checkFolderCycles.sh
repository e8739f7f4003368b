#!/bin/bash
# The folders of treecore/ form layers: no chain of includes between them
# leads from a folder back to itself, and operations/ (the library's entry
# per operation) is the top, included by no other folder. Lists each
# folder's includes of other folders and orders them (tsort); a cycle fails
# with the folders on it.
#   checkFolderCycles.sh ROOT
set -euo pipefail
cd "$1/treecore"
edges=$(for file in */*; do
  from=${file%%/*}
  { grep -o '^#include "treecore/[A-Za-z0-9_]*/' "$file" || true; } | sed 's|^#include "treecore/||; s|/$||' |
    sort -u | while read -r to; do
      [ "$to" != "$from" ] && echo "$from $to"
    done
done | sort -u)
if ! order=$(tsort <<< "$edges" 2>&1); then
  echo "the include graph between treecore/ folders has a cycle:"
  echo "$order" | grep '^tsort' || true
  echo "includes between folders (from to):"
  echo "$edges"
  exit 1
fi
if above=$(grep ' operations$' <<< "$edges"); then
  echo "operations/ is the top of the library, but other folders include it (from to):"
  echo "$above"
  exit 1
fi
echo "treecore/ folders, each including only folders after it:" $order
