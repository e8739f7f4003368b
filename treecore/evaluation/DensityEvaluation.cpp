#include "treecore/evaluation/DensityEvaluation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "treecore/kernels/Kernels.h"
#include "treecore/kernels/VectorMath.h"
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
    const Bounds bounds = boundsFor(d, a);
    const double Kmax = bounds.Kmax, Kmin = bounds.Kmin;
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
    const double* add = preparedSums(d, a);
    if (add != nullptr) {
      // Summed with the other pairs of the split (beforeChildren).
    } else if (d == keptD && a == keptA) {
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
    if (add == nullptr) add = sums.data();
    double lo = 2e22, hi = 0.0;
    for (index i = first; i <= last; ++i) {
      pMin[i] += add[i - first];
      pMax[i] += add[i - first];
      if (pMin[i] < lo) lo = pMin[i];
      if (pMax[i] > hi) hi = pMax[i];
    }
    pMin[a] = lo;
    pMax[a] = hi;
  }

  // The pairs of the split of (d, a), before the traversal visits them: their
  // kernel bounds, the exps of all of them in one vector call, and, when every
  // one of them would be summed directly if it is not settled, their direct
  // sums in one block sum over d's points (its two children's runs) at a's
  // locations. What score and baseCase then take from here is the same bits
  // as what they compute for a pair alone: each bound is the same exp of the
  // same exponent, and each location's sum over a density child's points the
  // same operations whatever else the block holds. So the walk decides and
  // adds exactly as without it (a pair the walk settles has had its sums made
  // for nothing, which is rare: most pairs this small are summed).
  void beforeChildren(index d, index a) {
    if (depth == MAX_SPLITS) return;
    Split& s = splits[depth];
    s.d = d;
    s.a = a;
    s.c[0] = density.leftch[d];
    s.c[1] = density.rightch[d];
    s.b[0] = locations.leftch[a];
    s.b[1] = locations.rightch[a];
    boundsOf(s.c, s.c[1] == NONE ? 1 : 2, s.b, s.b[1] == NONE ? 1 : 2, s.bounds);
    s.sums = prepareSums(s);
    ++depth;
  }

  // A split location node takes the range of its children's bounds.
  void afterChildren(index d, index a) {
    if (depth > 0 && splits[depth - 1].d == d && splits[depth - 1].a == a) --depth;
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

  // The kernel bounds of a pair: its value at the farthest and the nearest
  // separation.
  struct Bounds {
    double Kmin, Kmax;
  };
  // A split being walked, as beforeChildren prepared it: the pair, its density
  // children c (c[1] none for a leaf) and location children b, the bounds of
  // pair (c[k / 2], b[k % 2]) at k, and whether its pairs' direct sums are in
  // runSums (those over c[0]'s points first, then c[1]'s, at a's locations).
  struct Split {
    index d, a;
    index c[2], b[2];
    Bounds bounds[4];
    bool sums;
    bool has(size_t k) const { return c[k / 2] != NONE && b[k % 2] != NONE; }
    // The slot of pair (e, f), or 4 when it is not a pair of this split.
    size_t slotOf(index e, index f) const {
      const size_t k = (e == c[1] ? 2 : 0) + (f == b[1] ? 1 : 0);
      return c[k / 2] == e && b[k % 2] == f && e != NONE && f != NONE ? k : 4;
    }
  };
  // The splits from the walk's first down to the current one; deeper splits
  // are not prepared.
  static constexpr size_t MAX_SPLITS = 128;
  Split splits[MAX_SPLITS];
  size_t depth = 0;
  // At most 2 x 100 locations: every pair of a split with prepared sums holds
  // at most 100 point pairs and each density child a point.
  static constexpr size_t RUN_LOCATIONS = 2 * traversal::DIRECT_SUM_PAIRS;
  double runSums[2][RUN_LOCATIONS];

  // The bounds of (d, a): from the split being walked when it is one of its
  // pairs, else computed the same way.
  Bounds boundsFor(index d, index a) const {
    if (depth > 0) {
      const Split& s = splits[depth - 1];
      const size_t k = s.slotOf(d, a);
      if (k < 4) return s.bounds[k];
    }
    Bounds found;
    boundsOf(&d, 1, &a, 1, &found);
    return found;
  }

  // The bounds of the pairs (ds[i], as[j]) for i < nd and j < na (1 or 2
  // each) at out[2 i + j]. The exponential kernels' go through the vector
  // exp, and where the bandwidth is shared their exponents too, the pairs of
  // a split in one vector: the same bits however many pairs a call holds.
  void boundsOf(const index* ds, size_t nd, const index* as, size_t na, Bounds* out) const {
    if constexpr (Kernel::exponentialBounds) {
      if (density.variableBandwidth == 0) {
        dt::PairBoxes boxes;
        for (size_t i = 0; i < nd; ++i) {
          boxes.cd[i] = density.centerOf(ds[i]);
          boxes.rd[i] = density.rangeOf(ds[i]);
        }
        for (size_t j = 0; j < na; ++j) {
          boxes.ca[j] = locations.centerOf(as[j]);
          boxes.ra[j] = locations.rangeOf(as[j]);
        }
        // The nearest separation takes the widest width, the farthest the narrowest.
        boxes.hNear = density.bandwidthMaxOf(ds[0]);
        boxes.hFar = density.bandwidthMinOf(ds[0]);
        boxes.nd = nd;
        boxes.na = na;
        double kMin[4], kMax[4];
        Kernel::pairBounds(density.D, boxes, kMin, kMax);
        for (size_t k = 0; k < 4; ++k)
          if (k / 2 < nd && k % 2 < na) out[k] = {kMin[k], kMax[k]};
        return;
      }
      double y[8];
      for (size_t k = 0; k < 4; ++k)
        if (k / 2 < nd && k % 2 < na) {
          const kernels::NodePair pair(density, ds[k / 2], locations, as[k % 2]);
          y[2 * k] = Kernel::logFarBound(pair);
          y[2 * k + 1] = Kernel::logNearBound(pair);
        } else {
          y[2 * k] = y[2 * k + 1] = 0.0;
        }
      dt::vexp(y, y, 2 * 2 * nd);
      for (size_t k = 0; k < 4; ++k)
        if (k / 2 < nd && k % 2 < na) out[k] = {y[2 * k], y[2 * k + 1]};
    } else {
      for (size_t k = 0; k < 4; ++k)
        if (k / 2 < nd && k % 2 < na) {
          const kernels::NodePair pair(density, ds[k / 2], locations, as[k % 2]);
          out[k] = {Kernel::farBound(pair), Kernel::nearBound(pair)};
        }
    }
  }

  // The direct sums of (d, a) at its locations, when the split being walked
  // has them; null otherwise.
  const double* preparedSums(index d, index a) const {
    if (depth == 0 || !splits[depth - 1].sums) return nullptr;
    const Split& s = splits[depth - 1];
    const size_t k = s.slotOf(d, a);
    if (k == 4) return nullptr;
    return runSums[k / 2] + (locations.lower[a] - locations.lower[s.a]);
  }

  // Fills runSums for split s and returns true when every pair of it is small
  // enough to be summed directly, its density children's points are the two
  // runs of its density node's, and (leaving one out) no location is among
  // the points; returns false otherwise.
  bool prepareSums(const Split& s) {
    const index from = density.lower[s.d], to = density.upper[s.d];
    const index first = locations.lower[s.a], last = locations.upper[s.a];
    const size_t nLoc = size_t(last - first) + 1, nPts = size_t(to - from) + 1;
    if (nLoc > RUN_LOCATIONS || (self && from <= last && first <= to)) return false;
    for (size_t k = 0; k < 4; ++k)
      if (s.has(k) && uint64_t(density.leafCount(s.c[k / 2])) * locations.leafCount(s.b[k % 2]) >
                          traversal::DIRECT_SUM_PAIRS)
        return false;
    const index c0 = s.c[0], c1 = s.c[1];
    if (density.lower[c0] != from) return false;
    const size_t nFirst = size_t(density.upper[c0] - from) + 1;
    if (c1 == NONE ? density.upper[c0] != to
                   : density.lower[c1] != density.upper[c0] + 1 || density.upper[c1] != to)
      return false;
    std::fill_n(runSums[0], nLoc, 0.0);
    std::fill_n(runSums[1], nLoc, 0.0);
    const LeafLayout& L = *layout;
    const size_t j = from - density.N;
    const double* scale = L.scale.data() + (L.scaleStride ? j : 0);
    Kernel::blockSumRuns(L.D, L.points.data() + j, L.nPoints, L.weights.data() + j, nPts, nFirst, scale,
                         L.scaleStride, L.locations + (first - locations.N), L.nLocations, nLoc, runSums[0],
                         runSums[1]);
    return true;
  }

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
