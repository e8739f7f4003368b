// The log-likelihood gradient of BallTreeDensity::llGrad (the same outputs,
// kinds and leave-one-out form) with a hard error bound: every entry within
// tolGrad x (the sum of the absolute values of the terms that make up that
// entry) of the exact gradient, for non-negative weights.
//
// The density at each location comes from the series evaluation within a
// relative tolerance of about tolGrad / 2. The Gaussian position and
// bandwidth gradients with a shared bandwidth sum their derivative terms
// through the pruned gradient sums (GradientSums.h): node pairs whose terms
// are provably too small next to a lower bound of each entry's absolute-term
// sum are dropped, the rest summed from expansions of the kernel's
// derivatives or directly. The other kernels and per-point bandwidths sum the
// derivative terms over every point pair.
#pragma once

#include "treecore/trees/BallTreeDensity.h"

namespace series {

// The relative tolerance of the density the gradient divides by, for a given
// tolGrad.
double densityTolerance(double tolGrad);

// kind Position (every kernel) or Bandwidth (Gaussian kernel); gradD (D x N)
// and gradA (D x M) are added to, either may be null. Both trees must have
// the same dimension and at least one point. The same bits on any number of
// threads. With leaveOneOut the locations are the density's own points (this
// view, a copy of it or a tree of the same slots) and each point's own kernel
// is left out.
void gradient(const BallTreeDensity& density, const BallTree& locations, double* gradD, double* gradA,
              double tolGrad, BallTreeDensity::Gradient kind, unsigned threads, bool leaveOneOut);

}  // namespace series
