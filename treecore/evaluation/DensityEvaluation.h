// One dual-tree evaluation of a density at the points of a location tree: the
// working state of the call (the bound arrays pMin and pMax over the location
// tree's nodes) and the evaluation rule run on the shared traversal.
//
// BallTreeDensity::evaluate creates one of these for its call. Other
// computations that need the density's bounds at the locations (the
// log-likelihood gradient) create their own over arrays they prepare and run
// the same evaluation.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "treecore/parallel/Parallel.h"
#include "treecore/traversal/DualTreeTraversal.h"
#include "treecore/trees/BallTreeDensity.h"

// Refreshes the bounds of the internal nodes below location node a (and of a)
// from their children: each takes the smallest lower and the largest upper
// bound of its two children.
void recurseMinMax(const BallTree& locations, double* pMin, double* pMax, BallTree::index a);

// The bounds method's evaluation, as BallTreeDensity::evaluate describes it:
// pMin and pMax made and zeroed for the call, the traversal from the two
// roots with tolerance 2 maxErr, the midpoints written to out.
void evaluateBounds(const BallTreeDensity& density, const BallTree& locations, double* out, double maxErr,
                    bool leaveOneOut, unsigned threads = 1, double absTol = 0.0);

// The leaves of a density and of a location tree as the vector unit's block
// sums read them (kernels/VectorMath.h), made once per evaluation: every
// coordinate a row in leaf order, the weights with each point's bandwidth
// factor folded in when bandwidths are per point, and the sums' scales.
struct LeafLayout {
  std::size_t D = 0, nPoints = 0, nLocations = 0;
  std::vector<double> points;   // D x nPoints: coordinate k of density leaf N + j at k * nPoints + j
  std::vector<double> weights;  // density leaf N + j at j: its weight (over its kernel's widths, per point)
  std::vector<double> scale;    // the sums' scale: D shared, or D x nPoints per point
  std::size_t scaleStride = 0;  // 0 for a shared bandwidth, nPoints per point
  std::vector<double> ownLocations;      // D x nLocations, unless the locations are the density's points
  const double* locations = nullptr;     // D x nLocations: ownLocations or points
  std::vector<BallTree::index> parents;  // 2 nLocations: each location node's parent (none for the root)

  // The layout of the two trees' leaves (empty for a kernel type other than
  // the three).
  LeafLayout(const BallTreeDensity& density, const BallTree& locations);
  LeafLayout(const LeafLayout&) = delete;
  LeafLayout& operator=(const LeafLayout&) = delete;
};

class DensityEvaluation {
 public:
  using index = BallTree::index;

  // pMin and pMax hold 2N doubles each (N of the location tree), zeroed by the
  // caller; the object reads and writes them, and holds the two trees, for its
  // lifetime. Both trees must have the same dimension and at least one point.
  // With leaveOneOut the locations must be the density's own points (the
  // density itself, a copy of its view or a tree of the same slots): each
  // point's own kernel is left out of its sum and its value is divided by
  // 1 - its weight.
  DensityEvaluation(const BallTreeDensity& density, const BallTree& locations, double* pMin, double* pMax,
                    bool leaveOneOut);

  // Adds to the bounds at the points below location node a the weighted kernel
  // sum over the points below density node d, on the traversal: a pair is
  // settled from its kernel bounds when they are tight enough relative to
  // what is known at a (tol is twice the relative error wanted); pairs the
  // traversal sums directly get the exact sum over their point pairs, and
  // after a split the location node takes the range of its children's bounds.
  // A kernel type other than the three adds nothing.
  void evaluate(index d, index a, double tol);
  // Refreshes the bounds of the internal nodes below a (and a).
  void recurseMinMax(index a) { ::recurseMinMax(locations, pMin, pMax, a); }

  // The kernel's normalising constant as the results divide it out: with a
  // shared bandwidth it includes the bandwidth factor, with per-point
  // bandwidths only the constant part (the kernel bounds carry the rest); 1
  // for a kernel type other than the three.
  double normalisation() const;
  // Writes the midpoint of each location point's bounds, normalised (and
  // divided by 1 - its weight when leaving one out), to out at the point's
  // input position.
  void writeValues(double* out) const;

  bool leaveOneOut() const { return self; }
  // The leaf layout the direct sums read, made by the first evaluate() (null before it, and for a
  // kernel type other than the three).
  const LeafLayout* leafLayout() const { return leaves.get(); }

  // Lets the evaluation fork onto the threads of `budget`, made for `threads`
  // threads, which must outlive it (without it everything runs on the
  // calling thread). The evaluation writes only below the location node of
  // each pair, so the traversal runs the two location children of a large
  // split as two tasks; the results are the same bits on any number of
  // threads.
  void useThreads(parallel::ForkBudget& budget, unsigned threads) {
    forks = &budget;
    threadCount = threads;
  }

  // With an absolute tolerance: a pair whose kernel bounds differ by at most
  // this much is settled as well (0: never, the relative test alone).
  double absSpread = 0.0;

  const BallTreeDensity& density;
  const BallTree& locations;
  double* const pMin;  // 2N: lower bound of the weighted kernel sum per location node
  double* const pMax;  // 2N: upper bound
  // What the traversals of this object did: pairs visited, settled, summed
  // directly, split, and splits run as two tasks.
  traversal::Stats stats;

 private:
  const bool self;
  std::unique_ptr<LeafLayout> leaves;  // made by the first evaluate()
  parallel::ForkBudget* forks = nullptr;
  unsigned threadCount = 1;
};
