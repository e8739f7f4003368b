// Box distances and the choice of the nearer child in the dual-tree walks
// (the k-nearest-neighbour search on them is treecore/search/).
#include <cmath>

#include "treecore/kernels/BoxDistance.h"
#include "treecore/trees/BallTree.h"

// The point counts as a box of half-width 0, so the reach is the node's half-width alone. Centre
// 0, half-width 1 and x = 3 give a gap of 2 and add 4.
double BallTree::minDist(index node, const double* x, double scale) const {
  const double* c = centerOf(node);
  const double* r = rangeOf(node);
  double sum = 0.0;
  for (index d = 0; d < D; ++d) {
    const double gap = boxdistance::nearest(c[d], x[d], r[d]) * scale;
    sum += gap * gap;
  }
  return sum;
}

// The farthest points of all dimensions meet in one corner, so the sum is attained. Centre 0,
// half-width 1 and x = 3 add 16.
double BallTree::maxDist(index node, const double* x, double scale) const {
  const double* c = centerOf(node);
  const double* r = rangeOf(node);
  double sum = 0.0;
  for (index d = 0; d < D; ++d) {
    const double far = boxdistance::farthest(c[d], x[d], r[d]) * scale;
    sum += far * far;
  }
  return sum;
}

BallTree::index BallTree::closer(index i, index j, const BallTree& other, index k) const {
  if (j == NO_CHILD || k == NO_CHILD) return i;
  const double* ck = other.centers + size_t(k) * other.D;
  const double* ci = centerOf(i);
  const double* cj = centerOf(j);
  double toI = 0.0, toJ = 0.0;
  for (index d = 0; d < D; ++d) {
    const double a = ck[d] - ci[d];
    const double b = ck[d] - cj[d];
    toI += a * a;
    toJ += b * b;
  }
  // Squared distances order the same as distances, so no root is needed.
  return (toJ > toI) ? i : j;
}
