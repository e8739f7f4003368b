#!/usr/bin/env bash
# Writes the Octave package tarball: scripts/makeDist.sh OUTDIR [VERSION]
# gives OUTDIR/densitytrees-VERSION.tar.gz, the layout `pkg install` takes:
# DESCRIPTION, COPYING, INDEX (the functions by family), src/ (the sources,
# a Makefile that builds every plug-in, the help files), inst/ (the vesk
# class, the examples and their data, the cluster layer, the doc/ pages).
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
(cd "$root" && tar cf - --exclude='*.m' --exclude='*.list' --exclude='@*' treecore host/*.h host/*.cpp host/exports.map plugins) \
  | (cd "$pkg/src" && tar xf -)
# Help files, and the contents page (help densitytrees), go beside the
# modules (src/ is installed into the same folder);
# the class folders (vesk), the examples with their private plotting helpers
# and their data into inst/.
cp "$root"/plugins/*/*.m "$root"/plugins/*.m "$pkg/src/"
for class in "$root"/plugins/*/@*; do cp -r "$class" "$pkg/inst/"; done
cp "$root"/examples/*.m "$pkg/inst/"
cp -r "$root/examples/private" "$root/examples/data" "$pkg/inst/"
cp -r "$root"/cluster/. "$pkg/inst/"
# The documentation pages and their pictures, which the help texts name
# (doc/evaluate.md): in the installed package's own folder, doc/.
cp -r "$root/doc" "$pkg/inst/"

# The functions by family. Every plug-in of plugins.list is in one family,
# or is the internal module of a class method.
families=(
  "Building trees and densities:ballTreeBuild densityBuild densityBandwidth"
  "Evaluation:densityEvaluate"
  "Sampling:densitySample gibbsProduct1 gibbsProduct2 gibbsProductMultiscale1 gibbsProductMultiscale2 productSampleEpsilon productSampleExact"
  "Comparison and thinning:squaredDifferenceIntegral densityReduce reducedSetWeights entropyDirection vesk"
  "Neighbours and gradients:ballTreeNearest densityGradient"
)
internal="veskEntropyDirection"
grouped=" $internal "
for family in "${families[@]}"; do grouped+=" ${family#*:} "; done
for name in $(awk '/^[A-Za-z]/ {print $1}' "$root/plugins/plugins.list"); do
  case "$grouped" in
    *" $name "*) ;;
    *) echo "makeDist.sh: plug-in $name is in no family of INDEX" >&2; exit 1 ;;
  esac
done
{
  echo "densitytrees >> Kernel density estimates on trees"
  for family in "${families[@]}"; do
    echo "${family%%:*}"
    echo " ${family#*:}"
  done
  echo "Examples"
  for f in "$root"/examples/*.m; do echo " $(basename "$f" .m)"; done
  echo "Cluster"; for f in "$root"/cluster/*.m; do echo " $(basename "$f" .m)"; done
} > "$pkg/INDEX"

tar czf "$out/densitytrees-$version.tar.gz" -C "$stage" "densitytrees-$version"
echo "$out/densitytrees-$version.tar.gz"
