#!/usr/bin/env bash
# Writes the Octave package tarball: scripts/makeDist.sh OUTDIR [VERSION]
# gives OUTDIR/densitytrees-VERSION.tar.gz, the layout `pkg install` takes:
# DESCRIPTION, COPYING, INDEX, src/ (the sources and a Makefile that builds
# every plug-in), inst/ (the help files and the examples).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$(mkdir -p "$1" && cd "$1" && pwd)"
version="${2:-$(cat "$root/VERSION")}"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
pkg="$stage/densitytrees-$version"
mkdir -p "$pkg/src" "$pkg/inst"

sed "s/@VERSION@/$version/" "$root/package/DESCRIPTION.in" > "$pkg/DESCRIPTION"
cp "$root/package/COPYING" "$root/package/post_install.m" "$pkg/"
cp "$root/package/src/Makefile" "$root/plugins/plugins.list" "$pkg/src/"
# Only what the modules compile from: the library, the adapter, the entries.
(cd "$root" && tar cf - --exclude='*.m' --exclude='*.list' treecore host/*.h host/*.cpp host/exports.map plugins) \
  | (cd "$pkg/src" && tar xf -)
# Help files go beside the modules (src/ is installed into the same folder),
# the examples into inst/.
cp "$root"/plugins/*/*.m "$pkg/src/"
cp "$root"/examples/*.m "$pkg/inst/"
cp -r "$root"/cluster/. "$pkg/inst/"

{
  echo "densitytrees >> Kernel density estimates on trees"
  echo "Plug-ins"
  awk '/^[A-Za-z]/ {print " " $1}' "$root/plugins/plugins.list"
  echo "Examples"
  for f in "$root"/examples/*.m; do echo " $(basename "$f" .m)"; done
  echo "Cluster"; for f in "$root"/cluster/*.m; do echo " $(basename "$f" .m)"; done
} > "$pkg/INDEX"

tar czf "$out/densitytrees-$version.tar.gz" -C "$stage" "densitytrees-$version"
echo "$out/densitytrees-$version.tar.gz"
