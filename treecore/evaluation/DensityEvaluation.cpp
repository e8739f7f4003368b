#include "treecore/evaluation/DensityEvaluation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "treecore/kernels/Kernels.h"
#include "treecore/trees/WeightSum.h"

namespace {

using index = BallTree::index;
using traversal::Visit;
constexpr index NONE = BallTree::NO_CHILD;

// The evaluation as a rule of the traversal, for one kernel type. It writes
// the bounds of the location node of each pair and of the nodes and points
// below it, and reads only those (and the trees).
template <class Kernel>
class EvaluationRule {
 public:
  EvaluationRule(const BallTreeDensity& dens, const BallTree& locationTree, double* lowerBounds,
                 double* upperBounds, bool leaveOneOut, double tolerance, double absoluteSpread,
                 const LeafLayout& leaves)
      : density(dens),
        locations(locationTree),
        pMin(lowerBounds),
        pMax(upperBounds),
        self(leaveOneOut),
        tol(tolerance),
        absSpread(absoluteSpread),
        layout(&leaves) {}

  traversal::Writes writes() const { return traversal::Writes::BelowLocation; }

  // Settles the pair when the kernel's spread is small next to the sum
  // already known at a plus this pair's least contribution (NaN fails), or,
  // with an absolute tolerance, when the spread is within its share of it.
  Visit score(index d, index a) {
    const kernels::NodePair pair(density, d, locations, a);
    const double Kmax = Kernel::nearBound(pair), Kmin = Kernel::farBound(pair);
    const double wd = density.weights[d];
    if (!(Kmax - Kmin <= tol * (pMin[a] + wd * Kmin)) && !(absSpread > 0 && Kmax - Kmin <= absSpread))
      return Visit::Descend;

    if (self && d == a) {
      // Each point takes the weight of the node's other points only. A node of
      // zero weight adds nothing (and would otherwise divide 0 by 0).
      if (wd != 0) {
        for (index i = locations.lower[a]; i <= locations.upper[a]; ++i) {
          const double others = 1 - locations.weights[i] / wd;
          pMin[i] += wd * Kmin * others;
          pMax[i] += wd * Kmax * others;
        }
      }
      recurseMinMax(locations, pMin, pMax, a);
    } else {
      const double addMin = wd * Kmin, addMax = wd * Kmax;
      for (index i = locations.lower[a]; i <= locations.upper[a]; ++i) {
        pMin[i] += addMin;
        pMax[i] += addMax;
      }
      if (a < locations.N) {
        pMin[a] += addMin;
        pMax[a] += addMax;
      }
    }
    return Visit::Settled;
  }

  // The exact sum over every point pair (own kernel left out when leaving one
  // out), through the vector unit's block sums over the leaf layout; a takes
  // the range over its points.
  void baseCase(index d, index a) {
    const index first = locations.lower[a], last = locations.upper[a];
    const index from = density.lower[d], to = density.upper[d];
    const size_t nLoc = size_t(last - first) + 1;
    if (d == keptD && a == keptA) {
      // Summed with the sibling before it (below).
      sums.swap(kept);
      keptD = keptA = NONE;
    } else if (!withSibling(d, a, from, to)) {
      sums.assign(nLoc, 0.0);
      if (self && from <= last && first <= to) {
        // The ranges overlap: each location takes the points before and after
        // its own slot.
        for (index i = first; i <= last; ++i) {
          double* sum = &sums[i - first];
          if (i < from || i > to) {
            pointSums(from, to, i, 1, sum);
            continue;
          }
          if (i > from) pointSums(from, i - 1, i, 1, sum);
          if (i < to) pointSums(i + 1, to, i, 1, sum);
        }
      } else {
        pointSums(from, to, first, nLoc, sums.data());
      }
    }
    double lo = 2e22, hi = 0.0;
    for (index i = first; i <= last; ++i) {
      const double add = sums[i - first];
      pMin[i] += add;
      pMax[i] += add;
      if (pMin[i] < lo) lo = pMin[i];
      if (pMax[i] > hi) hi = pMax[i];
    }
    pMin[a] = lo;
    pMax[a] = hi;
  }

  // A split location node takes the range of its children's bounds.
  void afterChildren(index, index a) {
    if (a >= locations.N) return;
    const index aLeft = locations.leftch[a], aRight = locations.rightch[a];
    pMin[a] = pMin[aLeft];
    pMax[a] = pMax[aLeft];
    if (aRight != NONE) {
      if (pMin[aRight] < pMin[a]) pMin[a] = pMin[aRight];
      if (pMax[aRight] > pMax[a]) pMax[a] = pMax[aRight];
    }
  }

 private:
  const BallTreeDensity& density;
  const BallTree& locations;
  double* pMin;
  double* pMax;
  bool self;
  double tol;
  double absSpread;
  const LeafLayout* layout = nullptr;
  std::vector<double> sums;  // the current base case's sums per location (a task's own)
  // The sums of the pair (keptD, keptA), made with the pair before it.
  std::vector<double> kept;
  index keptD = NONE, keptA = NONE;

  // A base case (d, a) is most often followed by (d, b), b the sibling of a,
  // when a is the child the walk visits first and (d, b) is small enough to be
  // summed directly. The sums of both over d's points are then one block sum
  // over their parent's locations, which keeps more of the vector unit busy;
  // the sums for b are kept for its base case (each location's sum is the
  // same bits however the locations are grouped, and depends on nothing the
  // walk writes, so a kept sum is used whatever happened in between, and one
  // not used costs only its time). Fills sums (and kept) and returns true,
  // or returns false with nothing done.
  bool withSibling(index d, index a, index from, index to) {
    const index parent = layout->parents[a];
    if (parent == NONE) return false;
    const index left = locations.leftch[parent], right = locations.rightch[parent];
    if (right == NONE || locations.closer(left, right, density, d) != a) return false;
    const index b = (a == left) ? right : left;
    if (uint64_t(density.leafCount(d)) * locations.leafCount(b) > traversal::DIRECT_SUM_PAIRS) return false;
    const index first = locations.lower[parent], last = locations.upper[parent];
    if (self && from <= last && first <= to) return false;
    const size_t n = size_t(last - first) + 1;
    both.assign(n, 0.0);
    pointSums(from, to, first, n, both.data());
    const auto split = both.begin() + (locations.lower[a] - first);
    const auto end = split + locations.leafCount(a);
    sums.assign(split, end);
    if (a == left)
      kept.assign(end, both.end());
    else
      kept.assign(both.begin(), split);
    keptD = d;
    keptA = b;
    return true;
  }
  std::vector<double> both;  // the two siblings' sums

  // sums[k] += the weighted kernel sum over density leaves from..to at the
  // n location leaves from `at` on.
  void pointSums(index from, index to, index at, size_t n, double* out) const {
    const LeafLayout& L = *layout;
    const size_t j = from - density.N, count = size_t(to - from) + 1;
    const double* scale = L.scale.data() + (L.scaleStride ? j : 0);
    Kernel::blockSum(L.D, L.points.data() + j, L.nPoints, L.weights.data() + j, count, scale, L.scaleStride,
                     L.locations + (at - locations.N), L.nLocations, n, out);
  }
};

}  // namespace

LeafLayout::LeafLayout(const BallTreeDensity& density, const BallTree& locationTree)
    : D(density.D), nPoints(density.N), nLocations(locationTree.N) {
  kernels::withKernel(density.type, [&](auto kernel) {
    using Kernel = decltype(kernel);
    const bool varying = density.variableBandwidth != 0;
    points.resize(D * nPoints);
    weights.resize(nPoints);
    scaleStride = varying ? nPoints : 0;
    scale.resize(varying ? D * nPoints : D);
    for (size_t j = 0; j < nPoints; ++j) {
      const index leaf = index(nPoints + j);
      const double* x = density.centerOf(leaf);
      for (size_t k = 0; k < D; ++k) points[k * nPoints + j] = x[k];
      double w = density.weights[leaf];
      if (varying) {
        const double* h = density.bandwidthMaxOf(leaf);
        for (size_t k = 0; k < D; ++k) {
          w /= Kernel::width(h[k]);
          scale[k * nPoints + j] = Kernel::sumScale(h[k]);
        }
      }
      weights[j] = w;
    }
    if (!varying)
      for (size_t k = 0; k < D; ++k) scale[k] = Kernel::sumScale(density.bandwidthMax[k]);
    // From the root down: only the nodes of the tree have links to read.
    parents.assign(2 * nLocations, NONE);
    std::vector<index> stack{0};
    while (!stack.empty()) {
      const index n = stack.back();
      stack.pop_back();
      if (locationTree.isLeaf(n)) continue;
      for (const index c : {locationTree.leftch[n], locationTree.rightch[n]})
        if (c != NONE && c != n) {
          parents[c] = n;
          stack.push_back(c);
        }
    }
    // Leaving one out, or any call on the density's own tree, reads its points.
    if (locationTree.N == density.N && locationTree.centers == density.centers) {
      locations = points.data();
      return;
    }
    ownLocations.resize(D * nLocations);
    for (size_t i = 0; i < nLocations; ++i) {
      const double* y = locationTree.centerOf(index(nLocations + i));
      for (size_t k = 0; k < D; ++k) ownLocations[k * nLocations + i] = y[k];
    }
    locations = ownLocations.data();
  });
}

void recurseMinMax(const BallTree& locations, double* pMin, double* pMax, index a) {
  const index L = locations.leftch[a], R = locations.rightch[a];
  if (L < locations.N) recurseMinMax(locations, pMin, pMax, L);
  if (R < locations.N) recurseMinMax(locations, pMin, pMax, R);
  pMin[a] = pMin[L];
  pMax[a] = pMax[L];
  if (R != NONE) {
    if (pMin[R] < pMin[a]) pMin[a] = pMin[R];
    if (pMax[R] > pMax[a]) pMax[a] = pMax[R];
  }
}

DensityEvaluation::DensityEvaluation(const BallTreeDensity& dens, const BallTree& locationTree,
                                     double* lowerBounds, double* upperBounds, bool leaveOneOut)
    : density(dens), locations(locationTree), pMin(lowerBounds), pMax(upperBounds), self(leaveOneOut) {}

void DensityEvaluation::evaluate(index d, index a, double tol) {
  // Settled pairs miss by at most tol / 2 x their share of the total weight
  // in the sum they are tested against, so weights of total W > 1 need the
  // test W times tighter (weights summing to 1 keep the test as it is).
  const double total = density.weights[0];
  if (total > 1 && !values::sumsToOne(total)) tol /= total;
  kernels::withKernel(density.type, [&](auto kernel) {
    using Rule = EvaluationRule<decltype(kernel)>;
    if (!leaves) leaves = std::make_unique<LeafLayout>(density, locations);
    Rule rule(density, locations, pMin, pMax, self, tol, absSpread, *leaves);
    traversal::DualTreeTraversal<Rule> walk(density, locations, rule);
    if (forks != nullptr) walk.useThreads(*forks, threadCount);
    walk.traverse(d, a);
    stats.add(walk.stats());
  });
}

double DensityEvaluation::normalisation() const { return kernels::normalisation(density); }

void DensityEvaluation::writeValues(double* out) const {
  const double Z = normalisation();
  for (index i = locations.lower[0]; i <= locations.upper[0]; ++i) {
    double value = kernels::divideByNormalisation((pMin[i] + pMax[i]) * 0.5, Z, density);
    if (self) value /= (1 - locations.weights[i]);
    out[locations.perm[i]] = value;
  }
}

void evaluateBounds(const BallTreeDensity& density, const BallTree& locations, double* out, double maxErr,
                    bool leaveOneOut, unsigned threads, double absTol) {
  std::vector<double> pMin(2 * size_t(locations.N), 0.0), pMax(2 * size_t(locations.N), 0.0);
  DensityEvaluation run(density, locations, pMin.data(), pMax.data(), leaveOneOut);
  if (absTol > 0) {
    // A settled pair misses by at most w_d (Kmax - Kmin) / 2 before the
    // division by Z (and by |1 - w_i| when leaving one out): shared out by
    // weight, the absolute tolerance allows this spread.
    double W = 0.0, factor = 1.0;
    for (index i = density.lower[0]; i <= density.upper[0]; ++i) W += std::fabs(density.weights[i]);
    if (leaveOneOut)
      for (index i = density.lower[0]; i <= density.upper[0]; ++i)
        factor = std::min(factor, std::fabs(1 - density.weights[i]));
    if (W > 0) run.absSpread = 2 * absTol * run.normalisation() * factor * (1 - 1e-8) / W;
  }
  parallel::ForkBudget budget(threads);
  if (threads > 1) run.useThreads(budget, threads);
  run.evaluate(0, 0, 2 * maxErr);
  run.writeValues(out);
}

void BallTreeDensity::evaluate(const BallTree& locations, double* out, double maxErr, bool leaveOneOut,
                               unsigned threads, double absTol) const {
  evaluateBounds(*this, locations, out, maxErr, leaveOneOut, threads, absTol);
}
