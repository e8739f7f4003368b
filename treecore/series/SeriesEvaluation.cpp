#include "treecore/series/SeriesEvaluation.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <unordered_map>
#include <vector>

#include "treecore/kernels/Kernels.h"
#include "treecore/kernels/VectorMath.h"
#include "treecore/parallel/Parallel.h"
#include "treecore/series/Buckets.h"
#include "treecore/series/DensitySetup.h"
#include "treecore/series/ExpansionPlanner.h"
#include "treecore/series/FloatDirect.h"
#include "treecore/series/GaussSeries.h"
#include "treecore/series/NodeState.h"
#include "treecore/series/TreeSweeps.h"
#include "treecore/traversal/ListTraversal.h"
#include "treecore/traversal/Subtrees.h"

namespace series {

namespace {

using index = BallTree::index;
using traversal::Pair;
constexpr index NONE = BallTree::NO_CHILD;

// The lower-bound pass sums density nodes of at most this many points
// directly against a location bucket.
constexpr index LOWER_DIRECT = 32;
// The lower-bound pass settles a pair when its kernel bounds are within this
// factor of each other, or when the pair's largest contribution is below this
// share of what the location node has gathered.
constexpr double LOWER_RATIO = 8.0;
constexpr double LOWER_NEGLIGIBLE = 0.05;
// ... and bounds a location bucket point by point from a density node whose
// points spread less than this (in the kernel's exponent) about their mean,
// by convexity; density nodes of at most LOWER_FEW points it sums directly.
constexpr double LOWER_SPREAD = 0.7;
constexpr index LOWER_FEW = 8;
// With the single-precision sums in use, the lower-bound pass sums density
// nodes of at most LOWER_FLOAT points against a location bucket in single
// precision, its error bound taken off (rather than splitting them down to
// LOWER_FEW points), in four dimensions and more or where the node reaches
// LOWER_FLOAT_SIZE kernel widths; the main pass reuses those sums.
constexpr index LOWER_FLOAT = 512;
constexpr double LOWER_FLOAT_SIZE = 4.0;
// The largest relative error of such a sum worth taking for a lower bound.
constexpr double LOWER_FLOAT_REL = 1e-2;
// The location tree is cut into independent subtrees at this depth: they are
// the units of work of the threads, fixed whatever the thread count.
constexpr unsigned CHUNK_DEPTH = 8;
// The share of the relative tolerance the single-precision direct sums may
// use.
constexpr double FLOAT_SHARE = 1.0 / 16;

// What one call reads, for one kernel type, made once and read-only during
// the passes: the density's set-up (kept between calls), the locations laid
// out likewise, the tolerance's split, the bucket sizes and the choice among
// the expansions. Node pairs are (density node d, location node a), as in
// every walk of the library.
template <class Kernel>
class Call {
 public:
  Call(const BallTreeDensity& density, const DensitySetup& setup, const BallTree& locations,
       const Settings& settings, unsigned setupThreads);

  const BallTreeDensity& density;
  const DensitySetup& setup;
  const NodeState& densityState;  // the density's per-node state
  const BallTree& locations;
  const bool leaveOneOut;
  const unsigned D;
  const index N, M;
  const Settings settings;
  // The relative tolerance left for the bounds and expansions, and the part
  // kept for the single-precision direct sums (0: they are not used).
  double tolEff = 0.0;
  double tolFloat = 0.0;
  // The bucket sizes in use.
  Buckets buckets;
  // The density's total absolute weight.
  double totalWeight = 0.0;
  // The locations' per-node state (layout, scaled coordinates and radii for
  // the expansions): their own, or the density's when leaving one out; their
  // coordinates dimension-major in leaf order, and scaled (with the
  // expansions in use).
  const NodeState* locationState = nullptr;
  const double* locationCoords = nullptr;
  const double* scaledLocationCoords = nullptr;
  // The choice among the expansions (with them in use).
  std::unique_ptr<ExpansionPlanner> planner;

  // The largest extent of a node relative to the kernel width.
  double size(const BallTree& t, index n) const {
    const double* r = t.rangeOf(n);
    double s = 0.0;
    for (unsigned d = 0; d < D; ++d) s = std::max(s, r[d] * setup.widthScale[d]);
    return s;
  }
  bool isBucket(index a) const {
    const index n = locations.leafCount(a);
    return buckets.holds(n, size(locations, a));
  }
  // Whether the pair holds a point pair of one point with itself (leaving
  // one out, where density node d and location node a share leaf slots).
  bool sharesPoints(index d, index a) const {
    return leaveOneOut && density.lower[d] <= locations.upper[a] && locations.lower[a] <= density.upper[d];
  }
  // Kernel bounds (values without weights) between d and a; with per-point
  // bandwidths the widths of d's range.
  void kernelBounds(index d, index a, double& Kmin, double& Kmax) const {
    Kernel::kernelBounds(kernels::NodePair(density, d, locations, a), Kmin, Kmax);
  }
  // Direct sums of d at a's points (own kernel left out when leaving one
  // out), with the signed or the absolute weights, added to out (per
  // location point, leaf order).
  void direct(index d, index a, bool excludeSelf, const double* w, double* out, uint64_t& pairs) const;
  // What the single-precision sums take of the pair (d, a): its points, the
  // float weights and how far the points reach from a's centre (written to
  // reachA and reachD, D each).
  FloatPair floatPair(index d, index a, double* reachA, double* reachD) const;

 private:
  std::unique_ptr<NodeState> ownLocationState;
};

// What the lower-bound pass hands on: per location point (leaf order) a
// lower bound of the absolute-weight density there.
struct LowerBounds {
  std::vector<double> atPoint;
};

// What the budgets hand the main pass: per location node the error allowed
// its points, tol x (the lowest lower bound below it) + the absolute part.
struct Budgets {
  std::vector<double> atNode;
};

// The lower-bound pass's single-precision sums of one location subtree that
// fit the main pass's share of the tolerance, by (density node, location
// bucket): handed to the subtree's main pass, which takes a kept sum over
// where its error fits the pair's share, then cleared.
class KeptSums {
 public:
  struct Sum {
    size_t offset;    // where its values start in the pool
    double absolute;  // its absolute error part
  };
  void keep(index d, index a, const std::vector<double>& values, double absolute) {
    byPair[key(d, a)] = {pool.size(), absolute};
    pool.insert(pool.end(), values.begin(), values.end());
  }
  // The kept values of (d, a) and their absolute error part, or nullptr.
  const double* find(index d, index a, double& absolute) const {
    if (byPair.empty()) return nullptr;
    const auto found = byPair.find(key(d, a));
    if (found == byPair.end()) return nullptr;
    absolute = found->second.absolute;
    return pool.data() + found->second.offset;
  }
  void clear() {
    byPair.clear();
    pool.clear();
  }

 private:
  static uint64_t key(index d, index a) { return (uint64_t(a) << 32) | d; }
  std::unordered_map<uint64_t, Sum> byPair;
  std::vector<double> pool;
};

// The first pass: a lower bound of the absolute-weight density at every
// location point, from kernel bounds, convexity and small direct sums (in
// single precision, its error bound taken off, where the points are sparse
// at the kernel's scale); what a location node gathers passes down as its
// carry. It writes the bounds of its subtree's points and the sums it keeps
// for the main pass.
template <class Kernel>
class LowerRule {
 public:
  using Carry = double;
  struct Level {
    // Per entry of the list as the node is entered, its lower bound and the
    // largest kernel value (entries that share points: unused); what the
    // list is known to add at least.
    std::vector<double> least, most;
    size_t entered = 0;
    double known = 0.0;
  };

  LowerRule(const Call<Kernel>& c, LowerBounds& out, KeptSums& keptOut)
      : call(c), bounds(out), kept(keptOut) {}

  void prepareLevel(Level&) {}
  bool isBucket(index a) const { return call.isBucket(a); }

  // Pairs too small to matter next to what the list adds at least are
  // settled at once, whatever their order in the list.
  void enter(index a, Level& level, std::vector<index>& list, bool, double& carry) {
    level.known = carry;
    level.entered = list.size();
    level.least.resize(level.entered);
    level.most.resize(level.entered);
    for (size_t k = 0; k < level.entered; ++k) {
      const index d = list[k];
      if (call.sharesPoints(d, a)) continue;
      double Kmin;
      call.kernelBounds(d, a, Kmin, level.most[k]);
      level.least[k] = lowerBound(d, a, Kmin);
      level.known += level.least[k];
    }
  }

  Pair decide(index d, index a, size_t k, Level& level, bool bucket, double& carry) {
    const bool both = call.sharesPoints(d, a);
    const NodeState& state = call.densityState;
    if (!both) {
      // Entries added below (children of split nodes) are bounded here.
      double Kmin, Kmax, least;
      if (k < level.entered) {
        Kmax = level.most[k];
        least = level.least[k];
      } else {
        call.kernelBounds(d, a, Kmin, Kmax);
        least = lowerBound(d, a, Kmin);
      }
      if (state.Wabs[d] * Kmax <= LOWER_RATIO * least ||
          Kmax * call.totalWeight <= LOWER_NEGLIGIBLE * level.known) {
        carry += least;
        return Pair::Settled;
      }
    }
    const index nd = call.density.leafCount(d);
    if (bucket) {
      if (!both && nd > LOWER_FEW && spread(d) <= LOWER_SPREAD) {
        pointLowerBounds(d, a);
        return Pair::Settled;
      }
      if constexpr (Kernel::expansions) {
        if (!both && nd <= LOWER_FLOAT &&
            (call.D >= SPARSE_DIM || call.size(call.density, d) >= LOWER_FLOAT_SIZE) && lowerFloat(d, a))
          return Pair::Settled;
      }
      if (nd <= (both || state.mean.empty() ? LOWER_DIRECT : LOWER_FEW)) {
        call.direct(d, a, both, state.wAbs.data(), bounds.atPoint.data(), counts.lowerPairs);
        return Pair::Settled;
      }
      return Pair::Split;
    }
    if (nd > call.buckets.density && call.size(call.density, d) > call.size(call.locations, a))
      return Pair::Split;
    return Pair::Defer;
  }

  void leave(index a, Level&, bool bucket, double& carry) {
    if (!bucket) return;
    const BallTree& locations = call.locations;
    for (index i = locations.lower[a] - call.M; i <= locations.upper[a] - call.M; ++i)
      bounds.atPoint[i] += carry;
  }

  // The point pairs it summed (lowerPairs).
  const traversal::Stats& stats() const { return counts; }

 private:
  // A lower bound of the absolute-weight sum of d at every point of a: the
  // weight times the kernel at the farthest separation, or, by Jensen's
  // inequality on the convex exponential, the weight times the kernel at the
  // points' mean squared (Gaussian) or mean (Laplacian) separation.
  double lowerBound(index d, index a, double Kmin) const;
  // The spread of d's points in the kernel's exponent, and the convexity
  // bound at each point of a added to the bounds.
  double spread(index d) const;
  void pointLowerBounds(index d, index a);
  // The single-precision sum of d at bucket a, its error bound taken off,
  // added to the bounds (and kept for the main pass where its relative error
  // fits tolFloat); false, with nothing done, where it does not apply.
  bool lowerFloat(index d, index a);

  const Call<Kernel>& call;
  LowerBounds& bounds;
  KeptSums& kept;
  std::vector<double> values;  // a single-precision sum's values
  FloatScratch floats;
  traversal::Stats counts;
};

// The error allowed at every location node of the subtree at root down to
// its buckets, from the lowest lower bound below it and the absolute
// tolerance, into budgets: a fold up the subtree.
template <class Kernel>
void settleBudgets(const Call<Kernel>& call, const LowerBounds& lower, index root, Budgets& budgets);

// The main pass: the error allowed at a location node is shared out over the
// density's nodes by weight; each pair is settled from its kernel bounds, by
// an expansion, by moment sums or by a direct sum, or split; what a settled
// pair leaves of its share (slack) passes on to the next pairs of the node,
// and the midpoints of the pairs settled from bounds (carry) down to its
// points. It writes the sums of its subtree's points.
template <class Kernel>
class MainRule {
 public:
  struct Carry {
    double carry = 0.0, slack = 0.0;
  };
  struct Level {
    std::vector<double> local;  // the node's local expansion
    double share = 0.0;
    bool haveLocal = false, haveTailA = false;
    unsigned localOrder = 0;
  };

  MainRule(const Call<Kernel>& c, const Budgets& b, const KeptSums& k, double* sumsOut);

  void prepareLevel(Level& level) {
    if constexpr (Kernel::expansions)
      if (call.setup.useSeries) level.local.assign(call.setup.gs->terms(call.setup.gs->maxOrder()), 0.0);
  }
  bool isBucket(index a) const { return call.isBucket(a); }

  // First the pairs the kernel bounds settle: most of their share is left
  // over, and passes on to the pairs that need more.
  void enter(index a, Level& level, std::vector<index>& list, bool, Carry& c) {
    level.share = call.totalWeight > 0 ? budgets.atNode[a] / call.totalWeight : 0.0;
    level.haveLocal = false;
    level.haveTailA = false;
    level.localOrder = 0;
    for (index& d : list) {
      if (call.sharesPoints(d, a)) continue;
      double allowed;
      if (settleFromBounds(d, a, level.share, allowed, c)) d = NONE;
    }
  }

  Pair decide(index d, index a, size_t, Level& level, bool bucket, Carry& c) {
    const bool both = call.sharesPoints(d, a);
    double allowed = call.densityState.Wabs[d] * level.share + c.slack;
    if (!both) {
      if (settleFromBounds(d, a, level.share, allowed, c)) return Pair::Settled;
      if constexpr (Kernel::momentSums) {
        if (call.setup.em) {
          const double used = tryPolynomial(d, a, allowed);
          if (used >= 0) {
            c.slack = allowed - used;
            return Pair::Settled;
          }
        }
      }
      if constexpr (Kernel::expansions) {
        if (call.setup.useSeries && call.density.leafCount(d) > 1) {
          const double used = trySeries(d, a, level, allowed);
          if (used >= 0) {
            c.slack = allowed - used;
            return Pair::Settled;
          }
        }
      }
    }
    const index nd = call.density.leafCount(d);
    if (bucket && nd <= call.buckets.density) {
      if constexpr (Kernel::expansions) {
        if (!both) {
          double used = reuseLowerFloat(d, a, allowed);
          if (used < 0) used = directFloat(d, a, allowed);
          if (used >= 0) {
            c.slack = allowed - used;
            return Pair::Settled;
          }
        }
        // Where single precision does not fit, the children of a large node
        // may fit it, or settle otherwise, for less than a double sum.
        if (!both && call.tolFloat > 0 && nd > FLOAT_SPLIT) return Pair::Split;
      }
      call.direct(d, a, both, call.densityState.w.data(), sums, counts.directPairs);
      c.slack = allowed;
      return Pair::Settled;
    }
    if (bucket || (nd > call.buckets.density && call.size(call.density, d) > call.size(call.locations, a)))
      return Pair::Split;
    return Pair::Defer;
  }

  void leave(index a, Level& level, bool bucket, Carry& c) {
    const BallTree& locations = call.locations;
    const index M = call.M;
    if constexpr (Kernel::expansions) {
      if (level.haveLocal) {
        const GaussSeries& gs = *call.setup.gs;
        const double* ca = locations.centerOf(a);
        const size_t terms = gs.terms(level.localOrder);
        double centre[GaussSeries::MAX_DIM];
        for (unsigned k = 0; k < call.D; ++k) centre[k] = ca[k] * call.setup.invs[k];
        const index i0 = locations.lower[a] - M;
        dt::taylorSeries(gs.vectorTerms(terms), level.local.data(), call.scaledLocationCoords + i0, M, centre,
                         locations.leafCount(a), sums + i0, vectorScratch.data());
      }
    }
    if (!bucket) return;
    for (index i = locations.lower[a] - M; i <= locations.upper[a] - M; ++i) sums[i] += c.carry;
  }

  // How it settled pairs and the point pairs it summed.
  const traversal::Stats& stats() const { return counts; }

 private:
  // The error allowed for (d, a), its weight's share and the slack, into
  // `allowed`; settles the pair from the bounds of d's sum at a's points
  // when half their spread fits: its midpoint goes to the carry, what is left
  // of `allowed` to the slack.
  bool settleFromBounds(index d, index a, double share, double& allowed, Carry& c) {
    const NodeState& state = call.densityState;
    double Kmin, Kmax;
    call.kernelBounds(d, a, Kmin, Kmax);
    allowed = state.Wabs[d] * share + c.slack;
    const double spread = state.Wabs[d] * (Kmax - Kmin) * 0.5;
    if (!(spread <= allowed)) return false;
    c.carry += state.W[d] * (Kmax + Kmin) * 0.5;
    c.slack = allowed - spread;
    ++counts.boundPrunes;
    return true;
  }
  // The direct sum of d at a in single precision, when its relative error
  // fits the share of the tolerance kept for it and its absolute part
  // `allowed`; returns that part, or -1 when it does not fit.
  double directFloat(index d, index a, double allowed);
  // The use of a kept lower-pass sum of (d, a): its absolute error part, or
  // -1 when none was kept or it does not fit `allowed`.
  double reuseLowerFloat(index d, index a, double allowed);
  // Epanechnikov kernel with a shared bandwidth: a pair wholly inside every
  // support sums exactly from the density node's moments. Returns the
  // rounding charged, or -1 when the pair is not inside or a direct sum is
  // cheaper.
  double tryPolynomial(index d, index a, double allowed);
  // The Gaussian expansions for (d, a) when one fits `allowed` and costs
  // less than a direct sum; returns the error bound used, or -1 when none
  // applies. a's own truncation tails are computed on the first call that
  // needs them (level.haveTailA); the local expansion's coefficients go to
  // level.local.
  double trySeries(index d, index a, Level& level, double allowed);

  const Call<Kernel>& call;
  const Budgets& budgets;
  const KeptSums& kept;
  double* sums;  // per location point (leaf order)
  // Scratch, taken before the walk: of the expansions (the location node's
  // tails are those of the node being decided), the moment sums and the
  // single-precision sums.
  std::vector<double> scratch, moments, tailD, tailA, tail2A, ownRadiusTails, tailPoint, polynomial;
  FloatScratch floats;
  std::vector<double> vectorScratch;  // of the far-field and local values at many points
  std::vector<double> sourceScratch;  // of the local coefficients and moments from many sources
  traversal::Stats counts;
};

template <class Kernel>
Call<Kernel>::Call(const BallTreeDensity& densityIn, const DensitySetup& setupIn, const BallTree& locationsIn,
                   const Settings& s, unsigned setupThreads)
    : density(densityIn),
      setup(setupIn),
      densityState(setupIn.node),
      locations(locationsIn),
      leaveOneOut(s.leaveOneOut),
      D(densityIn.D),
      N(densityIn.N),
      M(locationsIn.N),
      settings(s) {
  // The rounding of the direct sums (u (1 + D a) of each term, the exponent
  // a at most 746 where a term is not 0), of the lower bounds and of the
  // final division come out of the relative tolerance.
  const double tol = settings.tol > 0 ? settings.tol : 0.0;
  tolEff =
      std::max(0.0, tol * (1 - 1e-8) - 2 * (1 + 746.0 * D) * dt::kBlockSumMaxRelError - 64 * DBL_EPSILON);
  // A sixteenth of the tolerance pays for the rounding of the
  // single-precision direct sums, relative to the exact value (each sum's
  // error is relative to its terms, which with non-negative weights add up
  // to at most the exact value); below FLOAT_MIN_TOL it would not be enough.
  if (setup.useSeries && tol * FLOAT_SHARE >= FLOAT_MIN_TOL && setup.floatsUsable)
    tolFloat = tol * FLOAT_SHARE;
  if (tolFloat > 0) {
    tolEff = std::max(0.0, tolEff - tolFloat);
    buckets = Buckets::withFloats(D);
  }
  totalWeight = densityState.Wabs[0];
  if (leaveOneOut) {
    locationState = &densityState;
  } else {
    ownLocationState.reset(new NodeState(locations, {}, setupThreads));
    if (setup.useSeries) ownLocationState->scaleCoordinates(setup.invs.data());
    locationState = ownLocationState.get();
  }
  locationCoords = locationState->x.data();
  scaledLocationCoords = setup.useSeries ? locationState->u.data() : nullptr;
  if (setup.useSeries) {
    ExpansionForm form;
    form.farOrder = setup.gs->maxOrder();
    form.densityPoints = N;
    form.direct = tolFloat > 0 ? KERNEL_PAIR_COST_FLOAT : KERNEL_PAIR_COST;
    planner.reset(new ExpansionPlanner(*setup.gs, D, form));
  }
}

template <class Kernel>
void Call<Kernel>::direct(index d, index a, bool excludeSelf, const double* w, double* out,
                          uint64_t& pairs) const {
  const index j0 = density.lower[d] - N, nd = density.leafCount(d);
  const index i0 = locations.lower[a] - M, na = locations.leafCount(a);
  const bool perPoint = setup.perPoint;
  const size_t stride = perPoint ? N : 0;
  const double* points = densityState.x.data();
  pairs += uint64_t(nd) * na;
  directBlocks(j0, nd, i0, na, excludeSelf, [&](index jBegin, index jEnd, index iBegin, index iCount) {
    const double* scale = setup.pscale.data() + (perPoint ? jBegin : 0);
    Kernel::blockSum(D, points + jBegin, N, w + jBegin, jEnd - jBegin, scale, stride, locationCoords + iBegin,
                     M, iCount, out + iBegin);
  });
}

template <class Kernel>
FloatPair Call<Kernel>::floatPair(index d, index a, double* reachA, double* reachD) const {
  const index j0 = density.lower[d] - N, nd = density.leafCount(d);
  const index i0 = locations.lower[a] - M, na = locations.leafCount(a);
  const double* ca = locations.centerOf(a);
  const double* ra = locations.rangeOf(a);
  const double* cd = density.centerOf(d);
  const double* rd = density.rangeOf(d);
  // How far the points reach from a's centre, in scaled units; the margin
  // covers the rounding of the boxes, built bottom-up.
  for (unsigned k = 0; k < D; ++k) {
    reachA[k] = (ra[k] + 0x1p-40 * (std::fabs(ca[k]) + ra[k])) * setup.invs[k];
    reachD[k] = (std::fabs(cd[k] - ca[k]) + rd[k] + 0x1p-40 * (std::fabs(cd[k]) + rd[k])) * setup.invs[k];
  }
  return FloatPair{D,
                   densityState.x.data() + j0,
                   locationCoords + i0,
                   ca,
                   setup.invs.data(),
                   reachA,
                   reachD,
                   N,
                   M,
                   nd,
                   na,
                   setup.pwFloat.data() + j0,
                   setup.floatScale,
                   setup.floatLogSpan,
                   densityState.Wabs[d] * (1 + 1e-12)};
}

template <class Kernel>
double LowerRule<Kernel>::lowerBound(index d, index a, double Kmin) const {
  const NodeState& state = call.densityState;
  const unsigned D = call.D;
  const double W = state.Wabs[d];
  double best = W * Kmin;
  if constexpr (Kernel::convexBounds) {
    if (state.mean.empty() || !(W > 0)) return best;
    const double* ca = call.locations.centerOf(a);
    const double* ra = call.locations.rangeOf(a);
    const double* mean = state.mean.data() + size_t(d) * D;
    const double* var = state.var.data() + size_t(d) * D;
    const double* h = call.density.bandwidthMax;
    double e = 0.0;
    for (unsigned k = 0; k < D; ++k) {
      const double dev = (std::fabs(ca[k] - mean[k]) + ra[k]) * (1 + 1e-12);
      e += Kernel::convexExponent(dev, var[k], h[k]);
    }
    return std::max(best, W * std::exp(-e));
  }
  return best;
}

template <class Kernel>
double LowerRule<Kernel>::spread(index d) const {
  const NodeState& state = call.densityState;
  if (state.mean.empty()) return INFINITY;
  const double* var = state.var.data() + size_t(d) * call.D;
  const double* h = call.density.bandwidthMax;
  double e = 0.0;
  for (unsigned k = 0; k < call.D; ++k) e += Kernel::spreadExponent(var[k], h[k]);
  return e;
}

template <class Kernel>
void LowerRule<Kernel>::pointLowerBounds(index d, index a) {
  const NodeState& state = call.densityState;
  const unsigned D = call.D;
  const index M = call.M;
  const double W = state.Wabs[d];
  const double* mean = state.mean.data() + size_t(d) * D;
  const double* var = state.var.data() + size_t(d) * D;
  const double* h = call.density.bandwidthMax;
  const double* y = call.locationCoords;
  for (index i = call.locations.lower[a] - M; i <= call.locations.upper[a] - M; ++i) {
    double e = 0.0;
    for (unsigned k = 0; k < D; ++k) {
      const double dev = std::fabs(y[size_t(k) * M + i] - mean[k]) * (1 + 1e-12);
      e += Kernel::convexExponent(dev, var[k], h[k]);
    }
    bounds.atPoint[i] += W * std::exp(-e);
  }
}

template <class Kernel>
bool LowerRule<Kernel>::lowerFloat(index d, index a) {
  if (!(call.tolFloat > 0) || !call.setup.nonNegative) return false;
  double reachA[DensitySetup::SERIES_MAX_DIM], reachD[DensitySetup::SERIES_MAX_DIM];
  const FloatPair pair = call.floatPair(d, a, reachA, reachD);
  double absolute;
  const double rel = floatErrorBound(pair, absolute);
  if (!(rel <= LOWER_FLOAT_REL)) return false;
  const index i0 = call.locations.lower[a] - call.M, na = call.locations.leafCount(a);
  values.assign(na, 0.0);
  floatGaussianSums(pair, floats, values.data());
  // With weights of one sign each computed sum F is within rel x S +
  // absolute of its exact S, so S >= (F - absolute) / (1 + rel); the last
  // factor covers the rounding of that.
  for (index i = 0; i < na; ++i) {
    const double least = (values[i] - absolute) / (1 + rel) * (1 - 1e-14);
    if (least > 0) bounds.atPoint[i0 + i] += least;
  }
  if (rel <= call.tolFloat) kept.keep(d, a, values, absolute);
  counts.lowerPairs += uint64_t(call.density.leafCount(d)) * na;
  return true;
}

template <class Kernel>
void settleBudgets(const Call<Kernel>& call, const LowerBounds& lower, index root, Budgets& budgets) {
  const BallTree& locations = call.locations;
  // Below a node: the lowest lower bound and the least factor |1 - w_i|
  // (leaving one out).
  struct Least {
    double lowest, factor;
  };
  auto settle = [&](index a, Least least) {
    // The absolute part: the values are divided by Z (and by |1 - w_i| when
    // leaving one out), so the sums may miss by absTol times those.
    const double absPart =
        call.settings.absTol > 0 ? call.settings.absTol * call.setup.Z * least.factor * (1 - 1e-8) : 0.0;
    const double b = call.tolEff * least.lowest + absPart;
    budgets.atNode[a] = std::isfinite(b) && b > 0 ? b : 0.0;
    return least;
  };
  foldUp<Least>(
      locations, root, [&](index a) { return call.isBucket(a); },
      [&](index a) {
        Least least{INFINITY, INFINITY};
        for (index i = locations.lower[a]; i <= locations.upper[a]; ++i) {
          least.lowest = std::min(least.lowest, lower.atPoint[i - call.M]);
          least.factor = std::min(least.factor, call.leaveOneOut ? std::fabs(1 - locations.weights[i]) : 1.0);
        }
        return settle(a, least);
      },
      [&](index a, const Least& left, const Least* right) {
        return settle(a, {std::min(left.lowest, right ? right->lowest : INFINITY),
                          std::min(left.factor, right ? right->factor : INFINITY)});
      });
}

template <class Kernel>
MainRule<Kernel>::MainRule(const Call<Kernel>& c, const Budgets& b, const KeptSums& k, double* sumsOut)
    : call(c), budgets(b), kept(k), sums(sumsOut) {
  const DensitySetup& setup = call.setup;
  if (setup.em) polynomial.assign(setup.em->count(), 0.0);
  if (setup.useSeries) {
    const GaussSeries& gs = *setup.gs;
    const size_t all = gs.terms(gs.maxOrder());
    scratch.assign(gs.scratchSize(), 0.0);
    vectorScratch.assign(dt::seriesScratchSize(gs.vectorTerms(all)), 0.0);
    sourceScratch.assign(dt::sourceScratchSize(gs.vectorTerms(all)), 0.0);
    moments.assign(all, 0.0);
    tailD.assign(gs.maxOrder() + 1, 0.0);
    tailA.assign(gs.maxOrder() + 1, 0.0);
    ownRadiusTails.assign(2 * (gs.maxOrder() + 1), 0.0);
    tail2A.assign(gs.maxOrder() + 1, 0.0);
    tailPoint.assign(GaussSeries::TAIL_LANES * (gs.maxOrder() + 1), 0.0);
  }
}

template <class Kernel>
double MainRule<Kernel>::directFloat(index d, index a, double allowed) {
  if (!(call.tolFloat > 0)) return -1;
  double reachA[DensitySetup::SERIES_MAX_DIM], reachD[DensitySetup::SERIES_MAX_DIM];
  const FloatPair pair = call.floatPair(d, a, reachA, reachD);
  double absolute;
  if (!(floatErrorBound(pair, absolute) <= call.tolFloat) || !(absolute <= allowed)) return -1;
  floatGaussianSums(pair, floats, sums + (call.locations.lower[a] - call.M));
  const uint64_t pairs = uint64_t(call.density.leafCount(d)) * call.locations.leafCount(a);
  counts.directPairs += pairs;
  counts.floatPairs += pairs;
  return absolute;
}

template <class Kernel>
double MainRule<Kernel>::reuseLowerFloat(index d, index a, double allowed) {
  double absolute = 0.0;
  const double* values = kept.find(d, a, absolute);
  if (values == nullptr || !(absolute <= allowed)) return -1;
  const index i0 = call.locations.lower[a] - call.M, na = call.locations.leafCount(a);
  for (index i = 0; i < na; ++i) sums[i0 + i] += values[i];
  const uint64_t pairs = uint64_t(call.density.leafCount(d)) * na;
  counts.directPairs += pairs;
  counts.floatPairs += pairs;
  counts.reusedPairs += pairs;
  return absolute;
}

template <class Kernel>
double MainRule<Kernel>::tryPolynomial(index d, index a, double allowed) {
  const NodeState& state = call.densityState;
  const DensitySetup& setup = call.setup;
  const BallTree& density = call.density;
  const BallTree& locations = call.locations;
  const unsigned D = call.D;
  const index M = call.M;
  if (!state.keepsPolynomial(d)) return -1;
  const double* cd = density.centerOf(d);
  const double* rd = density.rangeOf(d);
  const double* ca = locations.centerOf(a);
  const double* ra = locations.rangeOf(a);
  double reach[EpanechnikovMoments::MAX_DIM];
  for (unsigned k = 0; k < D; ++k) {
    // Every point pair strictly inside the support in dimension k.
    if (!(std::fabs(ca[k] - cd[k]) + ra[k] + rd[k] < call.density.bandwidthMax[k])) return -1;
    reach[k] = std::fabs(ca[k] - cd[k]) + ra[k];
  }
  const index nd = density.leafCount(d), na = locations.leafCount(a);
  const size_t terms = setup.em->count();
  if (!(1.5 * double(terms) * na < double(nd) * na * KERNEL_PAIR_COST(D))) return -1;
  const double err = 4 * DBL_EPSILON * (double(nd) + 2.0 * double(terms) + D + 4) *
                     setup.em->magnitude(state.Wabs[d], reach, rd, setup.h2.data());
  if (!(err <= allowed)) return -1;
  double* work = polynomial.data();
  const double* Mk = state.polynomial(density, d, work);
  const double* y = call.locationCoords;
  double eta[EpanechnikovMoments::MAX_DIM];
  for (index i = locations.lower[a] - M; i <= locations.upper[a] - M; ++i) {
    for (unsigned k = 0; k < D; ++k) eta[k] = y[size_t(k) * M + i] - cd[k];
    sums[i] += setup.em->value(Mk, eta, setup.h2.data(), work);
  }
  ++counts.polynomials;
  return err;
}

template <class Kernel>
double MainRule<Kernel>::trySeries(index d, index a, Level& level, double allowed) {
  if (!(allowed > 0)) return -1;
  const NodeState& state = call.densityState;
  const BallTree& density = call.density;
  const BallTree& locations = call.locations;
  const ExpansionPlanner& planner = *call.planner;
  const unsigned D = call.D;
  const index N = call.N, M = call.M;
  const GaussSeries& gs = *call.setup.gs;
  const double* invs = call.setup.invs.data();
  const double* cd = density.centerOf(d);
  const double* rd = density.rangeOf(d);
  const double* ca = locations.centerOf(a);
  const double* ra = locations.rangeOf(a);
  double dFF = 0.0, dL = 0.0;
  for (unsigned k = 0; k < D; ++k) {
    const double apart = std::fabs(ca[k] - cd[k]) * invs[k];
    const double sa = ra[k] * invs[k], sd = rd[k] * invs[k];  // the radii, scaled
    const double gFF = apart - sa > 0 ? apart - sa : 0.0;
    const double gL = apart - sd > 0 ? apart - sd : 0.0;
    dFF += gFF * gFF;
    dL += gL * gL;
  }
  const unsigned pmax = gs.maxOrder();
  const double Wa = state.Wabs[d];
  const ExpansionPair pair{density.leafCount(d), locations.leafCount(a), state.keepsMoments(d),
                           level.haveLocal};
  if (!planner.worthBounding(pair)) return -1;
  if (!level.haveTailA) {
    const double radA = call.locationState->radius(locations, a);
    state.tails(std::sqrt(2.0) * radA, tailA.data());
    state.tails(2 * radA, tail2A.data());
    level.haveTailA = true;
  }
  // The far field's truncation from the node's radius; where that needs
  // more than half the highest order, from the points' own distances (a
  // pass over the node's points, once).
  const double* radiusTails = state.radiusTails(density, d, ownRadiusTails.data());
  for (unsigned q = 0; q <= pmax; ++q) tailD[q] = radiusTails[q] * Wa;
  const double* mt = tailD.data();
  const double magFF = planner.farFieldBound(dFF);
  {
    const double reach = allowed / magFF;
    if (!(mt[pmax / 2] <= reach)) {
      const double* own = state.pointTails(density, d, tailPoint.data());
      if (own != nullptr) mt = own;
    }
  }
  const double* tail2D = radiusTails + pmax + 1;
  double centres = 0.0;  // squared distance of the two centres
  for (unsigned k = 0; k < D; ++k) {
    const double g = (ca[k] - cd[k]) * invs[k];
    centres += g * g;
  }
  const ExpansionChoice choice =
      planner.choose(pair, magFF, planner.localBound(dL, Wa), planner.translatedBound(centres, Wa, tail2D[0]),
                     mt, tailA.data(), tail2A.data(), allowed);
  if (choice.kind == Expansion::None) return -1;
  const index nd = pair.densityPoints, na = pair.locationPoints;
  double x[GaussSeries::MAX_DIM];
  const unsigned p = choice.order;
  if (choice.kind == Expansion::FarField) {
    const size_t terms = gs.terms(p);
    const double* A = state.moments(density, d, p, moments.data(), moments.data(), sourceScratch.data());
    for (unsigned k = 0; k < D; ++k) x[k] = cd[k] * invs[k];
    const index i0 = locations.lower[a] - M;
    dt::hermiteSeries(gs.vectorTerms(terms), A, call.scaledLocationCoords + i0, M, x, na, sums + i0,
                      vectorScratch.data());
    ++counts.farFields;
    return choice.error;
  }
  std::vector<double>& local = level.local;
  if (!level.haveLocal) {
    std::fill(local.begin(), local.end(), 0.0);
    level.haveLocal = true;
  }
  if (choice.kind == Expansion::Translation) {
    const size_t terms = gs.terms(p);
    const double* A = state.moments(density, d, p, moments.data(), moments.data(), sourceScratch.data());
    for (unsigned k = 0; k < D; ++k) x[k] = (ca[k] - cd[k]) * invs[k];
    gs.translate(A, terms, x, terms, scratch.data(), local.data());
    level.localOrder = std::max(level.localOrder, p);
    ++counts.translations;
    return choice.error;
  }
  const size_t terms = gs.terms(p);
  level.localOrder = std::max(level.localOrder, p);
  for (unsigned k = 0; k < D; ++k) x[k] = ca[k] * invs[k];
  const index j0 = density.lower[d] - N;
  dt::hermiteSources(gs.vectorTerms(terms, true), state.u.data() + j0, N, x, state.w.data() + j0, nd,
                     local.data(), sourceScratch.data());
  ++counts.locals;
  return choice.error;
}

// The call: per location subtree, the lower bounds, the budgets from them,
// then the sums; the values are written to out in the locations' input
// order (raw: the kernel sums themselves, sum_j w_j K_j with per-point
// bandwidth factors in the weights, neither normalised nor divided by
// 1 - w_i).
template <class Kernel>
traversal::Stats run(const Call<Kernel>& call, double* out, bool raw) {
  const BallTree& locations = call.locations;
  const index M = call.M;
  LowerBounds lower{std::vector<double>(M, 0.0)};
  Budgets budgets{std::vector<double>(2 * size_t(M), 0.0)};
  std::vector<double> sums(M, 0.0);

  // The independent location subtrees, in a fixed order; small calls stay on
  // one thread.
  const std::vector<index> roots =
      traversal::subtreeRoots(locations, CHUNK_DEPTH, [&](index a) { return call.isBucket(a); });
  const unsigned threads =
      traversal::subtreeWorkers(uint64_t(call.N) * M, call.settings.threads, roots.size());
  const unsigned depth = traversal::treeDepth(locations);
  // Each thread's passes and what they hand on, on cache lines of their own
  // (the counts are written at every pair), made before the walks.
  struct Walks {
    KeptSums kept;
    LowerRule<Kernel> lowerRule;
    MainRule<Kernel> mainRule;
    traversal::ListTraversal<LowerRule<Kernel>> lowerPass;
    traversal::ListTraversal<MainRule<Kernel>> mainPass;
    Walks(const Call<Kernel>& call, LowerBounds& lower, const Budgets& budgets, double* sums, unsigned levels)
        : lowerRule(call, lower, kept),
          mainRule(call, budgets, kept, sums),
          lowerPass(call.density, call.locations, lowerRule, levels),
          mainPass(call.density, call.locations, mainRule, levels) {}
  };
  std::vector<std::unique_ptr<parallel::PerThread<Walks>>> walks;
  for (unsigned w = 0; w < threads; ++w)
    walks.emplace_back(new parallel::PerThread<Walks>(call, lower, budgets, sums.data(), depth));
  traversal::forEachSubtree(roots, threads, [&](size_t w, index a) {
    Walks& walk = walks[w]->value;
    walk.lowerPass.traverse(0, a, 0.0);
    settleBudgets(call, lower, a, budgets);
    walk.mainPass.traverse(0, a, {});
    walk.kept.clear();
  });

  for (index i = locations.lower[0]; i <= locations.upper[0]; ++i) {
    double value = sums[i - M];
    if (!raw) {
      value = kernels::divideByNormalisation(value, call.setup.Z, call.density);
      if (call.leaveOneOut) value /= (1 - locations.weights[i]);
    }
    out[locations.perm[i]] = value;
  }
  traversal::Stats total;
  for (const auto& slot : walks) {
    const Walks& walk = slot->value;
    total.add(walk.lowerRule.stats());
    total.add(walk.mainRule.stats());
    total.add(walk.mainPass.stats());
  }
  return total;
}

traversal::Stats runWith(const BallTreeDensity& density, const BallTree& locations, double* out,
                         const Settings& settings, bool raw) {
  // Small calls stay on one thread, the set-up's loops included.
  const unsigned setupThreads =
      uint64_t(density.N) * locations.N < traversal::SERIAL_PAIRS ? 1u : std::max(1u, settings.threads);
  const std::shared_ptr<const DensitySetup> setup = acquire(density, setupThreads, settings.keepSetup);
  traversal::Stats stats;
  kernels::withKernel(density.type, [&](auto kernel) {
    const Call<decltype(kernel)> call(density, *setup, locations, settings, setupThreads);
    stats = run(call, out, raw);
  });
  return stats;
}

}  // namespace

traversal::Stats evaluate(const BallTreeDensity& density, const BallTree& locations, double* out,
                          const Settings& settings) {
  return runWith(density, locations, out, settings, false);
}

traversal::Stats kernelSums(const BallTreeDensity& density, const BallTree& locations, double* sums,
                            const Settings& settings) {
  return runWith(density, locations, sums, settings, true);
}

bool sums(const BallTreeDensity& density) {
  const double smallest = kernels::smallestWidth(density.type);
  if (!(smallest > 0) || density.N == 0) return true;
  const double* hmin = density.bandwidthMinOf(0);
  for (uint32_t d = 0; d < density.D; ++d)
    if (!(hmin[d] >= smallest)) return false;
  return true;
}

}  // namespace series
