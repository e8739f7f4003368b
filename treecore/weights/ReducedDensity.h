// Thinning a Gaussian density with one shared bandwidth v to m of its
// kernels, weighted to be closest to it in integrated squared difference.
//
// The m kernels kept: the density's tree is cut into m subtrees, starting
// from the root and splitting, again and again, the subtree of largest total
// weight (the lowest node index among equal weights; a single point is never
// split); each subtree keeps its point nearest its weighted mean, distances
// measured in bandwidths (sum_d (x_d - m_d)^2 / v_d; the lowest input index
// among equal distances, a point of positive weight where the subtree has
// one). The kernels kept are then weighted by the quadratic programme of the
// reduced-set weights over the simplex, times the density's total weight W:
//   Q_kl = N(c_k; c_l, 2v), the integral of the product of kernels k and l;
//   b_k = N(c_k; x_j, 2v) summed over the density's points with weights
//         w_j / W, the integral of kernel k with the density over W;
// both multiplied by SCALE / max_k b_k, so that the solver's stop (a change
// of its objective below 1e-5) is a change of about 1e-5 / SCALE of the
// largest kernel integral.
#pragma once

#include <cstdint>
#include <vector>

#include "treecore/trees/BallTreeDensity.h"
#include "treecore/weights/WeightSolvers.h"

namespace reduction {

using index = BallTree::index;

// The scale of the programme handed to the solver.
constexpr double SCALE = 1e6;

struct Reduction {
  std::vector<index> kept;      // the input indices (0-based) of the kernels kept, ascending
  std::vector<index> group;     // per input point, the position in kept of its subtree's kernel
  std::vector<double> points;   // D x m: the kept points, in the order of kept
  std::vector<double> weights;  // m: their weights, summing to the density's total weight
  std::vector<double> Q, b;     // the programme as handed to the solver (m x m and m, scaled)
  // The integral of (density - reduced)^2 (the kernels' normalisation as
  // the evaluation's), the density's own integral of its square within a
  // relative 1e-10, the other two terms exact.
  double squaredDifference = 0.0;
  weights::SolverStatus status = weights::SolverStatus::Converged;
};

// The reduction of a Gaussian density with one shared bandwidth, its weights
// non-negative with a positive sum, to m kernels, 1 <= m <= N. Up to
// `threads` threads share the sums; the result is the same bits on any
// number.
Reduction reduce(const BallTreeDensity& density, index m, unsigned threads);

}  // namespace reduction
