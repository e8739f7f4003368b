// One dual-tree evaluation of a density at the points of a location tree: the
// working state of the call (the bound arrays pMin and pMax over the location
// tree's nodes) and the operations of the recursion on it.
//
// BallTreeDensity::evaluate creates one of these for its call. Other
// computations that need the density's bounds at the locations (the
// log-likelihood gradient) create their own over arrays they prepare and run
// the same recursion.
#pragma once

#include <cstddef>

#include "treecore/parallel/Parallel.h"
#include "treecore/trees/BallTreeDensity.h"

class DensityEvaluation {
 public:
  using index = BallTree::index;

  // pMin and pMax hold 2N doubles each (N of the location tree), zeroed by the
  // caller; the object reads and writes them, and holds the two trees, for its
  // lifetime. Leave-one-out is chosen when `locations` is the density object
  // itself. Both trees must have the same dimension and at least one point.
  DensityEvaluation(const BallTreeDensity& density, const BallTree& locations, double* pMin, double* pMax);

  // Adds to the bounds at the points below location node a the weighted kernel
  // sum over the points below density node d: settles the pair from its kernel
  // bounds when they are tight enough relative to what is known at a (tol is
  // twice the relative error wanted), sums pairs of at most 100 point pairs
  // directly, and splits the others: each density child in turn, nearer
  // location child first.
  void evaluate(index d, index a, double tol);
  // Exact sum over every point pair of d and a (own kernel left out when
  // leaving one out); sets a's bounds to the range over its points.
  void evalDirect(index d, index a);
  // Refreshes the bounds of the internal nodes below a (and a) from their
  // children.
  void recurseMinMax(index a);

  // The kernel's normalising constant as the results divide it out: with a
  // shared bandwidth it includes the bandwidth factor, with per-point
  // bandwidths only the constant part (the kernel bounds carry the rest).
  double normalisation() const;
  // Writes the midpoint of each location point's bounds, normalised (and
  // divided by 1 - its weight when leaving one out), to out at the point's
  // input position.
  void writeValues(double* out) const;

  bool leaveOneOut() const { return self; }

  // Lets the recursion fork onto the threads of `budget`, which must outlive
  // it (without a budget everything runs on the calling thread). Where a
  // split pair is large and a thread of the budget is idle, the two location
  // children run as two tasks, each meeting the density children in order,
  // and the parent's refresh follows both. Everything a task reads or writes
  // in pMin and pMax lies below its own location child, and within it the
  // calls come in the sequential order, so the results are the same bits
  // whichever splits fork and on however many threads. The workers call
  // nothing but this recursion (no allocation, no host).
  void useThreads(parallel::ForkBudget& threads) { budget = &threads; }

  // With an absolute tolerance: a pair whose kernel bounds differ by at most
  // this much is settled as well (0: never, the relative test alone).
  double absSpread = 0.0;

  const BallTreeDensity& density;
  const BallTree& locations;
  double* const pMin;  // 2N: lower bound of the weighted kernel sum per location node
  double* const pMax;  // 2N: upper bound
  // How many node pairs the recursion visited and how many it summed directly.
  size_t visits = 0;
  size_t directSums = 0;
  // How many splits ran their location children as two tasks.
  size_t parallelSplits = 0;

 private:
  // Upper (Kmax) and lower (Kmin) kernel bounds of the pair, by kernel type.
  void kernelBounds(index d, index a, double& Kmax, double& Kmin) const;
  // Whether the split of (d, a) is large enough to fork.
  bool worthForking(index d, index a) const;
  // The split of (d, a) as two tasks, one per location child, when a thread
  // is idle; false (and nothing done) otherwise.
  bool forkChildren(index d, index a, double tol);

  const bool self;
  parallel::ForkBudget* budget = nullptr;
};
