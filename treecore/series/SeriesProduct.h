// Product integrals of two Gaussian densities with shared bandwidths by the
// series evaluation: the integral of p1 p2 is sum_i u_i q(y_i), where y_i and
// u_i are p2's points and weights and q is p1 with every variance raised by
// p2's (the kernel of the two variances summed). Each value of q is within
// the relative tolerance, so for non-negative weights the integral is too.
#pragma once

#include "treecore/trees/BallTreeDensity.h"

namespace series {

// The integral of p1 p2 within relative tol (non-negative weights). Both must
// be Gaussian with shared bandwidths, of one dimension, with at least one
// point each.
double productIntegral(const BallTreeDensity& p1, const BallTreeDensity& p2, double tol, unsigned threads);

// int p1^2 + int p2^2 - 2 int p1 p2, each of the three within relative tol.
double squaredDifferenceIntegral(const BallTreeDensity& p1, const BallTreeDensity& p2, double tol,
                                 unsigned threads);

}  // namespace series
