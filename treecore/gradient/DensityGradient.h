// One log-likelihood gradient computation: the gradient of
// L = sum_i u_i log p(y_i), the locations y_i with weights u_i, with respect to
// the density's point positions, bandwidths (Gaussian variances) or weights,
// and the location-side sums of the same terms.
//
// BallTreeDensity::llGrad creates a GradientEvaluation for its call. A first
// pass, the dual-tree evaluation, bounds p at every location node (pMin,
// pMax); a second pass, a GradientRule on the shared traversal, visits the
// same node pairs and bounds, per dimension, the kernel's derivative over p
// (dKdX_p writes min and max), settles pairs whose bounds are tight in
// absolute terms from their midpoint and sums the pairs the traversal gives
// it point by point, through the vector unit's pair terms over the first
// pass's leaf layout (GradientLeaves).
#pragma once

#include <cstdint>
#include <vector>

#include "treecore/evaluation/DensityEvaluation.h"
#include "treecore/traversal/DualTreeTraversal.h"

// The gradient of L = sum_i u_i log p(y_i) by the bounds method, as
// BallTreeDensity::llGrad describes it (GradientEvaluation::llGrad on a
// GradientEvaluation made for the call).
void llGrad(const BallTreeDensity& density, const BallTree& locations, double* gradD, double* gradA,
            double tolEval, double tolGrad, BallTreeDensity::Gradient kind, bool leaveOneOut,
            unsigned threads = 1);

// What the second pass's direct sums read, made once per call after the
// first: the first pass's leaf layout (dimension-major coordinates in leaf
// order, the weights with each point's bandwidth factor folded in, the
// scales), and per leaf the factors the pair terms of
// kernels/VectorMath.h (gradientPairTerms) are weighted and scaled by.
struct GradientLeaves {
  const LeafLayout* layout = nullptr;
  // Location leaf N + i at i: u_i (1/P- + 1/P+), the weights of the
  // density side's sums.
  std::vector<double> pairWeights;
  // Location leaf N + i at i: what the location side's sums are scaled by,
  // 1/2 u_i (1/P- + 1/P+) (Weight: without u_i).
  std::vector<double> locationScale;
  // Density leaf N + j at j: what the density side's sums are scaled by,
  // 1/2 w_j over the point's bandwidth factor (Weight: 1/2 the factor alone).
  std::vector<double> pointScale;
};

// The second pass for one kernel type, as a rule of the traversal. It reads
// the finished bounds of the first pass and adds to the outputs it is given:
// with only the density side it writes below the density node of each pair,
// with only the location side below the location node, so that the traversal
// may fork; with both it runs on one thread.
template <class Kernel>
class GradientRule {
 public:
  using index = BallTree::index;
  using Gradient = BallTreeDensity::Gradient;

  // pMin and pMax: the bounds of the first pass over the location nodes, read
  // only. gradD and gradA: the sums of the density and the location side, or
  // null to skip one: D entries per point (one for Weight) in leaf order, the
  // point of leaf slot N + j at entry j, only added to. tol2: the squared
  // gradient tolerance. leaveOneOut as for the evaluation. leaves: what the
  // vectorised direct sums read (see GradientEvaluation::llGrad), or null
  // to sum each point pair from dKdX_p.
  GradientRule(const BallTreeDensity& density, const BallTree& locations, const double* pMin,
               const double* pMax, double* gradD, double* gradA, Gradient kind, double tol2, bool leaveOneOut,
               const GradientLeaves* leaves = nullptr);

  // Settles the pair from the midpoint of its bounds when their half-widths
  // have squared norm at most tol2 (Weight: the squared full width of its one
  // entry); a NaN fails.
  traversal::Visit score(index d, index a);
  // The terms of every point pair (a point's own kernel left out when leaving
  // one out): the midpoint terms of dKdX_p for two leaves, m_k = K (1/P- +
  // 1/P+) t_k with the pair's kernel value K and t_k the kernel's derivative
  // over the kernel (Position: along the location; Bandwidth: minus along the
  // variance; Weight: -1), -1/2 w_j u_i m_k to the point and +1/2 w_j u_i m_k
  // to the location (Weight: -1/2 u_i m and +1/2 w_j m); each side's sums of
  // the pair through the vector unit, then added to its entries.
  void baseCase(index d, index a);
  void afterChildren(index, index) {}
  traversal::Writes writes() const;

  // Bounds, per dimension k of the density, on the pair's kernel derivative
  // (Position: with respect to the location coordinate k; Bandwidth: minus
  // the derivative with respect to the variance k) over the density at
  // location node a (Weight: minus the kernel over the density, entry 0
  // only), written to min[k] and max[k]. `exact` (two leaves) takes both
  // Gaussian or Laplacian kernel values from one bound. A kind outside the
  // three gives 0 for both.
  void dKdX_p(index d, index a, bool exact);

  std::vector<double> min, max;  // per-dimension bounds of the current pair (at least one entry)

 private:
  // The midpoint terms of a settled pair, m_k = max_k + min_k: -1/2 w_j U_a
  // m_k to each point j below d and +1/2 W_d u_i m_k to each point i below a
  // (Weight: without w_j and u_i).
  void settlePair(index d, index a);
  // A node paired with itself when leaving one out: each point meets the
  // node's other points only, of weight W - w_i.
  void settleSelfPair(index a);
  // The direct sums of baseCase through the vector unit's pair terms.
  void vectorPairSums(index d, index a);
  // The entries of density leaf j and of location leaf i.
  double* densityEntries(index j) const { return gradD + size_t(j - density.N) * entries; }
  double* locationEntries(index i) const { return gradA + size_t(i - locations.N) * entries; }

  const BallTreeDensity& density;
  const BallTree& locations;
  const double* pMin;
  const double* pMax;
  double* gradD;  // density-side sums in leaf order, or null
  double* gradA;  // location-side sums in leaf order, or null
  Gradient kind;
  double tol2;
  bool self;
  index entries;  // per point: D, or 1 for Weight
  const GradientLeaves* leaves;
  // The current base case's sums of each side, entries rows each (a task's own).
  std::vector<double> locationTerms, pointTerms;
};

class GradientEvaluation {
 public:
  using index = BallTree::index;
  using Gradient = BallTreeDensity::Gradient;

  // gradD (density side) and gradA (location side) are the caller's outputs,
  // or null to skip a side (or one array for both); the object adds the
  // sums of the terms to them (to outputs that start at 0, exactly the sums
  // of the terms in the order of the traversal). Layout: D entries per point (Position, Bandwidth) or one
  // (Weight), in the input order of the points. With leaveOneOut the locations must be the density's own
  // points (see DensityEvaluation). Both trees must have the same dimension and at least one point.
  GradientEvaluation(const BallTreeDensity& density, const BallTree& locations, double* gradD, double* gradA,
                     bool leaveOneOut);

  // The whole computation: the evaluation pass with tolerance 2 * tolEval, a
  // refresh that gives every location node the range of its points' bounds,
  // then the gradient pass from the two roots with tolGrad^2, on up to
  // `threads` threads with the same bits as on one. A kind outside the three
  // or a kernel type other than the three adds nothing.
  void llGrad(double tolEval, double tolGrad, Gradient kind, unsigned threads = 1);

  const BallTreeDensity& density;
  const BallTree& locations;
  double* const gradD;             // density-side output, or null
  double* const gradA;             // location-side output, or null
  std::vector<double> pMin, pMax;  // 2N of the locations: bounds of the unnormalised density
  DensityEvaluation evaluation;    // the first pass, over pMin and pMax
  // What the gradient pass's traversals did.
  traversal::Stats stats;
  // false: the direct sums take each point pair's terms from dKdX_p, one
  // pair at a time, instead of the vector unit's pair terms (the same
  // values up to rounding; the tests compare the two).
  bool vectorSums = true;

 private:
  const bool self;
};
