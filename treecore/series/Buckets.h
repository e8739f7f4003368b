// The bucket sizes of the series method's list walks (the evaluation's main
// pass and the gradient sums' second walk), and when the single-precision
// direct sums serve them.
#pragma once

#include "treecore/trees/BallTree.h"

namespace series {

// In this many dimensions and more the points are sparse at the kernel's
// scale.
constexpr unsigned SPARSE_DIM = 4;
// The smallest tolerance the single-precision direct sums serve (their share
// of it pays for their rounding).
constexpr double FLOAT_MIN_TOL = 2e-5;
// A density node of more points than this that does not fit single precision
// against a location bucket is split rather than summed in double.
constexpr BallTree::index FLOAT_SPLIT = 128;

struct Buckets {
  // A location node of at most `location` points is not split, unless its
  // box reaches further than `locationSize` kernel widths from its centre in
  // some dimension (where the points are sparse, small location nodes keep
  // the bounds tight); a density node of at most `density` points meets such
  // a location node in a direct sum.
  BallTree::index location = 64;
  double locationSize = 1.0;
  BallTree::index density = 128;

  // With the single-precision direct sums, a fraction of the cost per pair,
  // larger buckets save more in bounds and bookkeeping than their extra
  // pairs cost; in SPARSE_DIM dimensions and more, buckets of at most two
  // kernel widths would hold a point or two, leaving the vector lanes of the
  // direct sums idle.
  static Buckets withFloats(unsigned D) { return {128, D >= SPARSE_DIM ? 8.0 : 2.0, 512}; }

  // Whether a location node of `points` points, reaching `size` kernel
  // widths, is a bucket.
  bool holds(BallTree::index points, double size) const {
    return points == 1 || (points <= location && size <= locationSize);
  }
};

}  // namespace series
