// BallTreeDensity: a kernel density estimate stored as a ball tree, as a view
// over plain arrays (see BallTree.h for the lifetime rules of a view).
//
// Every point is the mean of a product kernel with one bandwidth per dimension,
// shared by all points or the point's own. Every internal node carries the mean
// and bandwidth of the single kernel of the same type whose mean and variance
// match the weighted mixture below it, and, with per-point bandwidths, the
// per-dimension largest and smallest bandwidth below it.
#pragma once

#include <cmath>

#include "treecore/kernels/Kernels.h"
#include "treecore/trees/BallTree.h"

class BallTreeDensity : public BallTree {
 public:
  // The stored kernel types, the numbers of the kernel types of
  // treecore/kernels/ (which say what a bandwidth entry holds for each).
  enum KernelType : uint32_t {
    Gaussian = kernels::Gaussian::type,
    Epanetchnikov = kernels::Epanechnikov::type,
    Laplacian = kernels::Laplacian::type
  };
  enum Gradient { Position = 0, Bandwidth = 1, Weight = 2 };

  // Field names that follow the ball tree's in the host structure form.
  static constexpr int nDensityFields = 3;
  static const char* const DENSITY_FIELD_NAMES[nDensityFields];

  BallTreeDensity() = default;

  // The ball tree's operations extended to the kernel summaries: a node's
  // moment-matched mean and bandwidth (and bandwidth bounds), and the means
  // and bandwidths travelling with their leaves. The construction and upkeep
  // below use these; through a BallTree the ball-tree ones apply.
  void calcStats(index node);
  void swap(index i, index j);
  void buildTree();
  void changeWeights(const double* w);
  void movePoints(const double* delta);

  // Sets bandwidthMax and bandwidthMin from variableBandwidth: with per-point
  // bandwidths, columns 2N and 4N of `bandwidth` (D x 6N); otherwise both point
  // at column N, the shared bandwidth, read without a node offset.
  void setBandwidthBounds();

  // Copies the leaf half: points to the leaf columns of means (centers must be
  // filled first, see BallTree::fillLeaves), and the bandwidths, either one
  // column (bwColumns == 1) for every leaf, or D x N in input order to the leaf
  // columns of all three blocks.
  void fillBandwidths(const double* bandwidths, index bwColumns);

  // Replaces the leaf bandwidths and recomputes the node summaries. n == 1: one
  // shared column (refused on a per-point tree); otherwise D x n values in leaf
  // order for a per-point tree (n must be N). Returns 1 when applied, 0 when
  // refused; a refusal changes nothing.
  int updateBW(const double* bw, index n);

  // Evaluates the density at every point of `locations` (which must have this
  // density's dimension and at least one point, as must the density): out
  // (locations.N doubles) receives the values in the locations' input order,
  // each within relative error maxErr of the exact sum when the weights are
  // non-negative (of any sum); maxErr <= 0 gives the exact sum. With
  // leaveOneOut, `locations` must be this density's own points (this view, a
  // copy of it, or a tree of the same slots): each point's own kernel is left
  // out and its value divided by 1 - its weight. Without it every kernel
  // counts, whatever tree `locations` is. A kernel type other than the three
  // gives 0 everywhere. Up to `threads` threads share a large evaluation; the
  // values are the same bits for any count. absTol > 0 also settles node
  // pairs whose error, shared out by weight, keeps every value within absTol
  // of its bounds' midpoint sum.
  void evaluate(const BallTree& locations, double* out, double maxErr, bool leaveOneOut, unsigned threads = 1,
                double absTol = 0.0) const;

  // Adds the gradient of L = sum_i u_i log p(y_i) over the points y_i (weights
  // u_i) of `locations` to gradD, with respect to this density's positions
  // (kind Position, D x N), Gaussian variances (Bandwidth, D x N) or weights
  // (Weight, 1 x N), in input order; gradA (D x M, or 1 x M for Weight)
  // receives the location-side sums: for Position the gradient with respect
  // to the locations. Either may be null. p is bounded within relative error
  // tolEval; the derivative terms of a node pair are taken from the midpoint
  // of bounds whose half-width has norm at most tolGrad (0: exact sums). With
  // leaveOneOut, `locations` must be this density's own points (as for
  // evaluate) and each point's own kernel is left out. Up to `threads` threads
  // share a large computation, with the same bits for any count. A kind or a
  // kernel type other than the three adds nothing.
  void llGrad(const BallTree& locations, double* gradD, double* gradA, double tolEval, double tolGrad,
              Gradient kind, bool leaveOneOut, unsigned threads = 1) const;

  // The children's weights normalised by their sum, as calcStats takes them
  // for a node's moments: by the sum plus 2^-52, which keeps two zero weights
  // from dividing 0 by 0, except where the sum is positive and below 2^-40
  // (weights of 1e-13 and less, which 2^-52 would pull towards 0): there by
  // the sum alone.
  // A sum that overflows (weights near the largest double, or a one-point
  // tree's root, whose two children are its leaf) is taken in halves.
  static void childShares(double weightL, double weightR, double& wL, double& wR) {
    const double sum = weightL + weightR;
    if (std::isinf(sum) && std::isfinite(weightL) && std::isfinite(weightR)) {
      const double half = 0.5 * weightL + 0.5 * weightR;
      wL = 0.5 * weightL / half;
      wR = 0.5 * weightR / half;
      return;
    }
    const double s = (sum > 0 && sum < 0x1p-40) ? sum : sum + 2.220446049250313e-16;
    wL = weightL / s;
    wR = weightR / s;
  }

  // Column of node i in bandwidthMax / bandwidthMin.
  const double* bandwidthMaxOf(index i) const {
    return bandwidthMax + size_t(i) * unsigned(variableBandwidth) * D;
  }
  const double* bandwidthMinOf(index i) const {
    return bandwidthMin + size_t(i) * unsigned(variableBandwidth) * D;
  }

  uint32_t type = Gaussian;        // the KernelType value (other values may be stored)
  int variableBandwidth = 0;       // 1 when every point has its own bandwidth
  double* means = nullptr;         // D x 2N: kernel mean, or the matched mean of a node
  double* bandwidth = nullptr;     // D x 2N (shared) or D x 6N (per point)
  double* bandwidthMax = nullptr;  // into bandwidth, see setBandwidthBounds
  double* bandwidthMin = nullptr;  // into bandwidth, see setBandwidthBounds
};
