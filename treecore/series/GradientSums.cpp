#include "treecore/series/GradientSums.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "treecore/kernels/VectorMath.h"
#include "treecore/parallel/Parallel.h"
#include "treecore/series/FloatDirect.h"
#include "treecore/series/GaussSeries.h"
#include "treecore/series/NodeState.h"
#include "treecore/traversal/DualTreeTraversal.h"
#include "treecore/traversal/Subtrees.h"
#include "treecore/trees/BoxDistance.h"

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
// The second walk sums a pair of at most this many targets and sources
// directly.
constexpr index DIRECT_TARGETS = 64;
constexpr index DIRECT_SOURCES = 256;
// A share of the tolerance is kept for the relative rounding of the
// single-precision direct sums, when they serve (up to FAR_MAX_DIM
// dimensions, tolerances from FLOAT_MIN_TOL).
constexpr double FLOAT_SHARE = 1.0 / 8;
constexpr double FLOAT_MIN_TOL = 2e-5;

// Far fields serve up to this dimension, from source nodes of at least
// FAR_MIN_SOURCES points (those of NodeState::KEEP_MOMENTS points or more
// keep their moments once computed).
constexpr unsigned FAR_MAX_DIM = 6;
constexpr index FAR_MIN_SOURCES = 64;
// Source nodes of FAR_MIN_SOURCES to POINT_TAILS_MAX points bound their far
// fields' remainders from their points' own distances as well as from their
// radius.
constexpr index POINT_TAILS_MAX = 8192;
// Highest far-field order by dimension.
unsigned farOrderFor(unsigned D) {
  static const unsigned orders[] = {0, 32, 20, 14, 10, 8, 6};
  return D < 7 ? orders[D] : 0;
}
// Cost model, in rough nanoseconds: a direct point pair, and per target one
// Hermite product and one multiply-add of a far-field term.
double directPairCost(unsigned D) { return 1.0 + 0.4 * D; }
constexpr double HERMITE_COST = 1.0;
constexpr double TERM_COST = 0.6;
constexpr double MOMENT_COST = 1.0;

// The target tree is cut into subtrees at this depth, or of at most this
// many points: the units of work of the threads, fixed whatever their number.
constexpr unsigned CHUNK_DEPTH = 8;
constexpr index CHUNK_POINTS = 1024;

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
        tgt(t),
        scale(sc),
        selfPairs(self),
        D(t.D),
        Ns(s.N),
        Nt(t.N),
        source(s, std::vector<double>(weights, weights + s.N), threads),
        target(t, {}, threads) {}

  const BallTree& src;
  const BallTree& tgt;
  const double* scale;
  // The sources are the targets (the same tree): a point's pair with itself
  // is left out.
  const bool selfPairs;
  const index D, Ns, Nt;
  // Whether source node d and target node a hold a point's pair with itself.
  bool sharesPoints(index d, index a) const {
    return selfPairs && src.lower[d] <= tgt.upper[a] && tgt.lower[a] <= src.upper[d];
  }
  NodeState source, target;

  // Far fields: the series tables (one order beyond the highest, for the
  // derivatives) and per term and dimension the term alpha + e_k.
  unsigned farOrder = 0;
  std::unique_ptr<GaussSeries> gs;
  std::vector<uint32_t> child;
  std::vector<double> invs;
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
    const double* ca = tgt.centerOf(a);
    const double* ra = tgt.rangeOf(a);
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

void prepareFarField(Shared& sh) {
  const index D = sh.D;
  const unsigned pmax = farOrderFor(D);
  if (pmax == 0) return;
  sh.invs.resize(D);
  for (index k = 0; k < D; ++k) {
    sh.invs[k] = std::sqrt(sh.scale[k]);
    if (!(sh.invs[k] > 0) || !std::isfinite(sh.invs[k])) return;
  }
  sh.farOrder = pmax;
  sh.gs.reset(new GaussSeries(D, pmax + 1));
  const GaussSeries& gs = *sh.gs;
  // alpha + e_k of each term of degree below pmax, found among the terms of
  // the next degree.
  const size_t terms = gs.terms(pmax), all = gs.terms(pmax + 1);
  sh.child.assign(terms * D, 0);
  for (size_t a = 0; a < terms; ++a)
    for (index k = 0; k < D; ++k)
      for (size_t b = gs.terms(0); b < all; ++b) {
        const uint8_t* ea = gs.exponents(a);
        const uint8_t* eb = gs.exponents(b);
        bool same = true;
        for (index m = 0; m < D && same; ++m) same = eb[m] == ea[m] + (m == k ? 1 : 0);
        if (same) {
          sh.child[a * D + k] = uint32_t(b);
          break;
        }
      }
  sh.source.scaleCoordinates(sh.invs.data());
  sh.target.scaleCoordinates(sh.invs.data());
  // Moments kept to the highest order; the tails those of the derivatives,
  // from the points' own distances for nodes of at most POINT_TAILS_MAX.
  sh.source.useSeries(sh.src, gs, pmax, true, FAR_MIN_SOURCES, POINT_TAILS_MAX);
  double cmax = 0.0, cmin = INFINITY;
  for (const double c : sh.source.w)
    if (c > 0) {
      cmax = std::max(cmax, c);
      cmin = std::min(cmin, c);
    }
  if (!(cmax > 0) || !std::isfinite(cmax)) return;
  sh.floats = true;
  sh.cScale = cmax;
  sh.cLogSpan = std::log(cmax / cmin) * (1 + 1e-12) + 1e-12;
  sh.cf.resize(sh.Ns);
  for (index j = 0; j < sh.Ns; ++j) sh.cf[j] = float(sh.source.w[j] / cmax);
}

void prepare(Shared& sh) {
  sh.source.computeSpreads(sh.src);
  sh.source.useDeviations();
  if (sh.D <= FAR_MAX_DIM) prepareFarField(sh);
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
  LowerRule(const Shared& s, double* lowerBounds) : sh(&s), lb(lowerBounds), span(s.D), gaps(s.D) {}

  Visit score(index d, index a) {
    const NodeState& S = sh->source;
    const double W = S.W[d];
    if (!(W > 0)) return Visit::Settled;
    double near, far;
    sh->exponents(d, a, near, far, span.data(), gaps.data());
    const bool small = sh->tgt.leafCount(a) <= LOWER_TARGETS && sh->src.leafCount(d) <= LOWER_SOURCES;
    if constexpr (Variance) {
      // A point's pair with itself is no term: such pairs are summed
      // exactly, without it.
      if (sh->sharesPoints(d, a)) return small ? Visit::Direct : Visit::Descend;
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
      for (index k = 0; k < sh->D; ++k) {
        const double least = leastVarianceFactor(sh->scale[k], gaps[k], span[k]);
        if (least > 0) lb[size_t(a) * sh->D + k] += W * Kmin * least * LOWER_MARGIN;
      }
      return Visit::Settled;
    }
    const double* ca = sh->tgt.centerOf(a);
    const double* ra = sh->tgt.rangeOf(a);
    const double* cn = sh->src.centerOf(d);
    const double* rn = sh->src.rangeOf(d);
    const double* c0 = sh->src.centerOf(0);
    const double* mean = S.mean.data() + size_t(d) * sh->D;
    const double* mads = S.meanDeviation(sh->src, d);
    for (index k = 0; k < sh->D; ++k) {
      const double m = mean[k], mad = mads[k];
      const double off =
          1e-9 * (std::fabs(cn[k]) + rn[k] + std::fabs(m)) + 1e-12 * (std::fabs(cn[k] - c0[k]) + rn[k]);
      const double g = boxdistance::nearest(ca[k], m, ra[k]), f = boxdistance::farthest(ca[k], m, ra[k]);
      const double cross = (mad + off) / 2;  // where a - off and mad - a meet
      double dev = g >= cross ? g - off : (f <= cross ? mad - f : (mad - off) / 2);
      if (!(dev > 0)) continue;
      lb[size_t(a) * sh->D + k] += W * Kmin * sh->scale[k] * dev * LOWER_MARGIN;
    }
    return Visit::Settled;
  }

  void baseCase(index d, index a) {
    const index D = sh->D, Ns = sh->Ns, Nt = sh->Nt;
    const double* xs = sh->source.x.data();
    const double* yt = sh->target.x.data();
    const double* c = sh->source.w.data();
    for (index i = sh->tgt.lower[a] - Nt; i <= sh->tgt.upper[a] - Nt; ++i) {
      double* out = lb + size_t(Nt + i) * D;
      for (index j = sh->src.lower[d] - Ns; j <= sh->src.upper[d] - Ns; ++j) {
        double e = 0.0;
        for (index k = 0; k < D; ++k) {
          const double delta = yt[size_t(k) * Nt + i] - xs[size_t(k) * Ns + j];
          e += sh->scale[k] * delta * delta;
        }
        const double cK = c[j] * std::exp(-e);
        if (!(cK > 0)) continue;
        if constexpr (Variance) {
          if (sh->selfPairs && i == j) continue;
          for (index k = 0; k < D; ++k) {
            const double delta = yt[size_t(k) * Nt + i] - xs[size_t(k) * Ns + j];
            out[k] += cK * sh->scale[k] * std::fabs(1 - 2 * sh->scale[k] * delta * delta);
          }
        } else {
          for (index k = 0; k < D; ++k)
            out[k] += cK * sh->scale[k] * std::fabs(yt[size_t(k) * Nt + i] - xs[size_t(k) * Ns + j]);
        }
      }
    }
  }
  void afterChildren(index, index) {}
  traversal::Writes writes() const { return traversal::Writes::BelowLocation; }

 private:
  const Shared* sh;
  double* lb;
  std::vector<double> span, gaps;  // per-pair scratch
};

// The second walk: drops the pairs the bounds allow, sums a pair from a far
// field when it fits and costs less, and sums the others directly into grad
// (and their kernel sums into sums, which are not used). Once either node
// of a pair is small, it splits the larger side alone (targets of more than
// DIRECT_TARGETS points first, then sources of more than DIRECT_SOURCES) so
// that the direct sums get blocks of many sources and many targets.
// Variance: the terms of the variance derivative's factor, without far
// fields or single-precision sums (their relative rounding would be charged
// against sums whose terms may cancel), a point's pair with itself left out.
template <bool Variance>
class PruneRule {
 public:
  // Only the pairs score() sends to baseCase are summed directly.
  static constexpr uint64_t DIRECT_PAIRS = 0;

  PruneRule(Shared& s, const double* lowest, double tolerance, double* gradOut, double* sumsOut)
      : sh(&s),
        lbMin(lowest),
        tol(tolerance),
        grad(gradOut),
        sums(sumsOut),
        span(s.D > 0 ? s.D : 1),
        gaps(s.D > 0 ? s.D : 1) {
    if (!Variance && s.floats && tolerance * FLOAT_SHARE >= FLOAT_MIN_TOL) {
      tolFloat = tolerance * FLOAT_SHARE;
      tol = tolerance - tolFloat;
    }
    if (s.farOrder > 0) {
      const GaussSeries& gs = *s.gs;
      scratch.resize(gs.scratchSize());
      hermite.resize(gs.terms(s.farOrder + 1));
      moments.resize(gs.terms(s.farOrder));
      sourceScratch.resize(dt::sourceScratchSize(gs.vectorTerms(gs.terms(s.farOrder), true)));
      whole.resize(gs.maxOrder() + 1);
      bound.resize(gs.maxOrder() + 1);
      pointScratch.resize(GaussSeries::TAIL_LANES * (gs.maxOrder() + 1));
    }
  }

  Visit score(index d, index a) {
    if (settle(d, a)) return Visit::Settled;
    const bool fewTargets = sh->tgt.leafCount(a) <= DIRECT_TARGETS;
    const bool fewSources = sh->src.leafCount(d) <= DIRECT_SOURCES;
    if (!fewTargets && !fewSources) return Visit::Descend;
    if (!fewTargets) return Visit::DescendLocation;
    if (!fewSources) return Visit::DescendDensity;
    return Visit::Direct;
  }

  void baseCase(index d, index a) {
    const index Ns = sh->Ns, Nt = sh->Nt;
    const index j0 = sh->src.lower[d] - Ns, nS = sh->src.leafCount(d);
    const index i0 = sh->tgt.lower[a] - Nt, nT = sh->tgt.leafCount(a);
    counts.directPairs += uint64_t(nS) * nT;
    if constexpr (Variance) {
      const double* xs = sh->source.x.data();
      const double* cs = sh->source.w.data();
      const double* yt = sh->target.x.data();
      auto block = [&](index jBegin, index jEnd, index iBegin, index iCount) {
        if (jEnd > jBegin && iCount > 0)
          dt::blockSumGaussianVarianceGradient(sh->D, xs + jBegin, Ns, cs + jBegin, jEnd - jBegin, sh->scale,
                                               0, yt + iBegin, Nt, iCount, sums + iBegin, grad + iBegin, Nt);
      };
      if (!sh->sharesPoints(d, a)) {
        block(j0, j0 + nS, i0, nT);
        return;
      }
      // Each target sums the sources before and after its own point.
      for (index i = i0; i < i0 + nT; ++i) {
        if (i < j0 || i >= j0 + nS) {
          block(j0, j0 + nS, i, 1);
        } else {
          block(j0, i, i, 1);
          block(i + 1, j0 + nS, i, 1);
        }
      }
    } else {
      if (tolFloat > 0 && directFloat(d, a)) {
        counts.floatPairs += uint64_t(nS) * nT;
        return;
      }
      dt::blockSumGaussianGradient(sh->D, sh->source.x.data() + j0, Ns, sh->source.w.data() + j0, nS,
                                   sh->scale, 0, sh->target.x.data() + i0, Nt, nT, sums + i0, grad + i0, Nt);
    }
  }
  void afterChildren(index, index) {}
  traversal::Writes writes() const { return traversal::Writes::BelowLocation; }

  // Pairs dropped (boundPrunes), summed from far fields and point pairs
  // summed directly.
  traversal::Stats counts;

 private:
  // The pair's sums in single precision when their error fits: relative to
  // the terms' absolute sums, within the share of the tolerance kept for it;
  // the part from the coordinates' rounding (and the far terms), absolute,
  // within the pair's share of the rest against each entry's lower bound.
  bool directFloat(index d, index a) {
    const Shared& s = *sh;
    const index D = s.D, Ns = s.Ns, Nt = s.Nt;
    const index j0 = s.src.lower[d] - Ns, nS = s.src.leafCount(d);
    const index i0 = s.tgt.lower[a] - Nt, nT = s.tgt.leafCount(a);
    const double* ca = s.tgt.centerOf(a);
    const double* ra = s.tgt.rangeOf(a);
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
                         s.target.x.data() + i0,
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
    // The terms' relative error: the kernel values' and the products' with
    // the float differences (see floatGaussianGradientSums), generously.
    const double rel = floatErrorBound(pair, absolute) + 4.01 * dt::kFloatUnitRoundoff;
    if (!(rel <= tolFloat)) return false;
    double near, far;
    s.exponents(d, a, near, far, span.data());
    const double Kmax = std::exp(-near * (1 - 1e-12)) * UPPER_MARGIN;
    const double share = 0.5 * (W / s.source.W[0]) + 0.5 * (double(nS) / s.Ns);
    for (index k = 0; k < D; ++k) {
      const double reach = reachA[k] + reachD[k];
      // Each difference within 1.0001 u_f of the reach, twice over
      // (generously), on terms of at most W Kmax in all; the far terms'
      // part of the sums times their largest difference. Scaled back by
      // invs_k, as the entries are.
      const double part =
          s.invs[k] * (2.0004 * dt::kFloatUnitRoundoff * reach * W * Kmax * (1 + rel) + absolute * reach) *
          UPPER_MARGIN;
      if (!(part <= tol * share * lbMin[size_t(a) * D + k])) return false;
    }
    scaled.assign(size_t(D) * nT, 0.0);
    floatGaussianGradientSums(pair, floatScratch, scaled.data(), nT);
    for (index k = 0; k < D; ++k)
      for (index i = 0; i < nT; ++i) grad[size_t(k) * Nt + i0 + i] += s.invs[k] * scaled[size_t(k) * nT + i];
    return true;
  }

  // Drops the pair, or sums it from a far field, when its bounds allow.
  bool settle(index d, index a) {
    const double W = sh->source.W[d];
    if (!(W > 0)) {  // every term is 0
      ++counts.boundPrunes;
      return true;
    }
    // A point's pair with itself is left out exactly, by the direct sums.
    if (Variance && sh->sharesPoints(d, a)) return false;
    double near, far;
    sh->exponents(d, a, near, far, span.data(), gaps.data());
    // Each term |c_s K_ts s_k (y_tk - x_sk)| is at most c_s Kmax s_k span_k;
    // the pair's share of the allowed error: half by weight, half by count,
    // so that neither a few heavy sources nor many light ones starve the
    // rest.
    const double Kmax = std::exp(-near * (1 - 1e-12)) * UPPER_MARGIN;
    const double share = 0.5 * (W / sh->source.W[0]) + 0.5 * (double(sh->src.leafCount(d)) / sh->Ns);
    bool drop = true;
    for (index k = 0; k < sh->D && drop; ++k) {
      const double factor =
          Variance ? mostVarianceFactor(sh->scale[k], gaps[k], span[k]) : sh->scale[k] * span[k];
      const double most = W * Kmax * factor * UPPER_MARGIN;
      drop = most <= tol * share * lbMin[size_t(a) * sh->D + k];
    }
    if (drop) {
      ++counts.boundPrunes;
      return true;
    }
    if (!Variance && sh->farOrder > 0 && sh->src.leafCount(d) >= FAR_MIN_SOURCES && farField(d, a, share)) {
      ++counts.farFields;
      return true;
    }
    return false;
  }

  // The pair from the far field of d's points about its centre, when an
  // order fits the pair's share and costs less than the direct sum. In
  // scaled coordinates, with x = u_t - c and moments A_alpha = sum_s c_s
  // delta_s^alpha / alpha!, the sum sum_s c_s K_ts (u_tk - u_sk) is
  // -1/2 d/dx_k of the far field, 1/2 sum_alpha A_alpha h_{alpha + e_k}(x),
  // and G_tk is sqrt(s_k) times that. By Cramer's inequality the terms of
  // degree n >= p leave out at most
  //   1/2 sqrt(2) K^D exp(-|x|^2 / 2) sum_s c_s sqrt(n + 1) a_n(sqrt(2) |delta_s|)
  // (a_n the far field's own tail terms): the sources' derivative tails,
  // from their own distances or, bounding every distance by the radius, W
  // times the tails at the radius.
  bool farField(index d, index a, double share) {
    const Shared& s = *sh;
    const GaussSeries& gs = *s.gs;
    const index D = s.D, Nt = s.Nt;
    const index nS = s.src.leafCount(d), nT = s.tgt.leafCount(a);
    const double costDirect = double(nS) * nT * directPairCost(D);
    if (!(double(nT) * (double(gs.terms(2)) * HERMITE_COST + 20) < costDirect)) return false;
    const double* cd = s.src.centerOf(d);
    const double* ca = s.tgt.centerOf(a);
    const double* ra = s.tgt.rangeOf(a);
    double dFF = 0.0, allowed = INFINITY;
    for (index k = 0; k < D; ++k) {
      const double g = boxdistance::nearest(ca[k], cd[k], ra[k]) * s.invs[k];
      dFF += g * g;
      allowed = std::min(allowed, tol * share * lbMin[size_t(a) * D + k] / s.invs[k]);
    }
    if (!(allowed > 0)) return false;
    const unsigned pmax = s.farOrder;
    const double W = s.source.W[d];
    s.source.tails(std::sqrt(2.0) * s.source.radius(s.src, d), whole.data());
    const double* own = s.source.pointTails(s.src, d, pointScratch.data());
    for (unsigned q = 0; q <= pmax; ++q)
      bound[q] = (own != nullptr ? std::min(own[q], W * whole[q]) : W * whole[q]) * UPPER_MARGIN;
    const double* tail = bound.data();
    const double mag =
        0.5 * std::sqrt(2.0) * gs.cramerFactor() * std::exp(-0.5 * dFF * (1 - 1e-12)) * UPPER_MARGIN;
    // The rounding of the moments, the Hermite recurrences and the sums,
    // each within a few eps per term of the sum of absolute values that
    // tail[0] bounds.
    auto rounding = [&](unsigned p) {
      return 4 * DBL_EPSILON * (double(nS) + double(gs.terms(p + 1)) + (D + 4.0) * (p + 1) + 16) * (p + 3);
    };
    unsigned p = 1;
    double err = INFINITY;
    for (; p <= pmax; ++p) {
      err = mag * (tail[p] + rounding(p) * tail[0]);
      if (err <= allowed) break;
    }
    if (!(err <= allowed)) return false;
    const size_t terms = gs.terms(p), reach = gs.terms(p + 1);
    const bool cached = s.source.keepsMoments(d);
    const double costFar = double(nT) * (double(reach) * HERMITE_COST + D * double(terms) * TERM_COST + 20) +
                           (cached ? 0.0 : double(nS) * double(terms) * MOMENT_COST);
    if (!(costFar < costDirect)) return false;
    const double* A = s.source.moments(s.src, d, p, moments.data(), moments.data(), sourceScratch.data());
    const double* ut = s.target.u.data();
    double x[FAR_MAX_DIM];
    for (index i = s.tgt.lower[a] - Nt; i <= s.tgt.upper[a] - Nt; ++i) {
      for (index k = 0; k < D; ++k) x[k] = ut[size_t(k) * Nt + i] - cd[k] * s.invs[k];
      const double e = gs.hermite(x, reach, scratch.data(), hermite.data());
      for (index k = 0; k < D; ++k) {
        const uint32_t* up = s.child.data() + k;
        double sum = 0.0;
        for (size_t t = 0; t < terms; ++t) sum += A[t] * hermite[up[t * D]];
        grad[size_t(k) * Nt + i] += s.invs[k] * (0.5 * e * sum);
      }
    }
    return true;
  }

  Shared* sh;
  const double* lbMin;
  double tol;
  double* grad;
  double* sums;
  std::vector<double> span, gaps;  // per-pair scratch
  std::vector<double> scratch, hermite, moments, sourceScratch, whole, bound, pointScratch, scaled;
  FloatScratch floatScratch;
  // The share of the tolerance kept for the single-precision sums' relative
  // rounding (0: they are not used).
  double tolFloat = 0.0;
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
  Shared sh(sources, c, targets, scale, workers, selfPairs);
  prepare(sh);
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
    std::vector<LowerRule<Variance>> rules(workers, LowerRule<Variance>(sh, lb.data()));
    eachRoot(rules);
  }
  for (index n = 0; n < Nt; ++n) {
    if (t.isUnusedSlot(n)) continue;
    for (const index ch : {t.leftch[n], t.rightch[n]}) {
      if (ch == NONE) continue;
      for (index k = 0; k < D; ++k) lb[size_t(ch) * D + k] += lb[size_t(n) * D + k];
    }
  }
  for (index n = Nt; n-- > 0;) {
    if (t.isUnusedSlot(n)) continue;
    const index L = t.leftch[n], R = t.rightch[n];
    for (index k = 0; k < D; ++k) {
      const double l = lb[size_t(L) * D + k] * (L >= Nt ? LOWER_MARGIN : 1.0);
      const double r = R == NONE ? l : lb[size_t(R) * D + k] * (R >= Nt ? LOWER_MARGIN : 1.0);
      lb[size_t(n) * D + k] = std::min(l, r);
    }
  }
  for (index i = Nt; i < 2 * Nt; ++i)
    for (index k = 0; k < D; ++k) lb[size_t(i) * D + k] *= LOWER_MARGIN;

  std::vector<double> sums(Nt, 0.0);
  std::vector<PruneRule<Variance>> rules(workers, PruneRule<Variance>(sh, lb.data(), tol, grad, sums.data()));
  eachRoot(rules);
  for (const PruneRule<Variance>& r : rules) counts.add(r.counts);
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
