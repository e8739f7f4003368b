// The separation of two axis-aligned boxes along one dimension, shared by the
// point-to-box distances of the search, the kernel bounds of the dual-tree
// algorithms and the product bounds: box i has centre ci and half-width ri,
// box j centre cj and half-width rj, and `reach` is ri + rj (a point is a box
// of half-width 0). Neither is squared.
#pragma once

#include <cmath>

namespace boxdistance {

// The smallest distance between a point of one box and a point of the other:
// 0 where the extents overlap (and for a NaN).
inline double nearest(double ci, double cj, double reach) {
  const double gap = std::fabs(ci - cj) - reach;
  return gap > 0 ? gap : 0.0;
}

// The largest distance between a point of one box and a point of the other.
inline double farthest(double ci, double cj, double reach) { return std::fabs(ci - cj) + reach; }

}  // namespace boxdistance
