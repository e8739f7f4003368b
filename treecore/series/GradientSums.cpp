#include "treecore/series/GradientSums.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "treecore/kernels/BoxDistance.h"
#include "treecore/kernels/VectorMath.h"
#include "treecore/parallel/Parallel.h"
#include "treecore/series/Buckets.h"
#include "treecore/series/ExpansionPlanner.h"
#include "treecore/series/FloatDirect.h"
#include "treecore/series/GaussSeries.h"
#include "treecore/series/NodeState.h"
#include "treecore/series/TreeSweeps.h"
#include "treecore/traversal/DualTreeTraversal.h"
#include "treecore/traversal/ListTraversal.h"
#include "treecore/traversal/Subtrees.h"

namespace series {

namespace {

using index = BallTree::index;
using traversal::Visit;
constexpr index NONE = BallTree::NO_CHILD;

// The lower-bound walk settles a pair whose kernel bounds lie within a factor
// of e^4 (in the exponent: 4, or the nearest points' exponent when that is
// larger: the farther the pair, the less its terms count), or whose nearest
// points lie more than four and a half kernel widths apart (exponent 10).
constexpr double LOWER_SPREAD = 4.0;
constexpr double LOWER_FAR = 10.0;
// ... and every pair of at most this many targets and sources: below them
// the bounds gain little.
constexpr index LOWER_TARGETS = 64;
constexpr index LOWER_SOURCES = 256;
// The target tree is cut into subtrees at this depth, or of at most this
// many points, for the lower-bound walk: the units of work of the threads,
// fixed whatever their number.
constexpr unsigned CHUNK_DEPTH = 8;
constexpr index CHUNK_POINTS = 1024;

// A share of the tolerance is kept for the relative rounding of the
// single-precision direct sums, when they serve (up to FAR_MAX_DIM
// dimensions, tolerances from FLOAT_MIN_TOL).
constexpr double FLOAT_SHARE = 1.0 / 8;

// Expansions serve up to this dimension. Source nodes of POINT_TAILS_MIN to
// POINT_TAILS_MAX points bound their far fields' remainders from their
// points' own distances as well as from their radius.
constexpr unsigned FAR_MAX_DIM = 6;
static_assert(FAR_MAX_DIM <= GaussSeries::MAX_DIM, "the expansions' arrays per dimension hold FAR_MAX_DIM");
constexpr index POINT_TAILS_MIN = 16;
constexpr index POINT_TAILS_MAX = 8192;
// Highest far-field order of the first derivatives by dimension; the tables
// reach two orders beyond it (the second derivatives' far fields, and the
// local expansions whose derivatives are of that order).
unsigned farOrderFor(unsigned D) {
  static const unsigned orders[FAR_MAX_DIM + 1] = {0, 32, 20, 14, 10, 8, 6};
  return D <= FAR_MAX_DIM ? orders[D] : 0;
}
// Generous margins for the rounding of the bounds: a lower bound is shrunk,
// an upper bound grown, by these factors.
constexpr double LOWER_MARGIN = 1 - 1e-6;
constexpr double UPPER_MARGIN = 1 + 1e-9;

// What both walks read: the sources' per-node state (their layout, the
// weights c and their sums, means and mean absolute deviations, and for the
// far fields the scaled coordinates, radii, moments and point tails) and the
// targets' layout.
struct Shared {
  Shared(const BallTree& s, const double* weights, const BallTree& t, const double* sc, unsigned threads,
         bool self)
      : src(s),
        locations(t),
        scale(sc),
        selfPairs(self),
        D(t.D),
        Ns(s.N),
        Nt(t.N),
        source(s, std::vector<double>(weights, weights + s.N), threads),
        locationState(t, {}, threads) {}

  const BallTree& src;
  const BallTree& locations;
  const double* scale;
  // The sources are the targets (the same tree): a point's pair with itself
  // is left out.
  const bool selfPairs;
  const index D, Ns, Nt;
  // Whether source node d and target node a hold a point's pair with itself.
  bool sharesPoints(index d, index a) const {
    return selfPairs && src.lower[d] <= locations.upper[a] && locations.lower[a] <= src.upper[d];
  }
  NodeState source, locationState;

  // The expansions: the derivative's order m (1 for positions, 2 for the
  // variance terms), the highest far-field order (0: no expansions), the
  // series tables and per term alpha of degree below their highest order
  // less one, and dimension k, the term alpha + e_k; per dimension the
  // scales 1 / sqrt(2 variance) and the factor that takes the scaled sums
  // back to the entries' units (1 / sqrt(2 variance) for positions, s_k for
  // the variance terms).
  unsigned m = 1;
  unsigned farOrder = 0;
  std::unique_ptr<GaussSeries> gs;
  // What the expansions are, for the rules' choice among them.
  ExpansionForm expansions;
  std::vector<uint32_t> child;
  std::vector<double> invs, unit;
  // The largest extent of a target node in kernel widths.
  double size(const BallTree& t, index n) const {
    const double* r = t.rangeOf(n);
    double most = 0.0;
    for (index k = 0; k < D; ++k) most = std::max(most, r[k] * std::sqrt(2 * scale[k]));
    return most;
  }
  // Single-precision direct sums: the weights over their largest, as floats,
  // and the log of its ratio to the smallest nonzero one.
  bool floats = false;
  std::vector<float> cf;
  double cScale = 1.0, cLogSpan = 0.0;

  // The exponents of the nearest and the farthest points of the two boxes,
  // sum_k s_k gap_k^2 and sum_k s_k far_k^2; far (and gap) also per
  // dimension, unscaled.
  void exponents(index d, index a, double& near, double& far, double* span, double* gaps = nullptr) const {
    const double* cd = src.centerOf(d);
    const double* rd = src.rangeOf(d);
    const double* ca = locations.centerOf(a);
    const double* ra = locations.rangeOf(a);
    near = 0.0;
    far = 0.0;
    for (index k = 0; k < D; ++k) {
      const double reach = ra[k] + rd[k];
      const double g = boxdistance::nearest(ca[k], cd[k], reach);
      const double f = boxdistance::farthest(ca[k], cd[k], reach);
      near += scale[k] * g * g;
      far += scale[k] * f * f;
      if (span) span[k] = f;
      if (gaps) gaps[k] = g;
    }
  }
};

void prepareFarField(Shared& shared) {
  const index D = shared.D;
  const unsigned farMax = farOrderFor(D);
  if (farMax == 0) return;
  shared.invs.resize(D);
  shared.unit.resize(D);
  for (index k = 0; k < D; ++k) {
    shared.invs[k] = std::sqrt(shared.scale[k]);
    if (!(shared.invs[k] > 0) || !std::isfinite(shared.invs[k])) return;
    shared.unit[k] = shared.m == 1 ? shared.invs[k] : shared.scale[k];
  }
  const unsigned P = farMax + 2;
  shared.farOrder = P - shared.m;
  shared.gs.reset(new GaussSeries(D, P));
  const GaussSeries& gs = *shared.gs;
  // alpha + e_k of each term of degree below P - 1, found among the terms of
  // the next degree.
  const size_t terms = gs.terms(P - 1), all = gs.terms(P);
  shared.child.assign(terms * D, 0);
  for (size_t a = 0; a < terms; ++a)
    for (index k = 0; k < D; ++k)
      for (size_t b = gs.terms(0); b < all; ++b) {
        const uint8_t* ea = gs.exponents(a);
        const uint8_t* eb = gs.exponents(b);
        bool same = true;
        for (index q = 0; q < D && same; ++q) same = eb[q] == ea[q] + (q == k ? 1 : 0);
        if (same) {
          shared.child[a * D + k] = uint32_t(b);
          break;
        }
      }
  // The bounds carry the derivative's factors, c_m = 2^(m/2) sqrt(m!) / 2 and
  // c'_m = 2^m sqrt(m!) / 2, and margins for their rounding.
  ExpansionForm& form = shared.expansions;
  form.derivative = shared.m;
  form.farOrder = shared.farOrder;
  form.outputs = D;
  form.densityPoints = shared.Ns;
  form.farFactor = shared.m == 1 ? std::sqrt(0.5) : std::sqrt(2.0);
  form.translatedFactor = shared.m == 1 ? 1.0 : 2 * std::sqrt(2.0);
  form.shrink = 1 - 1e-12;
  form.grow = UPPER_MARGIN;
  shared.source.scaleCoordinates(shared.invs.data());
  shared.locationState.scaleCoordinates(shared.invs.data());
  // Moments kept to the highest far-field order; the tails those of the
  // derivatives, from the points' own distances for nodes of
  // POINT_TAILS_MIN to POINT_TAILS_MAX points.
  shared.source.useSeries(shared.src, gs, shared.farOrder, shared.m, POINT_TAILS_MIN, POINT_TAILS_MAX);
  double cmax = 0.0, cmin = INFINITY;
  for (const double c : shared.source.w)
    if (c > 0) {
      cmax = std::max(cmax, c);
      cmin = std::min(cmin, c);
    }
  if (!(cmax > 0) || !std::isfinite(cmax)) return;
  shared.floats = true;
  shared.cScale = cmax;
  shared.cLogSpan = std::log(cmax / cmin) * (1 + 1e-12) + 1e-12;
  shared.cf.resize(shared.Ns);
  for (index j = 0; j < shared.Ns; ++j) shared.cf[j] = float(shared.source.w[j] / cmax);
}

void prepare(Shared& shared) {
  shared.source.computeSpreads(shared.src);
  shared.source.useDeviations();
  if (shared.D <= FAR_MAX_DIM) prepareFarField(shared);
}

// The variance terms' factor f = s (1 - 2 s delta^2) over separations
// delta in [gap, far]: the smallest and the largest |f| there (f is monotone
// in delta^2, so its largest magnitude is at an end, and it is 0 inside
// when 2 s delta^2 = 1 lies within).
inline double leastVarianceFactor(double s, double gap, double far) {
  const double lo = 2 * s * gap * gap, hi = 2 * s * far * far;
  if (lo >= 1) return s * (lo - 1);
  if (hi <= 1) return s * (1 - hi);
  return 0.0;
}
inline double mostVarianceFactor(double s, double gap, double far) {
  return s * std::max(std::fabs(1 - 2 * s * gap * gap), std::fabs(1 - 2 * s * far * far));
}

// The first walk: adds to lb (D per target node) lower bounds of each
// target's absolute-term sums, the bounds of a settled pair to its target
// node, the exact sums of a small pair to its target leaves. Variance: the
// terms of the variance derivative's factor instead of the position's.
template <bool Variance>
class LowerRule {
 public:
  LowerRule(const Shared& s, double* lowerBounds) : shared(&s), lb(lowerBounds), span(s.D), gaps(s.D) {}

  Visit score(index d, index a) {
    const NodeState& S = shared->source;
    const double W = S.W[d];
    if (!(W > 0)) return Visit::Settled;
    double near, far;
    shared->exponents(d, a, near, far, span.data(), gaps.data());
    const bool small =
        shared->locations.leafCount(a) <= LOWER_TARGETS && shared->src.leafCount(d) <= LOWER_SOURCES;
    if constexpr (Variance) {
      // A point's pair with itself is no term: such pairs are summed
      // exactly, without it.
      if (shared->sharesPoints(d, a)) return small ? Visit::Direct : Visit::Descend;
    }
    if (!small && !(far - near <= std::max(LOWER_SPREAD, near)) && near < LOWER_FAR) return Visit::Descend;
    // sum_s c_s K_ts |y_tk - x_sk| >= Kmin sum_s c_s |y_tk - x_sk|, and that
    // sum is at least W |y_tk - mean| (Jensen) and at least W (mad -
    // |y_tk - mean|) (the triangle inequality, about any centre), for every
    // y_t in the box; off bounds the rounding of the mean.
    const double Kmin = std::exp(-far * UPPER_MARGIN) * LOWER_MARGIN;
    if (!(Kmin > 0)) return Visit::Settled;
    if constexpr (Variance) {
      // sum_s c_s K_ts |f_k| >= W Kmin min |f_k| over the pair's separations.
      for (index k = 0; k < shared->D; ++k) {
        const double least = leastVarianceFactor(shared->scale[k], gaps[k], span[k]);
        if (least > 0) lb[size_t(a) * shared->D + k] += W * Kmin * least * LOWER_MARGIN;
      }
      return Visit::Settled;
    }
    const double* ca = shared->locations.centerOf(a);
    const double* ra = shared->locations.rangeOf(a);
    const double* cn = shared->src.centerOf(d);
    const double* rn = shared->src.rangeOf(d);
    const double* c0 = shared->src.centerOf(0);
    const double* mean = S.mean.data() + size_t(d) * shared->D;
    const double* mads = S.meanDeviation(shared->src, d);
    for (index k = 0; k < shared->D; ++k) {
      const double m = mean[k], mad = mads[k];
      const double off =
          1e-9 * (std::fabs(cn[k]) + rn[k] + std::fabs(m)) + 1e-12 * (std::fabs(cn[k] - c0[k]) + rn[k]);
      const double g = boxdistance::nearest(ca[k], m, ra[k]), f = boxdistance::farthest(ca[k], m, ra[k]);
      const double cross = (mad + off) / 2;  // where a - off and mad - a meet
      double dev = g >= cross ? g - off : (f <= cross ? mad - f : (mad - off) / 2);
      if (!(dev > 0)) continue;
      lb[size_t(a) * shared->D + k] += W * Kmin * shared->scale[k] * dev * LOWER_MARGIN;
    }
    return Visit::Settled;
  }

  void baseCase(index d, index a) {
    const index D = shared->D, Ns = shared->Ns, Nt = shared->Nt;
    const double* xs = shared->source.x.data();
    const double* yt = shared->locationState.x.data();
    const double* c = shared->source.w.data();
    for (index i = shared->locations.lower[a] - Nt; i <= shared->locations.upper[a] - Nt; ++i) {
      double* out = lb + size_t(Nt + i) * D;
      for (index j = shared->src.lower[d] - Ns; j <= shared->src.upper[d] - Ns; ++j) {
        double e = 0.0;
        for (index k = 0; k < D; ++k) {
          const double delta = yt[size_t(k) * Nt + i] - xs[size_t(k) * Ns + j];
          e += shared->scale[k] * delta * delta;
        }
        const double cK = c[j] * std::exp(-e);
        if (!(cK > 0)) continue;
        if constexpr (Variance) {
          if (shared->selfPairs && i == j) continue;
          for (index k = 0; k < D; ++k) {
            const double delta = yt[size_t(k) * Nt + i] - xs[size_t(k) * Ns + j];
            out[k] += cK * shared->scale[k] * std::fabs(1 - 2 * shared->scale[k] * delta * delta);
          }
        } else {
          for (index k = 0; k < D; ++k)
            out[k] += cK * shared->scale[k] * std::fabs(yt[size_t(k) * Nt + i] - xs[size_t(k) * Ns + j]);
        }
      }
    }
  }
  void afterChildren(index, index) {}
  traversal::Writes writes() const { return traversal::Writes::BelowLocation; }

 private:
  const Shared* shared;
  double* lb;
  std::vector<double> span, gaps;  // per-pair scratch
};

// The second walk, a rule of the list traversal over the target tree: per
// target node the list of source nodes it still meets. Each pair's allowed
// error is a fraction of the target node's budget, tol times the lowest lower
// bound below it in each dimension: the source node's share (half by weight,
// half by count, so that neither a few heavy sources nor many light ones
// starve the rest; the shares of the nodes that cover a target sum to at
// most 1) plus what the pairs settled before it left over (the slack, which
// passes on to the node's children). A pair is dropped when its terms'
// absolute values fit, summed from a far field of the source node's
// derivatives, added to the target node's local expansion (from the sources'
// points, or translated from their far field: the local expansion's
// derivatives are evaluated at the node's points as the walk leaves it), or
// summed directly (in single precision where its rounding fits), whichever
// fits and costs least; the rest is split. Variance: the terms of the
// variance derivative's factor (the second derivatives of the kernel), a
// point's pair with itself left out (pairs that hold one are summed
// directly).
//
// In scaled coordinates u = x / sqrt(2 v), with F(u) = sum_s c_s exp(-|u -
// u_s|^2), the position sums are G_k = unit_k (-1/2) dF/du_k and the variance
// sums V_k = unit_k (-1/2) d^2F/du_k^2. With h_alpha(x) = (-1)^|alpha|
// d^alpha exp(-|x|^2), a far field sum_alpha A_alpha h_alpha(u - c) has the
// m-th derivative (-1)^m sum_alpha A_alpha h_{alpha + m e_k}, and a local
// expansion sum_beta B_beta eps^beta the m-th derivative sum_gamma (gamma_k +
// 1) .. (gamma_k + m) B_{gamma + m e_k} eps^gamma. Cramer's inequality
// bounds what their truncation leaves out (GaussSeries.h), with the factor
// sqrt((alpha_k + 1) .. (alpha_k + m)) <= sqrt(m!) sqrt(C(n + m, m)) in the
// derivatives' tails T_m:
//   far field of order p:  c_m K^D exp(-dFF / 2) sum_s c_s T_m[p](sqrt(2) |delta_s|)
//   local of order p:      c_m K^D exp(-dL / 2) W T_m[p - m](sqrt(2) r_t)
//   translated, order p:   the far field's, plus
//                          c'_m K^D exp(-|c_t - c_s|^2 / 2) W T_0[0](2 r_s) T_m[p - m](2 r_t)
// with c_m = 2^(m/2) sqrt(m!) / 2 and c'_m = 2^m sqrt(m!) / 2, dFF the least
// squared distance from the source centre to the target box, dL that from
// the target centre to the source box, r the nodes' radii, each times unit_k
// in the entries' units.
template <bool Variance>
class ExpandRule {
 public:
  struct Carry {
    double slack = 0.0;  // the fraction of the budget left over by the pairs settled
  };
  struct Level {
    std::vector<double> local;  // the target node's local expansion
    // The target node's derivative tails at sqrt(2) r and 2 r, once needed.
    std::vector<double> tailA, tail2A;
    // Per dimension the fraction of the node's budget one unit of scaled
    // error takes (unit_k / (tol x lowest lower bound)).
    double perError = 0.0;
    bool haveLocal = false, haveTailA = false;
    unsigned localOrder = 0;
  };

  ExpandRule(Shared& s, const double* lowest, double tolerance, double* gradOut, double* sumsOut)
      : shared(&s), lbMin(lowest), tol(tolerance), grad(gradOut), sums(sumsOut), span(s.D), gaps(s.D) {
    if (s.floats && tolerance * FLOAT_SHARE >= FLOAT_MIN_TOL) {
      tolFloat = tolerance * FLOAT_SHARE;
      tol = tolerance - tolFloat;
    }
    if (tolFloat > 0) {
      buckets = Buckets::withFloats(s.D);
    }
    if (s.farOrder > 0) {
      const GaussSeries& gs = *s.gs;
      ExpansionForm form = s.expansions;
      form.direct = tolFloat > 0 ? GRADIENT_PAIR_COST_FLOAT : GRADIENT_PAIR_COST;
      planner.emplace(gs, s.D, form);
      const size_t all = gs.terms(gs.maxOrder());
      scratch.resize(gs.scratchSize());
      moments.resize(all);
      coeffs.resize(all);
      vectorScratch.resize(dt::seriesScratchSize(gs.vectorTerms(all)));
      sourceScratch.resize(dt::sourceScratchSize(gs.vectorTerms(all, true)));
      tailD.resize(gs.maxOrder() + 1);
      tail2D.resize(gs.maxOrder() + 1);
      pointScratch.resize(GaussSeries::TAIL_LANES * (gs.maxOrder() + 1));
    }
  }

  void prepareLevel(Level& level) {
    if (shared->farOrder == 0) return;
    const GaussSeries& gs = *shared->gs;
    level.local.assign(gs.terms(gs.maxOrder()), 0.0);
    level.tailA.assign(gs.maxOrder() + 1, 0.0);
    level.tail2A.assign(gs.maxOrder() + 1, 0.0);
  }
  bool isBucket(index a) const {
    const index n = shared->locations.leafCount(a);
    return buckets.holds(n, shared->size(shared->locations, a));
  }

  // First the pairs whose terms' bounds fit: most of their share is left
  // over, and passes on to the pairs that need more.
  void enter(index a, Level& level, std::vector<index>& list, bool, Carry& c) {
    level.haveLocal = false;
    level.haveTailA = false;
    level.localOrder = 0;
    level.perError = 0.0;
    if (shared->farOrder > 0)
      for (index k = 0; k < shared->D; ++k)
        level.perError = std::max(level.perError, perUnit(a, k, shared->unit[k]));
    for (index& d : list) {
      if (shared->sharesPoints(d, a)) continue;
      if (drop(d, a, c)) d = NONE;
    }
  }

  traversal::Pair decide(index d, index a, size_t, Level& level, bool bucket, Carry& c) {
    const bool both = shared->sharesPoints(d, a);
    const index nd = shared->src.leafCount(d);
    if (!both) {
      if (drop(d, a, c)) return traversal::Pair::Settled;
      if (shared->farOrder > 0 && nd > 1 && expand(d, a, level, c)) return traversal::Pair::Settled;
    }
    if (bucket && nd <= buckets.density) {
      if (!both) {
        const double allowed = share(d) + c.slack;
        const double used = tolFloat > 0 ? directFloat(d, a, allowed) : -1.0;
        if (used >= 0) {
          c.slack = allowed - used;
          return traversal::Pair::Settled;
        }
        // Where single precision does not fit, the children of a large node
        // may fit it, or settle otherwise, for less than a double sum.
        if (tolFloat > 0 && nd > FLOAT_SPLIT) return traversal::Pair::Split;
      }
      direct(d, a);
      c.slack += share(d);
      return traversal::Pair::Settled;
    }
    if (bucket || (nd > buckets.density && shared->size(shared->src, d) > shared->size(shared->locations, a)))
      return traversal::Pair::Split;
    return traversal::Pair::Defer;
  }

  // The local expansion's derivatives at the node's points.
  void leave(index a, Level& level, bool, Carry&) {
    if (!level.haveLocal) return;
    const Shared& s = *shared;
    const GaussSeries& gs = *s.gs;
    const index D = s.D, Nt = s.Nt, m = index(s.m);
    const unsigned q = level.localOrder - s.m;  // the derivatives' order
    const size_t terms = gs.terms(q);
    const double* ca = s.locations.centerOf(a);
    double centre[FAR_MAX_DIM];
    for (index k = 0; k < D; ++k) centre[k] = ca[k] * s.invs[k];
    const index i0 = s.locations.lower[a] - Nt, na = s.locations.leafCount(a);
    for (index k = 0; k < D; ++k) {
      // (gamma_k + 1) .. (gamma_k + m) B_{gamma + m e_k}, times -unit_k / 2.
      for (size_t g = 0; g < terms; ++g) {
        size_t b = g;
        double f = -0.5 * s.unit[k];
        for (index r = 0; r < m; ++r) {
          f *= double(gs.exponents(b)[k] + 1);
          b = s.child[b * D + k];
        }
        coeffs[g] = f * level.local[b];
      }
      dt::taylorSeries(gs.vectorTerms(terms), coeffs.data(), s.locationState.u.data() + i0, Nt, centre, na,
                       grad + size_t(k) * Nt + i0, vectorScratch.data());
    }
  }

  // Pairs dropped (boundPrunes), summed from far fields, added to local
  // expansions from their points and by translation, and point pairs summed
  // directly.
  traversal::Stats counts;

 private:
  // The pair's share of the target node's budget.
  double share(index d) const {
    return 0.5 * (shared->source.W[d] / shared->source.W[0]) +
           0.5 * (double(shared->src.leafCount(d)) / shared->Ns);
  }
  // The fraction of target node a's budget in dimension k that an error of
  // `error` (in the entries' units) takes: 0 for no error, +infinity where
  // the budget is 0.
  double perUnit(index a, index k, double error) const {
    if (!(error > 0)) return 0.0;
    const double budget = tol * lbMin[size_t(a) * shared->D + k];
    return budget > 0 ? error / budget : INFINITY;
  }

  // Drops the pair when the absolute values of its terms fit: each term
  // |c_s K_ts s_k (y_tk - x_sk)| is at most c_s Kmax s_k span_k (variance:
  // c_s Kmax times the largest |s_k (1 - 2 s_k delta^2)| over the pair's
  // separations).
  bool drop(index d, index a, Carry& c) {
    const double W = shared->source.W[d];
    const double allowed = share(d) + c.slack;
    if (!(W > 0)) {  // every term is 0
      c.slack = allowed;
      ++counts.boundPrunes;
      return true;
    }
    double near, far;
    shared->exponents(d, a, near, far, span.data(), gaps.data());
    const double Kmax = std::exp(-near * (1 - 1e-12)) * UPPER_MARGIN;
    double used = 0.0;
    for (index k = 0; k < shared->D && used <= allowed; ++k) {
      const double factor =
          Variance ? mostVarianceFactor(shared->scale[k], gaps[k], span[k]) : shared->scale[k] * span[k];
      used = std::max(used, perUnit(a, k, W * Kmax * factor * UPPER_MARGIN));
    }
    if (!(used <= allowed)) return false;
    c.slack = allowed - used;
    ++counts.boundPrunes;
    return true;
  }

  // The expansions for (d, a) when one fits the pair's allowance and costs
  // less than a direct sum (see the class comment for the bounds).
  bool expand(index d, index a, Level& level, Carry& c) {
    const Shared& s = *shared;
    const GaussSeries& gs = *s.gs;
    const index D = s.D, Nt = s.Nt, Ns = s.Ns;
    const unsigned m = s.m, pFar = s.farOrder;
    const double allowed = share(d) + c.slack;
    if (!(allowed > 0) || !(level.perError > 0) || !std::isfinite(level.perError)) return false;
    // The error allowed in scaled units.
    const double allowedE = allowed / level.perError;
    const double* cd = s.src.centerOf(d);
    const double* rd = s.src.rangeOf(d);
    const double* ca = s.locations.centerOf(a);
    const double* ra = s.locations.rangeOf(a);
    double dFF = 0.0, dL = 0.0, centres = 0.0;
    for (index k = 0; k < D; ++k) {
      const double apart = std::fabs(ca[k] - cd[k]) * s.invs[k];
      const double gFF = boxdistance::nearest(ca[k], cd[k], ra[k]) * s.invs[k];
      const double gL = boxdistance::nearest(ca[k], cd[k], rd[k]) * s.invs[k];
      dFF += gFF * gFF;
      dL += gL * gL;
      centres += apart * apart;
    }
    const index nd = s.src.leafCount(d), na = s.locations.leafCount(a);
    const double W = s.source.W[d];
    const ExpansionPair pair{nd, na, s.source.keepsMoments(d), level.haveLocal};
    if (!planner->worthBounding(pair)) return false;
    if (!level.haveTailA) {
      const double rA = s.locationState.radius(s.locations, a);
      gs.tails(std::sqrt(2.0) * rA, level.tailA.data(), m);
      gs.tails(2 * rA, level.tail2A.data(), m);
      level.haveTailA = true;
    }
    // The far field's truncation from the node's radius; where that needs
    // more than half the highest order, from the points' own distances.
    const double rD = s.source.radius(s.src, d);
    s.source.tails(std::sqrt(2.0) * rD, tailD.data());
    for (double& v : tailD) v *= W;
    const double* mt = tailD.data();
    const double magFF = planner->farFieldBound(dFF);
    if (!(magFF * mt[pFar / 2] <= allowedE)) {
      const double* own = s.source.pointTails(s.src, d, pointScratch.data());
      if (own != nullptr) mt = own;
    }
    gs.tails(2 * rD, tail2D.data(), 0);
    const ExpansionChoice choice = planner->choose(pair, magFF, planner->localBound(dL, W),
                                                   planner->translatedBound(centres, W, tail2D[0]), mt,
                                                   level.tailA.data(), level.tail2A.data(), allowedE);
    if (choice.kind == Expansion::None) return false;
    const unsigned p = choice.order;
    double x[FAR_MAX_DIM];
    if (choice.kind == Expansion::FarField) {
      const size_t terms = gs.terms(p), reach = gs.terms(p + m);
      const double* A = s.source.moments(s.src, d, p, moments.data(), moments.data(), sourceScratch.data());
      for (index k = 0; k < D; ++k) x[k] = cd[k] * s.invs[k];
      const index i0 = s.locations.lower[a] - Nt;
      // (-1)^m (-1/2) unit_k A_alpha at alpha + m e_k.
      for (index k = 0; k < D; ++k) {
        std::fill(coeffs.begin(), coeffs.begin() + long(reach), 0.0);
        const double f = (m == 1 ? 0.5 : -0.5) * s.unit[k];
        for (size_t t = 0; t < terms; ++t) {
          size_t b = t;
          for (unsigned r = 0; r < m; ++r) b = s.child[b * D + k];
          coeffs[b] = f * A[t];
        }
        dt::hermiteSeries(gs.vectorTerms(reach), coeffs.data(), s.locationState.u.data() + i0, Nt, x, na,
                          grad + size_t(k) * Nt + i0, vectorScratch.data());
      }
      ++counts.farFields;
      c.slack = allowed - choice.error * level.perError;
      return true;
    }
    if (!level.haveLocal) {
      std::fill(level.local.begin(), level.local.end(), 0.0);
      level.haveLocal = true;
    }
    if (choice.kind == Expansion::Translation) {
      const unsigned pf = p - m;
      const double* A = s.source.moments(s.src, d, pf, moments.data(), moments.data(), sourceScratch.data());
      for (index k = 0; k < D; ++k) x[k] = (ca[k] - cd[k]) * s.invs[k];
      gs.translate(A, gs.terms(pf), x, gs.terms(p), scratch.data(), level.local.data());
      level.localOrder = std::max(level.localOrder, p);
      ++counts.translations;
      c.slack = allowed - choice.error * level.perError;
      return true;
    }
    level.localOrder = std::max(level.localOrder, p);
    for (index k = 0; k < D; ++k) x[k] = ca[k] * s.invs[k];
    const index j0 = s.src.lower[d] - Ns;
    dt::hermiteSources(gs.vectorTerms(gs.terms(p), true), s.source.u.data() + j0, Ns, x,
                       s.source.w.data() + j0, nd, level.local.data(), sourceScratch.data());
    ++counts.locals;
    c.slack = allowed - choice.error * level.perError;
    return true;
  }

  // The pair summed directly in double precision (a point's pair with
  // itself left out of the variance terms).
  void direct(index d, index a) {
    const index Ns = shared->Ns, Nt = shared->Nt;
    const index j0 = shared->src.lower[d] - Ns, nS = shared->src.leafCount(d);
    const index i0 = shared->locations.lower[a] - Nt, nT = shared->locations.leafCount(a);
    counts.directPairs += uint64_t(nS) * nT;
    const double* xs = shared->source.x.data();
    const double* cs = shared->source.w.data();
    const double* yt = shared->locationState.x.data();
    if constexpr (Variance) {
      directBlocks(j0, nS, i0, nT, shared->sharesPoints(d, a),
                   [&](index jBegin, index jEnd, index iBegin, index iCount) {
                     dt::blockSumGaussianVarianceGradient(shared->D, xs + jBegin, Ns, cs + jBegin,
                                                          jEnd - jBegin, shared->scale, 0, yt + iBegin, Nt,
                                                          iCount, sums + iBegin, grad + iBegin, Nt);
                   });
    } else {
      dt::blockSumGaussianGradient(shared->D, xs + j0, Ns, cs + j0, nS, shared->scale, 0, yt + i0, Nt, nT,
                                   sums + i0, grad + i0, Nt);
    }
  }

  // The pair's sums in single precision when their error fits: relative to
  // the terms' absolute sums, within the share of the tolerance kept for it;
  // the part from the coordinates' rounding (and the far terms), absolute,
  // within the pair's allowance against each entry's lower bound. Returns
  // the fraction of the budget that part takes, or -1 where it does not fit.
  double directFloat(index d, index a, double allowed) {
    const Shared& s = *shared;
    const index D = s.D, Ns = s.Ns, Nt = s.Nt;
    const index j0 = s.src.lower[d] - Ns, nS = s.src.leafCount(d);
    const index i0 = s.locations.lower[a] - Nt, nT = s.locations.leafCount(a);
    const double* ca = s.locations.centerOf(a);
    const double* ra = s.locations.rangeOf(a);
    const double* cd = s.src.centerOf(d);
    const double* rd = s.src.rangeOf(d);
    double reachA[FAR_MAX_DIM], reachD[FAR_MAX_DIM];
    for (index k = 0; k < D; ++k) {
      reachA[k] = (ra[k] + 0x1p-40 * (std::fabs(ca[k]) + ra[k])) * s.invs[k];
      reachD[k] = (std::fabs(cd[k] - ca[k]) + rd[k] + 0x1p-40 * (std::fabs(cd[k]) + rd[k])) * s.invs[k];
    }
    const double W = s.source.W[d];
    const FloatPair pair{unsigned(D),
                         s.source.x.data() + j0,
                         s.locationState.x.data() + i0,
                         ca,
                         s.invs.data(),
                         reachA,
                         reachD,
                         size_t(Ns),
                         size_t(Nt),
                         size_t(nS),
                         size_t(nT),
                         s.cf.data() + j0,
                         s.cScale,
                         s.cLogSpan,
                         W * (1 + 1e-12)};
    double absolute;
    const double e = floatErrorBound(pair, absolute);
    // The terms' relative error (see floatGaussianGradientSums and
    // floatGaussianVarianceSums), against their absolute sums.
    const double uf = dt::kFloatUnitRoundoff, runs = (double(nS) / 16 + 2) * 0x1p-51;
    double rhoMost = 0.0;
    for (index k = 0; k < D; ++k) rhoMost = std::max(rhoMost, reachA[k]);
    const double rel = (e + (Variance ? 22.03 + 2.01 * rhoMost : 19.05) * uf + runs) * (1 + e) * (1 + 1e-9);
    if (!(rel <= tolFloat)) return -1;
    double near, far;
    s.exponents(d, a, near, far, span.data());
    const double Kmax = std::exp(-near * (1 - 1e-12)) * UPPER_MARGIN;
    double used = 0.0;
    for (index k = 0; k < D && used <= allowed; ++k) {
      // The part against the kernel sum, at most W Kmax, and the far terms
      // times their largest difference or factor; in the entries' units.
      const double reach = reachA[k] + reachD[k];
      const double part = Variance
                              ? (5.02 + 6.02 * reachA[k]) * uf * (1 + e) * W * Kmax +
                                    absolute * (1 + 2 * reach * reach) * (1 + 4 * uf)
                              : 2.02 * uf * reachA[k] * (1 + e) * W * Kmax + absolute * reach * (1 + 4 * uf);
      used = std::max(used, perUnit(a, k, s.unit[k] * part * UPPER_MARGIN));
    }
    if (!(used <= allowed)) return -1;
    scaled.assign(size_t(D) * nT, 0.0);
    if constexpr (Variance)
      floatGaussianVarianceSums(pair, floatScratch, scaled.data(), nT);
    else
      floatGaussianGradientSums(pair, floatScratch, scaled.data(), nT);
    for (index k = 0; k < D; ++k) {
      const double f = s.unit[k];
      for (index i = 0; i < nT; ++i) grad[size_t(k) * Nt + i0 + i] += f * scaled[size_t(k) * nT + i];
    }
    counts.directPairs += uint64_t(nS) * nT;
    counts.floatPairs += uint64_t(nS) * nT;
    return used;
  }

  Shared* shared;
  const double* lbMin;
  double tol;
  double* grad;
  double* sums;
  std::vector<double> span, gaps;  // per-pair scratch
  std::vector<double> scratch, moments, coeffs, vectorScratch, sourceScratch, tailD, tail2D, pointScratch,
      scaled;
  FloatScratch floatScratch;
  // The share of the tolerance kept for the single-precision sums' relative
  // rounding (0: they are not used).
  double tolFloat = 0.0;
  // The choice among the expansions (with them in use).
  std::optional<ExpansionPlanner> planner;
  Buckets buckets;
};

// The sums for one kind of term (see gaussianGradientSums).
template <bool Variance>
traversal::Stats gradientSums(const BallTree& sources, const double* c, const BallTree& targets,
                              const double* scale, double tol, unsigned threads, double* grad,
                              bool sameTree) {
  // A point's pair with itself is left out of the variance terms (a position
  // term of it is 0).
  const bool selfPairs = Variance && sameTree;
  const index D = targets.D, Nt = targets.N;
  std::fill(grad, grad + size_t(D) * Nt, 0.0);
  traversal::Stats counts;
  if (D == 0) return counts;
  // The target tree in fixed subtrees, each walked against the whole source
  // tree on its own: the units of work of the threads, taken in turn by
  // whichever is free. Every target's terms come from its own subtree's walk,
  // so the results are the same bits on any number of threads.
  const BallTree& t = targets;
  const std::vector<index> roots =
      traversal::subtreeRoots(t, CHUNK_DEPTH, [&](index n) { return t.leafCount(n) <= CHUNK_POINTS; });
  const unsigned workers = traversal::subtreeWorkers(uint64_t(sources.N) * Nt, threads, roots.size());
  Shared shared(sources, c, targets, scale, workers, selfPairs);
  shared.m = Variance ? 2 : 1;
  prepare(shared);
  auto eachRoot = [&](auto& rules) {
    using Rule = typename std::remove_reference_t<decltype(rules)>::value_type;
    std::vector<std::unique_ptr<traversal::DualTreeTraversal<Rule>>> walks;
    for (Rule& r : rules) walks.emplace_back(new traversal::DualTreeTraversal<Rule>(sources, targets, r));
    traversal::forEachSubtree(roots, workers, [&](size_t w, index a) { walks[w]->traverse(0, a); });
    for (const auto& walk : walks) counts.visits += walk->stats().visits;
  };

  // Lower bounds of the absolute-term sums: per target node, then summed
  // down to every target and the least of them taken up to every node.
  // With tol 0 only pairs whose terms are all 0 are dropped: no bound needed.
  std::vector<double> lb(2 * size_t(Nt) * D, 0.0);
  if (tol > 0) {
    std::vector<LowerRule<Variance>> rules(workers, LowerRule<Variance>(shared, lb.data()));
    eachRoot(rules);
  }
  walkDown(t, 0, [&](index n) {
    if (t.isLeaf(n)) return;
    for (const index ch : {t.leftch[n], t.rightch[n]}) {
      if (ch == NONE) continue;
      for (index k = 0; k < D; ++k) lb[size_t(ch) * D + k] += lb[size_t(n) * D + k];
    }
  });
  foldUp<index>(
      t, 0, [](index) { return false; }, [](index n) { return n; },
      [&](index n, index L, const index* right) {
        const index R = right ? *right : NONE;
        for (index k = 0; k < D; ++k) {
          const double l = lb[size_t(L) * D + k] * (L >= Nt ? LOWER_MARGIN : 1.0);
          const double r = R == NONE ? l : lb[size_t(R) * D + k] * (R >= Nt ? LOWER_MARGIN : 1.0);
          lb[size_t(n) * D + k] = std::min(l, r);
        }
        return n;
      });
  for (index i = Nt; i < 2 * Nt; ++i)
    for (index k = 0; k < D; ++k) lb[size_t(i) * D + k] *= LOWER_MARGIN;

  // The second walk over subtrees cut at buckets, each thread with its own
  // rule and list traversal.
  std::vector<double> sums(Nt, 0.0);
  struct Walk {
    ExpandRule<Variance> rule;
    traversal::ListTraversal<ExpandRule<Variance>> walk;
    Walk(Shared& s, const BallTree& src, const double* lowest, double tolerance, double* g, double* sumsOut,
         unsigned levels)
        : rule(s, lowest, tolerance, g, sumsOut), walk(src, s.locations, rule, levels) {}
  };
  const ExpandRule<Variance> shape(shared, lb.data(), tol, grad, sums.data());
  const std::vector<index> buckets =
      traversal::subtreeRoots(t, CHUNK_DEPTH, [&](index n) { return shape.isBucket(n); });
  const unsigned expandWorkers = traversal::subtreeWorkers(uint64_t(sources.N) * Nt, threads, buckets.size());
  const unsigned depth = traversal::treeDepth(t);
  std::vector<std::unique_ptr<Walk>> walks;
  for (unsigned w = 0; w < expandWorkers; ++w)
    walks.emplace_back(new Walk(shared, sources, lb.data(), tol, grad, sums.data(), depth));
  traversal::forEachSubtree(buckets, expandWorkers,
                            [&](size_t w, index a) { walks[w]->walk.traverse(0, a, {}); });
  for (const auto& walk : walks) {
    counts.add(walk->rule.counts);
    counts.add(walk->walk.stats());
  }
  return counts;
}

}  // namespace

traversal::Stats gaussianGradientSums(const BallTree& sources, const double* c, const BallTree& targets,
                                      const double* scale, double tol, unsigned threads, double* grad,
                                      GradientTerm term, bool sameTree) {
  return term == GradientTerm::Variance
             ? gradientSums<true>(sources, c, targets, scale, tol, threads, grad, sameTree)
             : gradientSums<false>(sources, c, targets, scale, tol, threads, grad, sameTree);
}

}  // namespace series
