/*
 * Keeps the kernel half of a density tree in step with its ball-tree half: leaf means and
 * bandwidths are copied in, then each internal node is summarised from its two children. The class
 * has no virtual functions, so the construction and upkeep templates are handed the density itself
 * and thereby pick up the swap and calcStats defined here. On a tree with per-point bandwidths,
 * setBandwidthBounds must have run before either of those, because both write through bandwidthMax
 * and bandwidthMin.
 */
#include "treecore/trees/BallTreeDensity.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "treecore/trees/TreeBuild.h"

const char* const BallTreeDensity::DENSITY_FIELD_NAMES[BallTreeDensity::nDensityFields] = {
    "means", "bandwidth", "type"};

// Per-point storage is three blocks of D x 2N: bandwidths, maxima, minima. With D = 2 and N = 3,
// column is 6, so the maxima start at double 12 and the minima at 24.
void BallTreeDensity::setBandwidthBounds() {
  const size_t column = size_t(D) * N;
  if (variableBandwidth) {
    bandwidthMax = bandwidth + 2 * column;
    bandwidthMin = bandwidth + 4 * column;
  } else {
    bandwidthMax = bandwidthMin = bandwidth + column;
  }
}

void BallTreeDensity::fillBandwidths(const double* bandwidths, index bwColumns) {
  const size_t leafHalf = size_t(D) * N;
  if (leafHalf == 0) return;
  std::memcpy(means + leafHalf, centers + leafHalf, sizeof(double) * leafHalf);
  if (bwColumns == 1) {
    for (index j = 0; j < N; ++j) std::memcpy(bandwidth + size_t(N + j) * D, bandwidths, sizeof(double) * D);
  } else {
    // Leaf columns of blocks 0, 1 and 2 start at columns N, 3N and 5N.
    for (size_t block = 1; block <= 5; block += 2)
      std::memcpy(bandwidth + block * leafHalf, bandwidths, sizeof(double) * leafHalf);
  }
}

void BallTreeDensity::buildTree() { treebuild::buildTree(*this); }
void BallTreeDensity::changeWeights(const double* w) { treebuild::changeWeights(*this, w); }
void BallTreeDensity::movePoints(const double* delta) { treebuild::movePoints(*this, delta); }

void BallTreeDensity::swap(index i, index j) {
  if (i == j) return;
  BallTree::swap(i, j);
  double* mi = means + size_t(i) * D;
  double* mj = means + size_t(j) * D;
  double* bi = bandwidth + size_t(i) * D;
  double* bj = bandwidth + size_t(j) * D;
  for (index d = 0; d < D; ++d) {
    std::swap(mi[d], mj[d]);
    std::swap(bi[d], bj[d]);
  }
  // With a shared bandwidth both pointers already sit at column N, so adding a leaf slot to them
  // would run past the array.
  if (variableBandwidth) {
    double* xi = bandwidthMax + size_t(i) * D;
    double* xj = bandwidthMax + size_t(j) * D;
    double* ni = bandwidthMin + size_t(i) * D;
    double* nj = bandwidthMin + size_t(j) * D;
    for (index d = 0; d < D; ++d) {
      std::swap(xi[d], xj[d]);
      std::swap(ni[d], nj[d]);
    }
  }
}

void BallTreeDensity::calcStats(index node) {
  BallTree::calcStats(node);
  const index L = leftch[node];
  const index R = rightch[node];
  const uint64_t slots = 2 * uint64_t(N);
  // A leaf's right link is NO_CHILD, so a leaf leaves here with its own data intact. The 64-bit
  // slots keeps 2N from wrapping.
  if (L >= slots || R >= slots) return;

  double wL, wR;
  // Weights 1 and 3 give shares of about 0.25 and 0.75; two zero weights give two zero shares.
  childShares(weights[L], weights[R], wL, wR);

  if (variableBandwidth) {
    double* hmax = bandwidthMax + size_t(node) * D;
    double* hmin = bandwidthMin + size_t(node) * D;
    const double* hmaxL = bandwidthMax + size_t(L) * D;
    const double* hmaxR = bandwidthMax + size_t(R) * D;
    const double* hminL = bandwidthMin + size_t(L) * D;
    const double* hminR = bandwidthMin + size_t(R) * D;
    for (index d = 0; d < D; ++d) {
      // A leaf's entries are its own bandwidth, so the extremes cover all leaves below only if
      // children are summarised before their parent.
      hmax[d] = std::max(hmaxL[d], hmaxR[d]);
      hmin[d] = std::min(hminL[d], hminR[d]);
    }
  }

  // Other kernel types get no node summaries.
  kernels::withKernel(type, [&](auto kernel) {
    using Kernel = decltype(kernel);
    double* m = means + size_t(node) * D;
    double* h = bandwidth + size_t(node) * D;
    const double* mL = means + size_t(L) * D;
    const double* mR = means + size_t(R) * D;
    const double* hL = bandwidth + size_t(L) * D;
    const double* hR = bandwidth + size_t(R) * D;
    for (index d = 0; d < D; ++d) {
      // The mean must be stored first, since the spread below is taken about it. Shares 0.25 and
      // 0.75 of means 0 and 4 give 3.
      m[d] = wL * mL[d] + wR * mR[d];
      h[d] =
          Kernel::bandwidthOfSpread(kernels::matchedSpread<Kernel>(wL, wR, mL[d], mR[d], hL[d], hR[d], m[d]));
    }
  });
}

int BallTreeDensity::updateBW(const double* bw, index n) {
  if (n == N && !variableBandwidth) return 0;
  if (n == 1) {
    if (variableBandwidth) return 0;
    for (index j = 0; j < N && D > 0; ++j) std::memcpy(bandwidth + size_t(N + j) * D, bw, sizeof(double) * D);
  } else {
    // Per-point data has exactly one column per leaf; a shared-bandwidth tree
    // has no place for more than one column.
    if (!variableBandwidth || n != N) return 0;
    const size_t leafHalf = size_t(D) * N;
    // A leaf's largest and smallest bandwidth are its own, so the same values go into all three
    // blocks.
    for (size_t block = 1; block <= 5 && leafHalf > 0; block += 2)
      std::memcpy(bandwidth + block * leafHalf, bw, sizeof(double) * leafHalf);
  }
  // Internal summaries derive from the leaves and would be stale without this pass.
  treebuild::recomputeStats(*this);
  return 1;
}
