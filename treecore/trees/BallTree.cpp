/*
 * Copies a tree's points in, exchanges leaves, picks a split dimension and derives a node's box
 * and weight from its children. Building and upkeep pass the view itself to shared treebuild
 * functions, which work through the operations of the type they are given. The leaves must be
 * filled before a build, and calcStats reads finished children, so nodes are computed bottom-up.
 */
#include "treecore/trees/BallTree.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "treecore/parallel/Parallel.h"
#include "treecore/trees/TreeBuild.h"

const char* const BallTree::FIELD_NAMES[BallTree::nfields] = {
    "D", "N", "centers", "ranges", "weights", "lower", "upper", "leftch", "rightch", "perm"};

void BallTree::fillLeaves(const double* points, const double* w) {
  // A default view has null arrays, and memcpy must not be given a null pointer even for zero
  // bytes.
  if (N == 0) return;
  // Points without coordinates (D = 0) have no data to copy.
  if (D > 0) std::memcpy(centers + size_t(N) * D, points, sizeof(double) * size_t(N) * D);
  std::memcpy(weights + N, w, sizeof(double) * N);
}

void BallTree::buildTree() { treebuild::buildTree(*this); }
void BallTree::buildBall(index low, index high, index root) { treebuild::buildBall(*this, low, high, root); }
void BallTree::select(index dim, index k, index low, index high) {
  treebuild::select(*this, dim, k, low, high);
}
void BallTree::changeWeights(const double* w) { treebuild::changeWeights(*this, w); }
void BallTree::movePoints(const double* delta) { treebuild::movePoints(*this, delta); }

BallTree::index BallTree::most_spread_coord(index low, index high) const {
  const double count = double(high - low + 1);
  index best = 0;
  double bestSpread = 0.0;
  for (index d = 0; d < D; ++d) {
    double sum = 0.0;
    for (index i = low; i <= high; ++i) sum += centers[size_t(i) * D + d];
    const double mean = sum / count;
    double spread = 0.0;
    for (index i = low; i <= high; ++i) {
      const double diff = centers[size_t(i) * D + d] - mean;
      spread += diff * diff;
    }
    // Spreads stay undivided because every dimension has the same count: values 1 and 3 give mean
    // 2 and spread 2. The strict test keeps the lowest dimension on a tie, and dimension 0 when
    // all points coincide.
    if (spread > bestSpread) {
      bestSpread = spread;
      best = d;
    }
  }
  return best;
}

// Carrying perm along keeps each slot tied to its input index. Links and ranges stay put, since a
// leaf's link is its own slot and its range is 0.
void BallTree::swap(index i, index j) {
  if (i == j) return;
  std::swap(weights[i], weights[j]);
  std::swap(perm[i], perm[j]);
  double* ci = centers + size_t(i) * D;
  double* cj = centers + size_t(j) * D;
  for (index d = 0; d < D; ++d) std::swap(ci[d], cj[d]);
}

namespace {
// (a + b) / 2 for finite a and b: halved after the sum where the sum is
// finite (the usual bits), halved before it where the sum overflows (boxes
// of coordinates beyond half the largest double).
double halfSum(double a, double b) {
  const double sum = a + b;
  return std::isfinite(sum) ? sum * 0.5 : a * 0.5 + b * 0.5;
}
}  // namespace

void BallTree::calcStats(index node) {
  const index L = leftch[node];
  const index R = rightch[node];
  const uint64_t slots = 2 * uint64_t(N);
  // The slot count is 64-bit because 2N can exceed an index. A link such as NO_CHILD leaves the
  // node's values untouched.
  if (L >= slots || R >= slots) return;
  const double* cL = centerOf(L);
  const double* rL = rangeOf(L);
  const double* cR = centerOf(R);
  const double* rR = rangeOf(R);
  double* c = centers + size_t(node) * D;
  double* r = ranges + size_t(node) * D;
  for (index d = 0; d < D; ++d) {
    const double lo = std::min(cL[d] - rL[d], cR[d] - rR[d]);
    const double hi = std::max(cL[d] + rL[d], cR[d] + rR[d]);
    // Children spanning 0 to 2 and 5 to 9 give lo 0 and hi 9, hence centre 4.5 and half-width 4.5.
    c[d] = halfSum(hi, lo);
    r[d] = halfSum(hi, -lo);
  }
  weights[node] = (L == R) ? weights[L] : weights[L] + weights[R];
}
