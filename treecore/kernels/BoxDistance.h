// The separation of two axis-aligned boxes along one dimension, shared by the
// point-to-box distances of the search, the kernel bounds of the dual-tree
// algorithms and the product bounds: box i has centre ci and half-width ri,
// box j centre cj and half-width rj, and `reach` is ri + rj (a point is a box
// of half-width 0). Neither is squared.
#pragma once

#include <cmath>

namespace boxdistance {

// The smallest distance between a point of one box and a point of the other:
// 0 where the extents overlap (and for a NaN). A box's centre and half-width
// are rounded, so a point on its edge can be computed a few units in the
// last place outside it: a gap within that rounding (2^-50 of the sizes
// involved) counts as none, so that a kernel narrower than the spacing of
// doubles at the coordinates still sees the points a box holds.
inline double nearest(double ci, double cj, double reach) {
  const double gap = std::fabs(ci - cj) - reach;
  const double rounding = 0x1p-49 * (0.5 * std::fabs(ci) + 0.5 * std::fabs(cj) + 0.5 * reach);
  return gap > rounding ? gap : 0.0;
}

// The largest distance between a point of one box and a point of the other.
inline double farthest(double ci, double cj, double reach) { return std::fabs(ci - cj) + reach; }

}  // namespace boxdistance
