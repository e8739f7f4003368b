// One log-likelihood gradient computation: the gradient of
// L = sum_i u_i log p(y_i), the locations y_i with weights u_i, with respect to
// the density's point positions, bandwidths (Gaussian variances) or weights,
// and the location-side sums of the same terms.
//
// BallTreeDensity::llGrad creates one of these for its call. A first pass, the
// dual-tree evaluation, bounds p at every location node (pMin, pMax); a second
// dual-tree recursion over the same node pairs bounds, per dimension, the
// kernel's derivative over p (dKdX_p writes min and max), settles pairs whose
// bounds are tight in absolute terms from their midpoint, sums small pairs
// point by point and splits the others as the evaluation does.
#pragma once

#include <vector>

#include "treecore/evaluation/DensityEvaluation.h"

class GradientEvaluation {
 public:
  using index = BallTree::index;
  using Gradient = BallTreeDensity::Gradient;

  // gradD (density side) and gradA (location side) are the caller's outputs,
  // or null to skip a side; the object only adds to them. Layout: D entries
  // per point (Position, Bandwidth) or one (Weight), in the input order of the
  // points. Leave-one-out is chosen when `locations` is the density object
  // itself. Both trees must have the same dimension and at least one point.
  GradientEvaluation(const BallTreeDensity& density, const BallTree& locations, double* gradD, double* gradA);

  // The whole computation: the evaluation pass with tolerance 2 * tolEval,
  // a refresh that gives every location node the range of its points'
  // bounds, then the gradient recursion from the two roots with tolGrad^2.
  void llGrad(double tolEval, double tolGrad, Gradient kind);

  // Position and Bandwidth: adds the terms of node pair (d, a) to the
  // outputs: from the midpoint of the bounds when their half-widths have
  // squared norm at most tol2, point by point (llGradDirect) for pairs of at
  // most 100 point pairs, otherwise by splitting as the evaluation does (each
  // density child in turn, nearer location child first). Leaving one out, a
  // point's own kernel is left out.
  void llGradRecurse(index d, index a, double tol2, Gradient kind);
  void llGradDirect(index d, index a, Gradient kind);
  // Weight: the same with one entry per point and the full width of the
  // bounds against tol2.
  void llGradWRecurse(index d, index a, double tol2);
  void llGradWDirect(index d, index a);

  // Bounds, per dimension k of the density, on the pair's kernel derivative
  // (Position: with respect to the location coordinate k; Bandwidth: minus
  // the derivative with respect to the variance k) over the density at
  // location node a (Weight: minus the kernel over the density, entry 0
  // only), written to min[k] and max[k]. `exact` (two
  // leaves) takes both Gaussian or Laplacian kernel values from one bound.
  // A kind outside the three gives 0 for both.
  void dKdX_p(index d, index a, bool exact, Gradient kind);

  const BallTreeDensity& density;
  const BallTree& locations;
  double* const gradD;             // density-side output, or null
  double* const gradA;             // location-side output, or null
  std::vector<double> pMin, pMax;  // 2N of the locations: bounds of the unnormalised density
  std::vector<double> min, max;    // per-dimension bounds of the current pair (at least one entry)
  DensityEvaluation evaluation;    // the first pass, over pMin and pMax

 private:
  // The midpoint terms of a settled pair, m_k = max_k + min_k over `entries`
  // entries per point: -1/2 w_j U_a m_k to each point j below d and
  // +1/2 W_d u_i m_k to each point i below a (Weight: without w_j and u_i).
  void settlePair(index d, index a, index entries, bool weightKind);
  // A node paired with itself when leaving one out: each point meets the
  // node's other points only, of weight W - w_i.
  void settleSelfPair(index a, index entries, bool weightKind);
  // The recursion and the direct sum of both forms.
  void recursePair(index d, index a, double tol2, Gradient kind);
  void directSum(index d, index a, Gradient kind);
  // The direct sum of the Gaussian and Laplacian kernels, from the bounds of
  // two leaves in closed form.
  void leafPairSums(index d, index a, Gradient kind);

  const bool self;
};
