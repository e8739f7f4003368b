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
#include "treecore/series/DensitySetup.h"
#include "treecore/series/FloatDirect.h"
#include "treecore/series/GaussSeries.h"
#include "treecore/series/NodeState.h"
#include "treecore/traversal/ListTraversal.h"
#include "treecore/traversal/Subtrees.h"

namespace series {

namespace {

using index = BallTree::index;
using traversal::Pair;
constexpr index NONE = BallTree::NO_CHILD;

// A location node of at most this many points is not split; a density node of
// at most this many meets such a location node in a direct sum.
constexpr index LOC_BUCKET = 64;
// ... unless its box reaches further than this many kernel widths from its
// centre in some dimension: where the points are sparse, small location
// nodes keep the bounds tight.
constexpr double LOC_SIZE = 1.0;
constexpr index DENS_BUCKET = 128;
// With the single-precision direct sums, a quarter of the cost per pair,
// larger buckets save more in bounds and bookkeeping than their extra pairs
// cost.
constexpr index LOC_BUCKET_FLOAT = 128;
constexpr double LOC_SIZE_FLOAT = 2.0;
constexpr index DENS_BUCKET_FLOAT = 512;
// In four dimensions and more the points are sparse at the kernel's scale:
// buckets of at most two kernel widths would hold a point or two, leaving
// the vector lanes of the direct sums idle.
constexpr double LOC_SIZE_FLOAT_SPARSE = 8.0;
constexpr unsigned SPARSE_DIM = 4;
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
// A density node of more points than this is split rather than summed into a
// local expansion point by point.
constexpr index LOCAL_SPLIT = 2048;

// The share of the relative tolerance the single-precision direct sums may
// use, and the smallest tolerance they serve.
constexpr double FLOAT_SHARE = 1.0 / 16;
constexpr double FLOAT_MIN_TOL = 2e-5;
// A density node of more points than this that does not fit single
// precision against a location bucket is split rather than summed in double.
constexpr index FLOAT_SPLIT = 128;

// Cost model, in rough nanoseconds: a direct point pair (double, single
// precision), one term of a translation (and per dimension).
double directPairCost(unsigned D) { return 0.6 + 0.2 * D; }
double floatPairCost(unsigned D) { return 0.2 + 0.07 * D; }
constexpr double TERM_COST_PER_DIM = 0.35;
constexpr double TERM_COST = 0.5;
// The far-field and local values at many points at once (the vector loops):
// per point and dimension, and per term.
constexpr double VECTOR_POINT_COST = 1.0;
constexpr double VECTOR_TERM_COST = 0.12;
// Local coefficients and far-field moments from many sources: per source and
// term.
constexpr double SOURCE_TERM_COST = 0.3;
constexpr double MOMENT_TERM_COST = 0.2;

// A single-precision sum of the lower-bound pass, kept for the main pass:
// where its values start in the pool and its absolute error part.
struct LowerSum {
  size_t offset;
  double absolute;
};

// One thread's scratch, taken before the walk.
struct Task {
  // The lower pass's single-precision sums of the current location subtree
  // that fit the main pass's share of the tolerance, by (location bucket,
  // density node); cleared after each subtree.
  std::unordered_map<uint64_t, LowerSum> lowerKept;
  std::vector<double> lowerPool, lowerTemp;
  std::vector<double> scratch, moments, tailD, tailA, tail2D, tail2A, tailPoint, polynomial;
  FloatScratch floats;
  std::vector<double> vectorScratch;  // of the far-field and local values at many points
  std::vector<double> sourceScratch;  // of the local coefficients and moments from many sources
  traversal::Stats counts;
};

// The working state of one call, for one kernel type: the density's set-up
// (kept between calls), the locations laid out likewise, per location node
// the error allowed, per location point the lower bounds and the sums. Node
// pairs are (density node d, location node a), as in every walk of the
// library.
template <class Kernel>
class Evaluation {
 public:
  Evaluation(const BallTreeDensity& density, const DensitySetup& setup, const BallTree& locations,
             const Settings& s, unsigned setupThreads);
  // Writes the values to out in the locations' input order; raw: the kernel
  // sums themselves (sum_j w_j K_j, per-point bandwidth factors in the
  // weights), neither normalised nor divided by 1 - w_i.
  traversal::Stats run(double* out, bool raw);

  // What the two passes' rules read and call.
  const BallTreeDensity& dens;
  const DensitySetup& ds;
  const NodeState& node;  // the density's per-node state
  const BallTree& at;
  const bool self;
  const unsigned D;
  const index N, M;
  const Settings settings;
  double tolEff = 0.0;
  // The part of the relative tolerance kept for the single-precision direct
  // sums (0: they are not used).
  double tolFloat = 0.0;
  // The bucket sizes in use.
  index locBucket = LOC_BUCKET, densBucket = DENS_BUCKET;
  double locSize = LOC_SIZE;
  double Wabs = 0.0;
  // The locations' layout (and scaled coordinates and radii for the
  // expansions): their own, or the density's when leaving one out.
  std::unique_ptr<NodeState> locOwn;
  const NodeState* loc = nullptr;
  const double* qx = nullptr;
  const double* uq = nullptr;
  std::vector<double> budget;           // per location node: tol x L(a) + absolute part
  std::vector<double> lowerSums, sums;  // per location point (leaf order)

  // The largest extent of a node relative to the kernel width.
  double size(const BallTree& t, index n) const {
    const double* r = t.rangeOf(n);
    double s = 0.0;
    for (unsigned d = 0; d < D; ++d) s = std::max(s, r[d] * ds.widthScale[d]);
    return s;
  }
  bool isBucket(index a) const {
    const index n = at.leafCount(a);
    return n == 1 || (n <= locBucket && size(at, a) <= locSize);
  }
  // Whether the pair holds a point pair of one point with itself (leaving
  // one out, where density node d and location node a share leaf slots).
  bool sharesPoints(index d, index a) const {
    return self && dens.lower[d] <= at.upper[a] && at.lower[a] <= dens.upper[d];
  }
  // Kernel bounds (values without weights) between d and a; with per-point
  // bandwidths the widths of d's range.
  void kernelBounds(index d, index a, double& Kmin, double& Kmax) const {
    Kernel::kernelBounds(kernels::NodePair(dens, d, at, a), Kmin, Kmax);
  }
  // A lower bound of the absolute-weight sum of d at every point of a: the
  // weight times the kernel at the farthest separation, or, by Jensen's
  // inequality on the convex exponential, the weight times the kernel at the
  // points' mean squared (Gaussian) or mean (Laplacian) separation.
  double lowerBound(index d, index a, double Kmin) const;
  // The spread of d's points in the kernel's exponent, and the convexity
  // bound at each point of a added to lowerSums.
  double spread(index d) const;
  void pointLowerBounds(index d, index a);
  // Direct sums of d at a's points (own kernel left out when leaving one
  // out), with the signed or the absolute weights.
  void direct(index d, index a, bool excludeSelf, const double* w, double* out, uint64_t& pairs) const;
  // The main pass's direct sum of d at a in single precision, when its
  // relative error fits the share of the tolerance kept for it and its
  // absolute part `allowed`; returns that part, or -1 when it does not fit.
  double directFloat(Task& t, index d, index a, double allowed);
  // What the single-precision sums take of the pair (d, a): its points, the
  // float weights and how far the points reach from a's centre (written to
  // reachA and reachD, D each).
  FloatPair floatPair(index d, index a, double* reachA, double* reachD) const;
  // The lower pass's single-precision sum of d at bucket a, its error bound
  // taken off, added to lowerSums (and kept for the main pass where its
  // relative error fits tolFloat); false, with nothing done, where it does
  // not apply.
  bool lowerFloat(Task& t, index d, index a);
  // The main pass's use of a kept lower-pass sum of (d, a): its absolute
  // error part, or -1 when none was kept or it does not fit `allowed`.
  double reuseLowerFloat(Task& t, index d, index a, double allowed);
  static uint64_t pairKey(index d, index a) { return (uint64_t(a) << 32) | d; }
  // The error allowed at every location node of the subtree at a, from the
  // lowest lower bound below it and the absolute tolerance.
  void settleBudgets(index a, double& lowest, double& factor);
  // Epanechnikov kernel with a shared bandwidth: a pair wholly inside every
  // support sums exactly from the density node's moments. Returns the
  // rounding charged, or -1 when the pair is not inside or a direct sum is
  // cheaper.
  double tryPolynomial(Task& t, index d, index a, double allowed);
  // The Gaussian expansions for (d, a) when one fits `allowed` and costs
  // less than a direct sum; returns the error bound used, or -1 when none
  // applies. a's own truncation tails are computed on the first call that
  // needs them (haveTailA); the local expansion's coefficients go to local.
  double trySeries(Task& t, std::vector<double>& local, index d, index a, double allowed,
                   unsigned& localOrder, bool& haveLocal, bool& haveTailA);
};

// The first pass: a lower bound of the absolute-weight density at every
// location point (lowerSums), from kernel bounds, convexity and small direct
// sums; what a location node gathers passes down as its carry.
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

  LowerRule(Evaluation<Kernel>& e, Task& t) : ev(e), task(t) {}

  void prepareLevel(Level&) {}
  bool isBucket(index a) const { return ev.isBucket(a); }

  // Pairs too small to matter next to what the list adds at least are
  // settled at once, whatever their order in the list.
  void enter(index a, Level& lv, std::vector<index>& list, bool, double& carry) {
    lv.known = carry;
    lv.entered = list.size();
    lv.least.resize(lv.entered);
    lv.most.resize(lv.entered);
    for (size_t k = 0; k < lv.entered; ++k) {
      const index d = list[k];
      if (ev.sharesPoints(d, a)) continue;
      double Kmin;
      ev.kernelBounds(d, a, Kmin, lv.most[k]);
      lv.least[k] = ev.lowerBound(d, a, Kmin);
      lv.known += lv.least[k];
    }
  }

  Pair decide(index d, index a, size_t k, Level& lv, bool bucket, double& carry) {
    const bool both = ev.sharesPoints(d, a);
    if (!both) {
      // Entries added below (children of split nodes) are bounded here.
      double Kmin, Kmax, least;
      if (k < lv.entered) {
        Kmax = lv.most[k];
        least = lv.least[k];
      } else {
        ev.kernelBounds(d, a, Kmin, Kmax);
        least = ev.lowerBound(d, a, Kmin);
      }
      if (ev.node.Wabs[d] * Kmax <= LOWER_RATIO * least || Kmax * ev.Wabs <= LOWER_NEGLIGIBLE * lv.known) {
        carry += least;
        return Pair::Settled;
      }
    }
    const index nd = ev.dens.leafCount(d);
    if (bucket) {
      if (!both && nd > LOWER_FEW && ev.spread(d) <= LOWER_SPREAD) {
        ev.pointLowerBounds(d, a);
        return Pair::Settled;
      }
      if constexpr (Kernel::expansions) {
        if (!both && nd <= LOWER_FLOAT && (ev.D >= SPARSE_DIM || ev.size(ev.dens, d) >= LOWER_FLOAT_SIZE) &&
            ev.lowerFloat(task, d, a))
          return Pair::Settled;
      }
      if (nd <= (both || ev.node.mean.empty() ? LOWER_DIRECT : LOWER_FEW)) {
        ev.direct(d, a, both, ev.node.wAbs.data(), ev.lowerSums.data(), task.counts.lowerPairs);
        return Pair::Settled;
      }
      return Pair::Split;
    }
    if (nd > ev.densBucket && ev.size(ev.dens, d) > ev.size(ev.at, a)) return Pair::Split;
    return Pair::Defer;
  }

  void leave(index a, Level&, bool bucket, double& carry) {
    if (!bucket) return;
    for (index i = ev.at.lower[a] - ev.M; i <= ev.at.upper[a] - ev.M; ++i) ev.lowerSums[i] += carry;
  }

 private:
  Evaluation<Kernel>& ev;
  Task& task;
};

// The main pass: the error allowed at a location node is shared out over the
// density's nodes by weight; each pair is settled from its kernel bounds, by
// an expansion, by moment sums or by a direct sum, or split; what a settled
// pair leaves of its share (slack) passes on to the next pairs of the node,
// and the midpoints of the pairs settled from bounds (carry) down to its
// points.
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

  MainRule(Evaluation<Kernel>& e, Task& t) : ev(e), task(t) {}

  void prepareLevel(Level& lv) {
    if constexpr (Kernel::expansions)
      if (ev.ds.useSeries) lv.local.assign(ev.ds.gs->terms(ev.ds.gs->maxOrder()), 0.0);
  }
  bool isBucket(index a) const { return ev.isBucket(a); }

  // First the pairs the kernel bounds settle: most of their share is left
  // over, and passes on to the pairs that need more.
  void enter(index a, Level& lv, std::vector<index>& list, bool, Carry& c) {
    lv.share = ev.Wabs > 0 ? ev.budget[a] / ev.Wabs : 0.0;
    lv.haveLocal = false;
    lv.haveTailA = false;
    lv.localOrder = 0;
    for (index& d : list) {
      if (ev.sharesPoints(d, a)) continue;
      double allowed;
      if (settleFromBounds(d, a, lv.share, allowed, c)) d = NONE;
    }
  }

  Pair decide(index d, index a, size_t, Level& lv, bool bucket, Carry& c) {
    const bool both = ev.sharesPoints(d, a);
    double allowed = ev.node.Wabs[d] * lv.share + c.slack;
    if (!both) {
      if (settleFromBounds(d, a, lv.share, allowed, c)) return Pair::Settled;
      if constexpr (Kernel::momentSums) {
        if (ev.ds.em) {
          const double used = ev.tryPolynomial(task, d, a, allowed);
          if (used >= 0) {
            c.slack = allowed - used;
            return Pair::Settled;
          }
        }
      }
      if constexpr (Kernel::expansions) {
        if (ev.ds.useSeries && ev.dens.leafCount(d) > 1) {
          const double used =
              ev.trySeries(task, lv.local, d, a, allowed, lv.localOrder, lv.haveLocal, lv.haveTailA);
          if (used >= 0) {
            c.slack = allowed - used;
            return Pair::Settled;
          }
        }
      }
    }
    const index nd = ev.dens.leafCount(d);
    if (bucket && nd <= ev.densBucket) {
      if constexpr (Kernel::expansions) {
        if (!both) {
          double used = ev.reuseLowerFloat(task, d, a, allowed);
          if (used < 0) used = ev.directFloat(task, d, a, allowed);
          if (used >= 0) {
            c.slack = allowed - used;
            return Pair::Settled;
          }
        }
        // Where single precision does not fit, the children of a large node
        // may fit it, or settle otherwise, for less than a double sum.
        if (!both && ev.tolFloat > 0 && nd > FLOAT_SPLIT) return Pair::Split;
      }
      ev.direct(d, a, both, ev.node.w.data(), ev.sums.data(), task.counts.directPairs);
      c.slack = allowed;
      return Pair::Settled;
    }
    if (bucket || (nd > ev.densBucket && ev.size(ev.dens, d) > ev.size(ev.at, a))) return Pair::Split;
    return Pair::Defer;
  }

  void leave(index a, Level& lv, bool bucket, Carry& c) {
    if constexpr (Kernel::expansions) {
      if (lv.haveLocal) {
        const double* ca = ev.at.centerOf(a);
        const size_t terms = ev.ds.gs->terms(lv.localOrder);
        double centre[64];
        for (unsigned k = 0; k < ev.D; ++k) centre[k] = ca[k] * ev.ds.invs[k];
        const index i0 = ev.at.lower[a] - ev.M;
        dt::taylorSeries(ev.ds.gs->vectorTerms(terms), lv.local.data(), ev.uq + i0, ev.M, centre,
                         ev.at.leafCount(a), ev.sums.data() + i0, task.vectorScratch.data());
      }
    }
    if (!bucket) return;
    for (index i = ev.at.lower[a] - ev.M; i <= ev.at.upper[a] - ev.M; ++i) ev.sums[i] += c.carry;
  }

 private:
  // The error allowed for (d, a), its weight's share and the slack, into
  // `allowed`; settles the pair from the bounds of d's sum at a's points
  // when half their spread fits: its midpoint goes to the carry, what is left
  // of `allowed` to the slack.
  bool settleFromBounds(index d, index a, double share, double& allowed, Carry& c) {
    double Kmin, Kmax;
    ev.kernelBounds(d, a, Kmin, Kmax);
    allowed = ev.node.Wabs[d] * share + c.slack;
    const double spread = ev.node.Wabs[d] * (Kmax - Kmin) * 0.5;
    if (!(spread <= allowed)) return false;
    c.carry += ev.node.W[d] * (Kmax + Kmin) * 0.5;
    c.slack = allowed - spread;
    ++task.counts.boundPrunes;
    return true;
  }

  Evaluation<Kernel>& ev;
  Task& task;
};

template <class Kernel>
Evaluation<Kernel>::Evaluation(const BallTreeDensity& density, const DensitySetup& setup,
                               const BallTree& locations, const Settings& s, unsigned setupThreads)
    : dens(density),
      ds(setup),
      node(setup.node),
      at(locations),
      self(s.leaveOneOut),
      D(density.D),
      N(density.N),
      M(locations.N),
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
  if (ds.useSeries && tol * FLOAT_SHARE >= FLOAT_MIN_TOL && ds.floatsUsable) tolFloat = tol * FLOAT_SHARE;
  if (tolFloat > 0) {
    tolEff = std::max(0.0, tolEff - tolFloat);
    locBucket = LOC_BUCKET_FLOAT;
    densBucket = DENS_BUCKET_FLOAT;
    locSize = D >= SPARSE_DIM ? LOC_SIZE_FLOAT_SPARSE : LOC_SIZE_FLOAT;
  }
  Wabs = node.Wabs[0];
  if (self) {
    loc = &node;
  } else {
    locOwn.reset(new NodeState(at, {}, setupThreads));
    if (ds.useSeries) locOwn->scaleCoordinates(ds.invs.data());
    loc = locOwn.get();
  }
  qx = loc->x.data();
  uq = ds.useSeries ? loc->u.data() : nullptr;
}

template <class Kernel>
double Evaluation<Kernel>::lowerBound(index d, index a, double Kmin) const {
  const double W = node.Wabs[d];
  double best = W * Kmin;
  if constexpr (Kernel::convexBounds) {
    if (node.mean.empty() || !(W > 0)) return best;
    const double* ca = at.centerOf(a);
    const double* ra = at.rangeOf(a);
    const double* mean = node.mean.data() + size_t(d) * D;
    const double* var = node.var.data() + size_t(d) * D;
    const double* h = dens.bandwidthMax;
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
double Evaluation<Kernel>::spread(index d) const {
  if (node.mean.empty()) return INFINITY;
  const double* var = node.var.data() + size_t(d) * D;
  const double* h = dens.bandwidthMax;
  double e = 0.0;
  for (unsigned k = 0; k < D; ++k) e += Kernel::spreadExponent(var[k], h[k]);
  return e;
}

template <class Kernel>
void Evaluation<Kernel>::pointLowerBounds(index d, index a) {
  const double W = node.Wabs[d];
  const double* mean = node.mean.data() + size_t(d) * D;
  const double* var = node.var.data() + size_t(d) * D;
  const double* h = dens.bandwidthMax;
  for (index i = at.lower[a] - M; i <= at.upper[a] - M; ++i) {
    double e = 0.0;
    for (unsigned k = 0; k < D; ++k) {
      const double dev = std::fabs(qx[size_t(k) * M + i] - mean[k]) * (1 + 1e-12);
      e += Kernel::convexExponent(dev, var[k], h[k]);
    }
    lowerSums[i] += W * std::exp(-e);
  }
}

template <class Kernel>
void Evaluation<Kernel>::direct(index d, index a, bool excludeSelf, const double* w, double* out,
                                uint64_t& pairs) const {
  const index j0 = dens.lower[d] - N, nd = dens.leafCount(d);
  const index i0 = at.lower[a] - M, na = at.leafCount(a);
  const bool perPoint = ds.perPoint;
  const size_t stride = perPoint ? N : 0;
  const double* px = node.x.data();
  pairs += uint64_t(nd) * na;
  directBlocks(j0, nd, i0, na, excludeSelf, [&](index jBegin, index jEnd, index iBegin, index iCount) {
    const double* scale = ds.pscale.data() + (perPoint ? jBegin : 0);
    Kernel::blockSum(D, px + jBegin, N, w + jBegin, jEnd - jBegin, scale, stride, qx + iBegin, M, iCount,
                     out + iBegin);
  });
}

template <class Kernel>
FloatPair Evaluation<Kernel>::floatPair(index d, index a, double* reachA, double* reachD) const {
  const index j0 = dens.lower[d] - N, nd = dens.leafCount(d);
  const index i0 = at.lower[a] - M, na = at.leafCount(a);
  const double* ca = at.centerOf(a);
  const double* ra = at.rangeOf(a);
  const double* cd = dens.centerOf(d);
  const double* rd = dens.rangeOf(d);
  // How far the points reach from a's centre, in scaled units; the margin
  // covers the rounding of the boxes, built bottom-up.
  for (unsigned k = 0; k < D; ++k) {
    reachA[k] = (ra[k] + 0x1p-40 * (std::fabs(ca[k]) + ra[k])) * ds.invs[k];
    reachD[k] = (std::fabs(cd[k] - ca[k]) + rd[k] + 0x1p-40 * (std::fabs(cd[k]) + rd[k])) * ds.invs[k];
  }
  return FloatPair{D,
                   node.x.data() + j0,
                   qx + i0,
                   ca,
                   ds.invs.data(),
                   reachA,
                   reachD,
                   N,
                   M,
                   nd,
                   na,
                   ds.pwFloat.data() + j0,
                   ds.floatScale,
                   ds.floatLogSpan,
                   node.Wabs[d] * (1 + 1e-12)};
}

template <class Kernel>
double Evaluation<Kernel>::directFloat(Task& t, index d, index a, double allowed) {
  if (!(tolFloat > 0)) return -1;
  double reachA[DensitySetup::SERIES_MAX_DIM], reachD[DensitySetup::SERIES_MAX_DIM];
  const FloatPair pair = floatPair(d, a, reachA, reachD);
  double absolute;
  if (!(floatErrorBound(pair, absolute) <= tolFloat) || !(absolute <= allowed)) return -1;
  floatGaussianSums(pair, t.floats, sums.data() + (at.lower[a] - M));
  const uint64_t pairs = uint64_t(dens.leafCount(d)) * at.leafCount(a);
  t.counts.directPairs += pairs;
  t.counts.floatPairs += pairs;
  return absolute;
}

template <class Kernel>
bool Evaluation<Kernel>::lowerFloat(Task& t, index d, index a) {
  if (!(tolFloat > 0) || !ds.nonNegative) return false;
  double reachA[DensitySetup::SERIES_MAX_DIM], reachD[DensitySetup::SERIES_MAX_DIM];
  const FloatPair pair = floatPair(d, a, reachA, reachD);
  double absolute;
  const double rel = floatErrorBound(pair, absolute);
  if (!(rel <= LOWER_FLOAT_REL)) return false;
  const index i0 = at.lower[a] - M, na = at.leafCount(a);
  t.lowerTemp.assign(na, 0.0);
  floatGaussianSums(pair, t.floats, t.lowerTemp.data());
  // With weights of one sign each computed sum F is within rel x S +
  // absolute of its exact S, so S >= (F - absolute) / (1 + rel); the last
  // factor covers the rounding of that.
  for (index i = 0; i < na; ++i) {
    const double least = (t.lowerTemp[i] - absolute) / (1 + rel) * (1 - 1e-14);
    if (least > 0) lowerSums[i0 + i] += least;
  }
  if (rel <= tolFloat) {
    t.lowerKept[pairKey(d, a)] = {t.lowerPool.size(), absolute};
    t.lowerPool.insert(t.lowerPool.end(), t.lowerTemp.begin(), t.lowerTemp.end());
  }
  t.counts.lowerPairs += uint64_t(dens.leafCount(d)) * na;
  return true;
}

template <class Kernel>
double Evaluation<Kernel>::reuseLowerFloat(Task& t, index d, index a, double allowed) {
  if (t.lowerKept.empty()) return -1;
  const auto found = t.lowerKept.find(pairKey(d, a));
  if (found == t.lowerKept.end() || !(found->second.absolute <= allowed)) return -1;
  const index i0 = at.lower[a] - M, na = at.leafCount(a);
  const double* kept = t.lowerPool.data() + found->second.offset;
  for (index i = 0; i < na; ++i) sums[i0 + i] += kept[i];
  const uint64_t pairs = uint64_t(dens.leafCount(d)) * na;
  t.counts.directPairs += pairs;
  t.counts.floatPairs += pairs;
  t.counts.reusedPairs += pairs;
  return found->second.absolute;
}

template <class Kernel>
void Evaluation<Kernel>::settleBudgets(index a, double& lowest, double& factor) {
  if (isBucket(a)) {
    lowest = INFINITY;
    factor = INFINITY;
    for (index i = at.lower[a]; i <= at.upper[a]; ++i) {
      lowest = std::min(lowest, lowerSums[i - M]);
      factor = std::min(factor, self ? std::fabs(1 - at.weights[i]) : 1.0);
    }
  } else {
    double l1, f1, l2 = INFINITY, f2 = INFINITY;
    settleBudgets(at.leftch[a], l1, f1);
    if (at.rightch[a] != NONE) settleBudgets(at.rightch[a], l2, f2);
    lowest = std::min(l1, l2);
    factor = std::min(f1, f2);
  }
  // The absolute part: the values are divided by Z (and by |1 - w_i| when
  // leaving one out), so the sums may miss by absTol times those.
  const double absPart = settings.absTol > 0 ? settings.absTol * ds.Z * factor * (1 - 1e-8) : 0.0;
  const double b = tolEff * lowest + absPart;
  budget[a] = std::isfinite(b) && b > 0 ? b : 0.0;
}

template <class Kernel>
double Evaluation<Kernel>::tryPolynomial(Task& t, index d, index a, double allowed) {
  if (!node.keepsPolynomial(d)) return -1;
  const double* cd = dens.centerOf(d);
  const double* rd = dens.rangeOf(d);
  const double* ca = at.centerOf(a);
  const double* ra = at.rangeOf(a);
  double reach[8];
  for (unsigned k = 0; k < D; ++k) {
    // Every point pair strictly inside the support in dimension k.
    if (!(std::fabs(ca[k] - cd[k]) + ra[k] + rd[k] < dens.bandwidthMax[k])) return -1;
    reach[k] = std::fabs(ca[k] - cd[k]) + ra[k];
  }
  const index nd = dens.leafCount(d), na = at.leafCount(a);
  const size_t terms = ds.em->count();
  if (!(1.5 * double(terms) * na < double(nd) * na * directPairCost(D))) return -1;
  const double err = 4 * DBL_EPSILON * (double(nd) + 2.0 * double(terms) + D + 4) *
                     ds.em->magnitude(node.Wabs[d], reach, rd, ds.h2.data());
  if (!(err <= allowed)) return -1;
  double* scratch = t.polynomial.data();
  const double* Mk = node.polynomial(dens, d, scratch);
  double eta[8];
  for (index i = at.lower[a] - M; i <= at.upper[a] - M; ++i) {
    for (unsigned k = 0; k < D; ++k) eta[k] = qx[size_t(k) * M + i] - cd[k];
    sums[i] += ds.em->value(Mk, eta, ds.h2.data(), scratch);
  }
  ++t.counts.polynomials;
  return err;
}

template <class Kernel>
double Evaluation<Kernel>::trySeries(Task& t, std::vector<double>& local, index d, index a, double allowed,
                                     unsigned& localOrder, bool& haveLocal, bool& haveTailA) {
  if (!(allowed > 0)) return -1;
  const GaussSeries& gs = *ds.gs;
  const double* invs = ds.invs.data();
  const double* cd = dens.centerOf(d);
  const double* rd = dens.rangeOf(d);
  const double* ca = at.centerOf(a);
  const double* ra = at.rangeOf(a);
  double dFF = 0.0, dL = 0.0;
  for (unsigned k = 0; k < D; ++k) {
    const double apart = std::fabs(ca[k] - cd[k]) * invs[k];
    const double sa = ra[k] * invs[k], sd = rd[k] * invs[k];  // the radii, scaled
    const double gFF = apart - sa > 0 ? apart - sa : 0.0;
    const double gL = apart - sd > 0 ? apart - sd : 0.0;
    dFF += gFF * gFF;
    dL += gL * gL;
  }
  const double radD = node.radius(dens, d);
  const unsigned pmax = gs.maxOrder();
  const double Wa = node.Wabs[d];
  const index nd = dens.leafCount(d), na = at.leafCount(a);
  const double Kd = gs.cramerFactor();
  const bool kept = node.keepsMoments(d);
  const double costDirect = double(nd) * na * (tolFloat > 0 ? floatPairCost(D) : directPairCost(D));
  const double firstLocal = haveLocal ? 0.0 : na * double(gs.terms(pmax)) * VECTOR_TERM_COST;
  {
    // What each expansion costs at least (one term): where none can beat the
    // direct sum, its truncation bounds are not worth their cost.
    const double oneTerm = TERM_COST + TERM_COST_PER_DIM * D;
    const double leastFF = na * (D * VECTOR_POINT_COST + VECTOR_TERM_COST);
    const double leastL = nd * (D * VECTOR_POINT_COST + SOURCE_TERM_COST) + firstLocal;
    const double leastT = oneTerm + firstLocal + (!kept ? nd * MOMENT_TERM_COST : 0.0);
    if (!(std::min({leastFF, leastL, leastT}) < costDirect)) return -1;
  }
  if (!haveTailA) {
    const double radA = loc->radius(at, a);
    node.tails(std::sqrt(2.0) * radA, t.tailA.data());
    node.tails(2 * radA, t.tail2A.data());
    haveTailA = true;
  }
  // The far field's truncation from the node's radius; where that needs
  // more than half the highest order, from the points' own distances (a
  // pass over the node's points, once).
  node.tails(std::sqrt(2.0) * radD, t.tailD.data());
  for (double& v : t.tailD) v *= Wa;
  const double* mt = t.tailD.data();
  {
    const double reach = allowed / (Kd * std::exp(-0.5 * dFF));
    if (!(mt[pmax / 2] <= reach)) {
      const double* own = node.pointTails(dens, d, t.tailPoint.data());
      if (own != nullptr) mt = own;
    }
  }
  node.tails(2 * radD, t.tail2D.data());
  double centres = 0.0;  // squared distance of the two centres
  for (unsigned k = 0; k < D; ++k) {
    const double g = (ca[k] - cd[k]) * invs[k];
    centres += g * g;
  }
  const double magFF = Kd * std::exp(-0.5 * dFF);
  const double magL = Kd * std::exp(-0.5 * dL) * Wa;
  // The far field translated to a local expansion also leaves out the
  // Taylor terms of the far field's own terms: at most K^D exp(-|c_a -
  // c_d|^2 / 2) W tail_0(2 r_d) tail_p(2 r_a).
  const double magT = Kd * std::exp(-0.5 * centres) * Wa * t.tail2D[0];
  // Rounding: sums of the coefficients over the sources and of the terms,
  // each within (count) eps of the sum of absolute values, which the series
  // of absolute values (tail[0]) bounds; the Hermite recurrences lose a
  // factor growing with the order.
  auto rounding = [&](unsigned p, double sources) {
    return 4 * DBL_EPSILON * (sources + double(gs.terms(pmax)) + (D + 4.0) * p + 16) * (p + 2);
  };
  int pFF = -1, pL = -1, pT = -1;
  double errFF = 0, errL = 0, errT = 0;
  for (unsigned p = 1; p <= pmax && (pFF < 0 || pL < 0 || pT < 0); ++p) {
    const double eFF = magFF * (mt[p] + rounding(p, nd) * mt[0]);
    if (pFF < 0 && eFF <= allowed) {
      pFF = int(p);
      errFF = eFF;
    }
    if (pL < 0) {
      const double e = magL * (t.tailA[p] + rounding(p, N) * t.tailA[0]);
      if (e <= allowed) {
        pL = int(p);
        errL = e;
      }
    }
    if (pT < 0) {
      const double e = eFF + magT * (t.tail2A[p] + rounding(p, N + double(gs.terms(p))) * t.tail2A[0]);
      if (e <= allowed) {
        pT = int(p);
        errT = e;
      }
    }
  }
  double costFF = INFINITY, costL = INFINITY, costT = INFINITY;
  if (pFF > 0) {
    const double terms = double(gs.terms(unsigned(pFF)));
    costFF = na * (D * VECTOR_POINT_COST + terms * VECTOR_TERM_COST);
    if (!kept) costFF += nd * terms * MOMENT_TERM_COST;
  }
  if (pL > 0) {
    const double terms = double(gs.terms(unsigned(pL)));
    costL = nd * (D * VECTOR_POINT_COST + terms * SOURCE_TERM_COST) + firstLocal;
  }
  if (pT > 0) {
    const double terms = double(gs.terms(unsigned(pT)));
    costT = terms * terms * (TERM_COST + TERM_COST_PER_DIM * D) + firstLocal;
    if (!kept) costT += nd * terms * MOMENT_TERM_COST;
  }
  if (!(std::min({costFF, costL, costT}) < costDirect)) return -1;
  // A local expansion from many points costs in proportion to them; the
  // children of a large density node may instead translate their far fields.
  if (costL < std::min(costFF, costT) && nd > LOCAL_SPLIT) return -1;
  double* scratch = t.scratch.data();
  double x[64];
  if (costFF <= costL && costFF <= costT) {
    const unsigned p = unsigned(pFF);
    const size_t terms = gs.terms(p);
    const double* A = node.moments(dens, d, p, t.moments.data(), t.moments.data(), t.sourceScratch.data());
    for (unsigned k = 0; k < D; ++k) x[k] = cd[k] * invs[k];
    const index i0 = at.lower[a] - M;
    dt::hermiteSeries(gs.vectorTerms(terms), A, uq + i0, M, x, na, sums.data() + i0, t.vectorScratch.data());
    ++t.counts.farFields;
    return errFF;
  }
  if (!haveLocal) {
    std::fill(local.begin(), local.end(), 0.0);
    haveLocal = true;
  }
  if (costT < costL) {
    const unsigned p = unsigned(pT);
    const size_t terms = gs.terms(p);
    const double* A = node.moments(dens, d, p, t.moments.data(), t.moments.data(), t.sourceScratch.data());
    for (unsigned k = 0; k < D; ++k) x[k] = (ca[k] - cd[k]) * invs[k];
    gs.translate(A, terms, x, terms, scratch, local.data());
    localOrder = std::max(localOrder, p);
    ++t.counts.translations;
    return errT;
  }
  const unsigned p = unsigned(pL);
  const size_t terms = gs.terms(p);
  localOrder = std::max(localOrder, p);
  for (unsigned k = 0; k < D; ++k) x[k] = ca[k] * invs[k];
  const index j0 = dens.lower[d] - N;
  dt::hermiteSources(gs.vectorTerms(terms, true), node.u.data() + j0, N, x, node.w.data() + j0, nd,
                     local.data(), t.sourceScratch.data());
  ++t.counts.locals;
  return errL;
}

template <class Kernel>
traversal::Stats Evaluation<Kernel>::run(double* out, bool raw) {
  lowerSums.assign(M, 0.0);
  sums.assign(M, 0.0);
  budget.assign(2 * size_t(M), 0.0);

  // The independent location subtrees, in a fixed order; small calls stay on
  // one thread.
  const std::vector<index> roots =
      traversal::subtreeRoots(at, CHUNK_DEPTH, [&](index a) { return isBucket(a); });
  const unsigned threads = traversal::subtreeWorkers(uint64_t(N) * M, settings.threads, roots.size());
  const unsigned depth = traversal::treeDepth(at);
  // Each thread's state on cache lines of its own: the counts are written
  // at every pair.
  std::vector<parallel::PerThread<Task>> tasks(threads);
  for (auto& slot : tasks) {
    Task& t = slot.value;
    if (ds.em) t.polynomial.assign(ds.em->count(), 0.0);
    if (ds.useSeries) {
      const GaussSeries& gs = *ds.gs;
      const size_t all = gs.terms(gs.maxOrder());
      t.scratch.assign(gs.scratchSize(), 0.0);
      t.vectorScratch.assign(dt::seriesScratchSize(gs.vectorTerms(all)), 0.0);
      t.sourceScratch.assign(dt::sourceScratchSize(gs.vectorTerms(all)), 0.0);
      t.moments.assign(all, 0.0);
      t.tailD.assign(gs.maxOrder() + 1, 0.0);
      t.tailA.assign(gs.maxOrder() + 1, 0.0);
      t.tail2D.assign(gs.maxOrder() + 1, 0.0);
      t.tail2A.assign(gs.maxOrder() + 1, 0.0);
      t.tailPoint.assign(GaussSeries::TAIL_LANES * (gs.maxOrder() + 1), 0.0);
    }
  }
  struct Walks {
    LowerRule<Kernel> lowerRule;
    MainRule<Kernel> mainRule;
    traversal::ListTraversal<LowerRule<Kernel>> lower;
    traversal::ListTraversal<MainRule<Kernel>> main;
    Walks(Evaluation& e, Task& t, unsigned levels)
        : lowerRule(e, t),
          mainRule(e, t),
          lower(e.dens, e.at, lowerRule, levels),
          main(e.dens, e.at, mainRule, levels) {}
  };
  std::vector<std::unique_ptr<Walks>> walks;
  for (auto& slot : tasks) walks.emplace_back(new Walks(*this, slot.value, depth));
  // Per subtree: the lower bounds, the budgets from them, then the sums.
  traversal::forEachSubtree(roots, threads, [&](size_t w, index a) {
    Walks& walk = *walks[w];
    walk.lower.traverse(0, a, 0.0);
    double lowest, factor;
    settleBudgets(a, lowest, factor);
    walk.main.traverse(0, a, {});
    tasks[w].value.lowerKept.clear();
    tasks[w].value.lowerPool.clear();
  });

  for (index i = at.lower[0]; i <= at.upper[0]; ++i) {
    double value = sums[i - M];
    if (!raw) {
      value = kernels::divideByNormalisation(value, ds.Z, dens);
      if (self) value /= (1 - at.weights[i]);
    }
    out[at.perm[i]] = value;
  }
  traversal::Stats total;
  for (size_t w = 0; w < tasks.size(); ++w) {
    total.add(tasks[w].value.counts);
    total.add(walks[w]->main.stats());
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
    Evaluation<decltype(kernel)> e(density, *setup, locations, settings, setupThreads);
    stats = e.run(out, raw);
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

}  // namespace series
