// The product of several Gaussian density trees, walked as tuples of nodes
// (one node per density): bounds on the integral of the product of their
// kernels, the accumulated product mass within a tolerance, and samples drawn
// from the normalised product as the running mass passes sorted thresholds.
//
// A ProductTree holds the working state of one call. The density views it is
// given point into their owners' arrays and must outlive it; the cursors point
// into blocks the caller owns. Nothing here reports errors: the caller checks
// that every density is Gaussian, has at least one point and has dimension
// trees[0].D, and that the cursors have room for Nsamp samples.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "treecore/trees/BallTreeDensity.h"

class ProductTree {
 public:
  using index = BallTree::index;

  // The product of `count` densities; bwUniform and Ndim are taken from them,
  // the coefficient tables and sample arrays are sized. Sampling is disabled
  // (total = -1) until the caller sets total and the cursors.
  ProductTree(const BallTreeDensity* densities, uint32_t count);

  // Fills SigValsMin / SigValsMax (and Vmin / Vmax) for the tuple in `ind`.
  void computeSigVals();
  // Upper (min) and lower (max) bound of the log of the pair factor of node na
  // of density a and node nb of density b; A and B are the pair's Ndim-entry
  // coefficient blocks (see score for which table goes where).
  double minDistProd(const BallTreeDensity& a, index na, const BallTreeDensity& b, index nb, const double* A,
                     const double* B) const;
  double maxDistProd(const BallTreeDensity& a, index na, const BallTreeDensity& b, index nb, const double* A,
                     const double* B) const;
  // The constant that turns an accumulated mass soFar into the integral of the
  // product of the densities (exact for two densities; 2*pi as stored).
  double normConstant() const;
  // The product of weightScale: the factor from a mass in relative weights
  // to the mass of the densities as given.
  double weightProduct() const;

  // One complete traversal from the roots (the multi-tree traversal with
  // this object as its rule): adds to soFar and soFarMin and, when total > 0,
  // draws samples. Deterministic: the same starting soFar and soFarMin give
  // the same sums to the last bit.
  void multiEval();
  // The rule of that walk, for the tuple in `ind`: the tuple's mass added
  // (and its samples drawn) when its bounds are close enough or every node is
  // a leaf, and traversal::SETTLED returned; otherwise the density whose node
  // to split.
  uint32_t score(const index* tuple);

  // Working state of the call.
  uint32_t Ndens;                // number of densities in the product
  uint32_t Ndim;                 // dimension, from trees[0]
  const BallTreeDensity* trees;  // the densities, in the caller's order
  int bwUniform;                 // 1 when no density has per-point bandwidths
  std::vector<index> ind;        // current node tuple, one node per density
  std::vector<index> leaf;       // the leaves a sample drew, one per density
  // Pair coefficient bounds, entry (k, l, d) at d + Ndim * (l + Ndens * k):
  // SigValsMin the largest value of the pair coefficient below the tuple,
  // SigValsMax the smallest.
  std::vector<double> SigValsMin, SigValsMax;
  std::vector<double> Vmin, Vmax;     // product variance from the smallest / largest bandwidths
  double maxErr = 0;                  // twice the caller's tolerance
  double soFar = 0;                   // accumulated mass estimate (relative weights, without normConstant)
  double soFarMin = 0;                // accumulated lower bound of the same mass
  double total = -1;                  // mass the thresholds are fractions of; <= 0 disables sampling
  uint32_t Nsamp = 0;                 // samples the cursors and outputs have room for
  uint32_t drawn = 0;                 // samples written so far
  const double* randunif1 = nullptr;  // ascending thresholds, then a sentinel
  const double* randunif2 = nullptr;  // Ndens uniforms per sample
  const double* randnorm = nullptr;   // Ndim standard normals per sample
  double* samples = nullptr;          // Ndim values per sample
  uint32_t* indices = nullptr;        // Ndens 1-based point indices per sample
  std::vector<double> M, C, sC;       // mean, variance, deviation of the product Gaussian

  // What each density's weights are taken relative to (set by multiEval): 1
  // when they sum to 1 (to rounding) or have no positive total, else their
  // total. soFar, soFarMin and
  // total are in these relative weights, so the acceptance test and the
  // sampled distribution do not depend on the weights' scale (and the sums
  // neither overflow nor underflow with it); weightProduct() turns a mass
  // into the densities' own.
  std::vector<double> weightScale;

 private:
  double distProd(const BallTreeDensity& a, index na, const BallTreeDensity& b, index nb, const double* A,
                  const double* B, bool farthest, bool withLog) const;
  // Bandwidth factor of the whole tuple, bounded from above (smallest
  // bandwidths) or below (largest); used for three or more densities with
  // per-point bandwidths, where the pairwise factors do not carry it.
  double tupleBandwidthBound(bool upperBound) const;
  // Which density's node to split, or Ndens when none can be split.
  uint32_t splitChoice(uint32_t a, uint32_t b) const;
  void drawSample();
};

// The variance of a product of Gaussians in one dimension, 1 / sum_k 1/v_k
// over the count variances v(k), summed in order of k. Infinite variances
// give an infinite one (1/0), not an error.
template <class Variance>
inline double productVariance(uint32_t count, const Variance& v) {
  double sum = 0;
  for (uint32_t k = 0; k < count; ++k) sum += 1.0 / v(k);
  return 1.0 / sum;
}

// A shared-bandwidth density's bandwidth in dimension d, as its first leaf
// holds it.
inline double sharedBandwidth(const BallTreeDensity& t, uint32_t d) {
  return t.bandwidth[size_t(t.lower[0]) * t.D + d];
}

// exp(x), skipping the C library's slow underflow path where the result is 0
// anyway (exp(x) rounds to 0 for x below about -745.13).
inline double expOrZero(double x) { return x < -746.0 ? 0.0 : std::exp(x); }

// Blocks of a sampling call: the sorted thresholds (Nsamp values, then a
// sentinel above 1), Ndens x Nsamp uniforms, Ndim x Nsamp normals, and the
// outputs (Ndim x Nsamp samples, Ndens x Nsamp indices).
struct ProductSampleBlocks {
  uint32_t Nsamp = 0;
  const double* thresholds = nullptr;
  const double* uniforms = nullptr;
  const double* normals = nullptr;
  double* samples = nullptr;
  uint32_t* indices = nullptr;
};

struct ProductSampleResult {
  double total = 0;    // the product mass the thresholds were compared against
  uint32_t drawn = 0;  // samples written (Nsamp unless the mass is not positive and finite)
};

// Samples a product by two identical walks of its working state: the first,
// with sampling disabled, finds the mass; the second draws the samples whose
// thresholds the running mass passes as a fraction of it. A mass that is not
// positive and finite gives no meaningful thresholds: nothing is drawn.
// walk() runs one walk from a running mass of 0 (clearing whatever else the
// walk accumulates).
template <class Product, class Walk>
ProductSampleResult sampleByMass(Product& product, const Walk& walk) {
  product.total = -1;
  product.soFar = 0;
  walk();
  ProductSampleResult result;
  result.total = product.soFar;
  if (!(result.total > 0 && std::isfinite(result.total))) return result;
  product.total = result.total;
  product.soFar = 0;
  walk();
  result.drawn = product.drawn;
  return result;
}

// Estimate of the integral of (p1 - p2)^2 from three error-bounded product
// integrals (cross term and the two self terms).
double squaredDifferenceIntegral(const BallTreeDensity& p1, const BallTreeDensity& p2, double tolerance);

// Samples from the normalised product of `count` densities by two identical
// traversals at the given tolerance: the first finds the mass, the second
// draws. Samples of one accepted tuple are written in consecutive columns.
ProductSampleResult productSampleEpsilon(const BallTreeDensity* densities, uint32_t count, double tolerance,
                                         const ProductSampleBlocks& blocks);
