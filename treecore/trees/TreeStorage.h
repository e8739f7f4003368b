// Owning storage for trees used without a host (tests, benchmarks, programs
// that link the library directly). A storage object holds the arrays of the
// host structure form in std::vectors; view() returns a view into them, valid
// while the storage lives and is not resized. Moving a storage keeps the
// arrays where they are, so views taken before the move stay valid.
#pragma once

#include <vector>

#include "treecore/trees/BallTreeDensity.h"

struct BallTreeStorage {
  BallTree::index D = 0, N = 0;
  std::vector<double> centers, ranges, weights;
  std::vector<BallTree::index> lower, upper, leftch, rightch, perm;

  // Zero-filled arrays for D x N points, as a freshly written structure has.
  BallTreeStorage(BallTree::index dims, BallTree::index count);

  BallTree view();
  // Writes the leaf half and builds the tree, as createInMatlab does.
  static BallTreeStorage build(BallTree::index dims, BallTree::index count, const double* points,
                               const double* w);

 protected:
  void attach(BallTree& tree);
};

struct DensityStorage : BallTreeStorage {
  std::vector<double> means, bandwidth;
  uint32_t type = BallTreeDensity::Gaussian;
  int variableBandwidth = 0;

  // bwColumns is 1 for a shared bandwidth, N for per-point bandwidths.
  DensityStorage(BallTree::index dims, BallTree::index count, BallTree::index bwColumns, uint32_t kernelType);

  BallTreeDensity view();
  static DensityStorage build(BallTree::index dims, BallTree::index count, const double* points,
                              const double* w, const double* bandwidths, BallTree::index bwColumns,
                              uint32_t kernelType);
};
