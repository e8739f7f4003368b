/*
 * Allocates the zero-filled arrays of a tree or density and hands out views whose pointers lead
 * into them. Both static builds size the arrays, take a view, write the leaf half through it and
 * only then build the nodes above, because a node's statistics come from its children.
 */
#include "treecore/trees/TreeStorage.h"

// Two slots per point, the first half for internal nodes and the second for leaves: D = 3 and N =
// 4 give 24 centers and 8 weights.
BallTreeStorage::BallTreeStorage(BallTree::index dims, BallTree::index count)
    : D(dims),
      N(count),
      centers(size_t(dims) * 2 * count),
      ranges(size_t(dims) * 2 * count),
      weights(2 * size_t(count)),
      lower(2 * size_t(count)),
      upper(2 * size_t(count)),
      leftch(2 * size_t(count)),
      rightch(2 * size_t(count)),
      perm(2 * size_t(count)) {}

void BallTreeStorage::attach(BallTree& tree) {
  tree.D = D;
  tree.N = N;
  tree.centers = centers.data();
  tree.ranges = ranges.data();
  tree.weights = weights.data();
  tree.lower = lower.data();
  tree.upper = upper.data();
  tree.leftch = leftch.data();
  tree.rightch = rightch.data();
  tree.perm = perm.data();
}

BallTree BallTreeStorage::view() {
  BallTree tree;
  attach(tree);
  return tree;
}

BallTreeStorage BallTreeStorage::build(BallTree::index dims, BallTree::index count, const double* points,
                                       const double* w) {
  BallTreeStorage storage(dims, count);
  BallTree tree = storage.view();
  tree.fillLeaves(points, w);
  if (count > 0) tree.buildTree();
  return storage;
}

// A shared bandwidth takes 2N columns; per-point ones take 6N, for the values, the largest and the
// smallest of each slot. A one-point density gets the shared layout, since its bwColumns is 1
// either way.
DensityStorage::DensityStorage(BallTree::index dims, BallTree::index count, BallTree::index bwColumns,
                               uint32_t kernelType)
    : BallTreeStorage(dims, count),
      means(size_t(dims) * 2 * count),
      bandwidth(size_t(dims) * (bwColumns == 1 ? 2 : 6) * count),
      type(kernelType),
      variableBandwidth(bwColumns == 1 ? 0 : 1) {}

BallTreeDensity DensityStorage::view() {
  BallTreeDensity density;
  attach(density);
  density.type = type;
  density.variableBandwidth = variableBandwidth;
  density.means = means.data();
  density.bandwidth = bandwidth.data();
  // Comes last because it takes no arguments and has only the fields set above to work from.
  density.setBandwidthBounds();
  return density;
}

DensityStorage DensityStorage::build(BallTree::index dims, BallTree::index count, const double* points,
                                     const double* w, const double* bandwidths, BallTree::index bwColumns,
                                     uint32_t kernelType) {
  DensityStorage storage(dims, count, bwColumns, kernelType);
  BallTreeDensity density = storage.view();
  density.fillLeaves(points, w);
  density.fillBandwidths(bandwidths, bwColumns);
  if (count > 0) density.buildTree();
  return storage;
}
