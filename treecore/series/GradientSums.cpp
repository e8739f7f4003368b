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
#include "treecore/series/GaussSeries.h"
#include "treecore/traversal/DualTreeTraversal.h"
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
// Far fields serve up to this dimension, from source nodes of at least
// FAR_MIN_SOURCES points; those of at least FAR_CACHE_MIN keep their moments
// once computed.
constexpr unsigned FAR_MAX_DIM = 6;
constexpr index FAR_MIN_SOURCES = 64;
constexpr index FAR_CACHE_MIN = 512;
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
// Calls of fewer point pairs than this run on one thread.
constexpr uint64_t SERIAL_PAIRS = uint64_t(1) << 22;

// Generous margins for the rounding of the bounds: a lower bound is shrunk,
// an upper bound grown, by these factors.
constexpr double LOWER_MARGIN = 1 - 1e-6;
constexpr double UPPER_MARGIN = 1 + 1e-9;

// What both walks read: the points laid out for the direct sums
// (dimension-major, in leaf order) and, per source node, its weight, its
// weighted mean and its weighted mean absolute deviation from that mean.
struct Shared {
  Shared(const BallTree& s, const double* weights, const BallTree& t, const double* sc)
      : src(s), tgt(t), c(weights), scale(sc), D(t.D), Ns(s.N), Nt(t.N) {}

  const BallTree& src;
  const BallTree& tgt;
  const double* c;
  const double* scale;
  const index D, Ns, Nt;
  std::vector<double> xs, yt;          // D x Ns and D x Nt
  std::vector<double> nodeC;           // per source node
  std::vector<double> mean, mad, off;  // D per source node; off: the mean's rounding, bounded

  // Far fields: the series tables (one order beyond the highest, for the
  // derivatives), per term and dimension the term alpha + e_k, the scaled
  // coordinates (u = x sqrt(s)), per source node the largest scaled distance
  // of its points from its centre, and the kept moments.
  unsigned farOrder = 0;
  std::unique_ptr<GaussSeries> gs;
  std::vector<uint32_t> child;
  std::vector<double> invs, us, ut, radius;
  // Per source node of at least FAR_MIN_SOURCES points, bounds of
  // sum_s c_s tail_p(sqrt(2) |delta_s|) for p = 0 .. farOrder (derivativeTails).
  std::vector<uint32_t> tailSlot;
  std::vector<double> pointTails;
  std::vector<uint32_t> cacheSlot;
  std::vector<double> cache;
  std::unique_ptr<std::once_flag[]> cacheOnce;

  // The exponents of the nearest and the farthest points of the two boxes,
  // sum_k s_k gap_k^2 and sum_k s_k far_k^2; far also per dimension, unscaled.
  void exponents(index d, index a, double& near, double& far, double* span) const {
    const double* cR = src.centerOf(d);
    const double* rR = src.rangeOf(d);
    const double* cQ = tgt.centerOf(a);
    const double* rQ = tgt.rangeOf(a);
    near = 0.0;
    far = 0.0;
    for (index k = 0; k < D; ++k) {
      const double reach = rQ[k] + rR[k];
      const double g = boxdistance::nearest(cQ[k], cR[k], reach);
      const double f = boxdistance::farthest(cQ[k], cR[k], reach);
      near += scale[k] * g * g;
      far += scale[k] * f * f;
      if (span) span[k] = f;
    }
  }
};

// tail[p] = sum_{n >= p} sqrt(n + 1) sqrt(C(n+D-1, D-1)) rho^n / sqrt(n!) for
// p = 0 .. pmax, the tail past pmax bounded by a geometric series once the
// ratio of consecutive terms (which falls with n) is below 1/2; all +infinity
// when the terms cannot be summed.
void derivativeTails(unsigned D, unsigned pmax, double rho, double* tail) {
  const double inf = INFINITY;
  double term[MAX_ORDER + 1];
  double b = 1.0;
  auto ratio = [&](unsigned n) {
    return rho * std::sqrt(double(n + D)) / double(n + 1) * std::sqrt(double(n + 2) / double(n + 1));
  };
  unsigned n = 0;
  for (; n < pmax; ++n) {
    term[n] = b;
    b *= ratio(n);
  }
  double rest = 0.0;
  for (;; ++n) {
    const double r = ratio(n);
    if (r < 0.5 || b == 0.0) {
      rest += b / (1.0 - r);
      break;
    }
    if (n >= 400 || !std::isfinite(b) || !(rho >= 0)) {
      for (unsigned p = 0; p <= pmax; ++p) tail[p] = inf;
      return;
    }
    rest += b;
    b *= r;
  }
  tail[pmax] = rest * UPPER_MARGIN;
  for (unsigned p = pmax; p-- > 0;) tail[p] = (tail[p + 1] + term[p]) * UPPER_MARGIN;
}

void prepareFarField(Shared& sh) {
  const index D = sh.D, Ns = sh.Ns, Nt = sh.Nt;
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
  sh.us.resize(sh.xs.size());
  for (index k = 0; k < D; ++k)
    for (index j = 0; j < Ns; ++j) sh.us[size_t(k) * Ns + j] = sh.xs[size_t(k) * Ns + j] * sh.invs[k];
  sh.ut.resize(sh.yt.size());
  for (index k = 0; k < D; ++k)
    for (index i = 0; i < Nt; ++i) sh.ut[size_t(k) * Nt + i] = sh.yt[size_t(k) * Nt + i] * sh.invs[k];
  sh.radius.assign(2 * size_t(Ns), 0.0);
  sh.cacheSlot.assign(2 * size_t(Ns), NONE);
  uint32_t slots = 0;
  for (index n = 0; n < Ns; ++n) {
    if (n == Ns - 1 && Ns > 1) continue;
    const double* c = sh.src.centerOf(n);
    double widest = 0.0;
    for (index j = sh.src.lower[n] - Ns; j <= sh.src.upper[n] - Ns; ++j) {
      double r2 = 0.0;
      for (index k = 0; k < D; ++k) {
        const double e = sh.us[size_t(k) * Ns + j] - c[k] * sh.invs[k];
        r2 += e * e;
      }
      widest = std::max(widest, r2);
    }
    // The rounding of the scaled coordinates, generously.
    sh.radius[n] = std::sqrt(widest) * (1 + 1e-12) + 1e-300;
    if (sh.src.leafCount(n) >= FAR_CACHE_MIN) sh.cacheSlot[n] = slots++;
  }
  sh.cache.resize(size_t(slots) * terms);
  sh.cacheOnce.reset(new std::once_flag[slots > 0 ? slots : 1]);

  sh.tailSlot.assign(2 * size_t(Ns), NONE);
  uint32_t tails = 0;
  for (index n = 0; n < Ns; ++n)
    if (!(n == Ns - 1 && Ns > 1) && sh.src.leafCount(n) >= FAR_MIN_SOURCES) sh.tailSlot[n] = tails++;
  sh.pointTails.assign(size_t(tails) * (pmax + 1), 0.0);
  std::vector<double> one(pmax + 1), whole(pmax + 1);
  for (index n = 0; n < Ns; ++n) {
    if (sh.tailSlot[n] == NONE) continue;
    double* m = sh.pointTails.data() + size_t(sh.tailSlot[n]) * (pmax + 1);
    // W tail_p(sqrt(2) radius), and where the node is not too large, the
    // points' own sum when less.
    derivativeTails(D, pmax, std::sqrt(2.0) * sh.radius[n], whole.data());
    if (sh.src.leafCount(n) > POINT_TAILS_MAX) {
      for (unsigned q = 0; q <= pmax; ++q) m[q] = sh.nodeC[n] * whole[q] * UPPER_MARGIN;
      continue;
    }
    const double* c = sh.src.centerOf(n);
    for (index j = sh.src.lower[n] - Ns; j <= sh.src.upper[n] - Ns; ++j) {
      double r2 = 0.0;
      for (index k = 0; k < D; ++k) {
        const double e = sh.us[size_t(k) * Ns + j] - c[k] * sh.invs[k];
        r2 += e * e;
      }
      derivativeTails(D, pmax, std::sqrt(2 * r2) * (1 + 1e-12), one.data());
      for (unsigned q = 0; q <= pmax; ++q) m[q] += sh.c[j] * one[q];
    }
    // The rounding of the sums: a few eps per point, generously.
    for (unsigned q = 0; q <= pmax; ++q) m[q] = std::min(m[q], sh.nodeC[n] * whole[q]) * UPPER_MARGIN;
  }
}

void prepare(Shared& sh) {
  const index D = sh.D, Ns = sh.Ns, Nt = sh.Nt;
  const BallTree& s = sh.src;
  sh.xs.resize(size_t(D) * Ns);
  sh.yt.resize(size_t(D) * Nt);
  for (index j = 0; j < Ns; ++j)
    for (index k = 0; k < D; ++k) sh.xs[size_t(k) * Ns + j] = s.centerOf(Ns + j)[k];
  for (index i = 0; i < Nt; ++i)
    for (index k = 0; k < D; ++k) sh.yt[size_t(k) * Nt + i] = sh.tgt.centerOf(Nt + i)[k];

  const size_t slots = 2 * size_t(Ns);
  sh.nodeC.assign(slots, 0.0);
  sh.mean.assign(slots * D, 0.0);
  sh.mad.assign(slots * D, 0.0);
  sh.off.assign(slots * D, 0.0);
  for (index j = 0; j < Ns; ++j) {
    sh.nodeC[Ns + j] = sh.c[j];
    for (index k = 0; k < D; ++k) sh.mean[size_t(Ns + j) * D + k] = sh.xs[size_t(k) * Ns + j];
  }
  // Children have larger slots than their parents; slot Ns - 1 is unused.
  std::vector<double> first(slots * D, 0.0);  // sum c x
  for (index j = 0; j < Ns; ++j)
    for (index k = 0; k < D; ++k) first[size_t(Ns + j) * D + k] = sh.c[j] * sh.xs[size_t(k) * Ns + j];
  for (index n = Ns; n-- > 0;) {
    if (n == Ns - 1 && Ns > 1) continue;
    const index L = s.leftch[n], R = s.rightch[n];
    sh.nodeC[n] = sh.nodeC[L] + (R != NONE ? sh.nodeC[R] : 0.0);
    for (index k = 0; k < D; ++k)
      first[size_t(n) * D + k] = first[size_t(L) * D + k] + (R != NONE ? first[size_t(R) * D + k] : 0.0);
  }
  for (index n = 0; n < Ns; ++n) {
    if (n == Ns - 1 && Ns > 1) continue;
    const double W = sh.nodeC[n];
    if (!(W > 0)) continue;
    const double* cn = s.centerOf(n);
    const double* rn = s.rangeOf(n);
    for (index k = 0; k < D; ++k) {
      const double m = first[size_t(n) * D + k] / W;
      sh.mean[size_t(n) * D + k] = m;
      // The weighted mean of values in [c - r, c + r], rounded: within a few
      // eps per point of the largest of them, generously.
      sh.off[size_t(n) * D + k] = 1e-9 * (std::fabs(cn[k]) + rn[k] + std::fabs(m));
    }
    for (index j = s.lower[n] - Ns; j <= s.upper[n] - Ns; ++j) {
      if (!(sh.c[j] > 0)) continue;
      for (index k = 0; k < D; ++k)
        sh.mad[size_t(n) * D + k] +=
            sh.c[j] * std::fabs(sh.xs[size_t(k) * Ns + j] - sh.mean[size_t(n) * D + k]);
    }
    for (index k = 0; k < D; ++k) sh.mad[size_t(n) * D + k] = sh.mad[size_t(n) * D + k] / W * LOWER_MARGIN;
  }
  if (D <= FAR_MAX_DIM) prepareFarField(sh);
}

// The first walk: adds to lb (D per target node) lower bounds of each
// target's absolute-term sums, the bounds of a settled pair to its target
// node, the exact sums of a small pair to its target leaves.
class LowerRule {
 public:
  LowerRule(const Shared& s, double* lowerBounds) : sh(&s), lb(lowerBounds) {}

  Visit score(index d, index a) {
    ++visits;
    const double W = sh->nodeC[d];
    if (!(W > 0)) return Visit::Settled;
    double near, far;
    sh->exponents(d, a, near, far, nullptr);
    const bool small = sh->tgt.leafCount(a) <= LOWER_TARGETS && sh->src.leafCount(d) <= LOWER_SOURCES;
    if (!small && !(far - near <= std::max(LOWER_SPREAD, near)) && near < LOWER_FAR) return Visit::Descend;
    // sum_s c_s K_ts |y_tk - x_sk| >= Kmin sum_s c_s |y_tk - x_sk|, and that
    // sum is at least W |y_tk - mean| (Jensen) and at least W (mad -
    // |y_tk - mean|) (the triangle inequality), for every y_t in the box.
    const double Kmin = std::exp(-far * UPPER_MARGIN) * LOWER_MARGIN;
    if (!(Kmin > 0)) return Visit::Settled;
    const double* cQ = sh->tgt.centerOf(a);
    const double* rQ = sh->tgt.rangeOf(a);
    const size_t at = size_t(d) * sh->D;
    for (index k = 0; k < sh->D; ++k) {
      const double m = sh->mean[at + k], mad = sh->mad[at + k], off = sh->off[at + k];
      const double g = boxdistance::nearest(cQ[k], m, rQ[k]), f = boxdistance::farthest(cQ[k], m, rQ[k]);
      const double cross = (mad + off) / 2;  // where a - off and mad - a meet
      double dev = g >= cross ? g - off : (f <= cross ? mad - f : (mad - off) / 2);
      if (!(dev > 0)) continue;
      lb[size_t(a) * sh->D + k] += W * Kmin * sh->scale[k] * dev * LOWER_MARGIN;
    }
    return Visit::Settled;
  }

  void baseCase(index d, index a) {
    const index D = sh->D, Ns = sh->Ns, Nt = sh->Nt;
    for (index i = sh->tgt.lower[a] - Nt; i <= sh->tgt.upper[a] - Nt; ++i) {
      double* out = lb + size_t(Nt + i) * D;
      for (index j = sh->src.lower[d] - Ns; j <= sh->src.upper[d] - Ns; ++j) {
        double e = 0.0;
        for (index k = 0; k < D; ++k) {
          const double delta = sh->yt[size_t(k) * Nt + i] - sh->xs[size_t(k) * Ns + j];
          e += sh->scale[k] * delta * delta;
        }
        const double cK = sh->c[j] * std::exp(-e);
        if (!(cK > 0)) continue;
        for (index k = 0; k < D; ++k)
          out[k] += cK * sh->scale[k] * std::fabs(sh->yt[size_t(k) * Nt + i] - sh->xs[size_t(k) * Ns + j]);
      }
    }
  }
  void afterChildren(index, index) {}
  traversal::Writes writes() const { return traversal::Writes::BelowLocation; }

  uint64_t visits = 0;

 private:
  const Shared* sh;
  double* lb;
};

// The second walk: drops the pairs the bounds allow, sums the others
// directly into grad (and their kernel sums into sums, which are not used).
class PruneRule {
 public:
  PruneRule(Shared& s, const double* lowest, double tolerance, double* gradOut, double* sumsOut)
      : sh(&s), lbMin(lowest), tol(tolerance), grad(gradOut), sums(sumsOut), span(s.D > 0 ? s.D : 1) {
    if (s.farOrder > 0) {
      scratch.resize(s.gs->scratchSize());
      hermite.resize(s.gs->terms(s.farOrder + 1));
      moments.resize(s.gs->terms(s.farOrder));
      sourceScratch.resize(dt::sourceScratchSize(s.gs->vectorTerms(s.gs->terms(s.farOrder), true)));
    }
  }

  Visit score(index d, index a) {
    if (settle(d, a)) return Visit::Settled;
    // Once either node is small, baseCase walks the two subtrees itself:
    // the traversal would split both nodes alike, leaving blocks of few
    // sources or few targets for the direct sums.
    return sh->tgt.leafCount(a) <= DIRECT_TARGETS || sh->src.leafCount(d) <= DIRECT_SOURCES ? Visit::Direct
                                                                                            : Visit::Descend;
  }

  // The pair (d, a), not settled: target nodes of more than DIRECT_TARGETS
  // points are split, then source nodes of more than DIRECT_SOURCES, each
  // child pair dropped, expanded or walked in turn; the rest summed directly.
  void baseCase(index d, index a) {
    const BallTree& S = sh->src;
    const BallTree& T = sh->tgt;
    if (T.leafCount(a) > DIRECT_TARGETS) {
      for (const index b : {T.leftch[a], T.rightch[a]})
        if (b != NONE && !settle(d, b)) baseCase(d, b);
      return;
    }
    if (S.leafCount(d) > DIRECT_SOURCES) {
      for (const index c : {S.leftch[d], S.rightch[d]})
        if (c != NONE && !settle(c, a)) baseCase(c, a);
      return;
    }
    const index Ns = sh->Ns, Nt = sh->Nt;
    const index j0 = S.lower[d] - Ns, nS = S.leafCount(d);
    const index i0 = T.lower[a] - Nt, nT = T.leafCount(a);
    dt::blockSumGaussianGradient(sh->D, sh->xs.data() + j0, Ns, sh->c + j0, nS, sh->scale, 0,
                                 sh->yt.data() + i0, Nt, nT, sums + i0, grad + i0, Nt);
    directPairs += uint64_t(nS) * nT;
  }
  void afterChildren(index, index) {}
  traversal::Writes writes() const { return traversal::Writes::BelowLocation; }

  uint64_t pruned = 0, directPairs = 0, farFields = 0;

 private:
  // Drops the pair, or sums it from a far field, when its bounds allow.
  bool settle(index d, index a) {
    const double W = sh->nodeC[d];
    if (!(W > 0)) {  // every term is 0
      ++pruned;
      return true;
    }
    double near, far;
    sh->exponents(d, a, near, far, span.data());
    // Each term |c_s K_ts s_k (y_tk - x_sk)| is at most c_s Kmax s_k span_k;
    // the pair's share of the allowed error: half by weight, half by count,
    // so that neither a few heavy sources nor many light ones starve the
    // rest.
    const double Kmax = std::exp(-near * (1 - 1e-12)) * UPPER_MARGIN;
    const double share = 0.5 * (W / sh->nodeC[0]) + 0.5 * (double(sh->src.leafCount(d)) / sh->Ns);
    bool drop = true;
    for (index k = 0; k < sh->D && drop; ++k) {
      const double most = W * Kmax * sh->scale[k] * span[k] * UPPER_MARGIN;
      drop = most <= tol * share * lbMin[size_t(a) * sh->D + k];
    }
    if (drop) {
      ++pruned;
      return true;
    }
    if (sh->farOrder > 0 && sh->src.leafCount(d) >= FAR_MIN_SOURCES && farField(d, a, share)) {
      ++farFields;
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
  // (a_n the far field's own tail terms), summed in derivativeTails.
  bool farField(index d, index a, double share) {
    const Shared& s = *sh;
    const GaussSeries& gs = *s.gs;
    const index D = s.D, Nt = s.Nt;
    const index nS = s.src.leafCount(d), nT = s.tgt.leafCount(a);
    const double costDirect = double(nS) * nT * directPairCost(D);
    if (!(double(nT) * (double(gs.terms(2)) * HERMITE_COST + 20) < costDirect)) return false;
    const double* cR = s.src.centerOf(d);
    const double* cQ = s.tgt.centerOf(a);
    const double* rQ = s.tgt.rangeOf(a);
    double dFF = 0.0, allowed = INFINITY;
    for (index k = 0; k < D; ++k) {
      const double g = boxdistance::nearest(cQ[k], cR[k], rQ[k]) * s.invs[k];
      dFF += g * g;
      allowed = std::min(allowed, tol * share * lbMin[size_t(a) * D + k] / s.invs[k]);
    }
    if (!(allowed > 0)) return false;
    const unsigned pmax = s.farOrder;
    const double* tail = s.pointTails.data() + size_t(s.tailSlot[d]) * (pmax + 1);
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
    const bool cached = s.cacheSlot[d] != NONE;
    const double costFar = double(nT) * (double(reach) * HERMITE_COST + D * double(terms) * TERM_COST + 20) +
                           (cached ? 0.0 : double(nS) * double(terms) * MOMENT_COST);
    if (!(costFar < costDirect)) return false;
    const double* A = momentsOf(d, p);
    double x[FAR_MAX_DIM];
    for (index i = s.tgt.lower[a] - Nt; i <= s.tgt.upper[a] - Nt; ++i) {
      for (index k = 0; k < D; ++k) x[k] = s.ut[size_t(k) * Nt + i] - cR[k] * s.invs[k];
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

  // The far-field moments of d to order p: kept ones (to the highest order,
  // computed by whichever task needs them first, the same bits), or this
  // task's own.
  const double* momentsOf(index d, unsigned p) {
    Shared& s = *sh;
    const uint32_t slot = s.cacheSlot[d];
    if (slot == NONE) {
      computeMoments(d, s.gs->terms(p), moments.data());
      return moments.data();
    }
    const size_t terms = s.gs->terms(s.farOrder);
    double* A = s.cache.data() + size_t(slot) * terms;
    std::call_once(s.cacheOnce[slot], [&] { computeMoments(d, terms, A); });
    return A;
  }
  // Through the vector loops, as the evaluation's moments (count is every
  // term of an order).
  void computeMoments(index d, size_t count, double* A) {
    const Shared& s = *sh;
    std::fill(A, A + count, 0.0);
    const double* c = s.src.centerOf(d);
    double centre[FAR_MAX_DIM];
    for (index k = 0; k < s.D; ++k) centre[k] = c[k] * s.invs[k];
    const index j0 = s.src.lower[d] - s.Ns;
    dt::taylorSources(s.gs->vectorTerms(count, true), s.us.data() + j0, s.Ns, centre, s.c + j0,
                      s.src.leafCount(d), A, sourceScratch.data());
  }

  Shared* sh;
  const double* lbMin;
  double tol;
  double* grad;
  double* sums;
  std::vector<double> span;  // per-pair scratch
  std::vector<double> scratch, hermite, moments, sourceScratch;
};

}  // namespace

GradientSumCounts gaussianGradientSums(const BallTree& sources, const double* c, const BallTree& targets,
                                       const double* scale, double tol, unsigned threads, double* grad) {
  Shared sh(sources, c, targets, scale);
  const index D = sh.D, Nt = sh.Nt;
  std::fill(grad, grad + size_t(D) * Nt, 0.0);
  GradientSumCounts counts;
  if (D == 0) return counts;
  prepare(sh);

  // The target tree in fixed subtrees, each walked against the whole source
  // tree on its own: the units of work of the threads, taken in turn by
  // whichever is free. Every target's terms come from its own subtree's walk,
  // so the results are the same bits on any number of threads.
  const BallTree& t = targets;
  std::vector<index> roots;
  std::vector<std::pair<index, unsigned>> stack{{0, 0}};
  while (!stack.empty()) {
    const auto [q, depth] = stack.back();
    stack.pop_back();
    if (depth >= CHUNK_DEPTH || t.isLeaf(q) || t.leafCount(q) <= CHUNK_POINTS) {
      roots.push_back(q);
      continue;
    }
    if (t.rightch[q] != NONE) stack.push_back({t.rightch[q], depth + 1});
    stack.push_back({t.leftch[q], depth + 1});
  }
  const bool small = uint64_t(sh.Ns) * Nt < SERIAL_PAIRS;
  const unsigned workers = small ? 1u : std::max(1u, std::min<unsigned>(threads, unsigned(roots.size())));
  auto eachRoot = [&](auto& rules) {
    using Rule = typename std::remove_reference_t<decltype(rules)>::value_type;
    std::atomic<size_t> next{0};
    parallel::forChunks(workers, workers, [&](size_t w, size_t, size_t) {
      traversal::DualTreeTraversal<Rule> walk(sources, targets, rules[w]);
      for (size_t r; (r = next.fetch_add(1)) < roots.size();) walk.traverse(0, roots[r]);
    });
  };

  // Lower bounds of the absolute-term sums: per target node, then summed
  // down to every target and the least of them taken up to every node.
  // With tol 0 only pairs whose terms are all 0 are dropped: no bound needed.
  std::vector<double> lb(2 * size_t(Nt) * D, 0.0);
  if (tol > 0) {
    std::vector<LowerRule> rules(workers, LowerRule(sh, lb.data()));
    eachRoot(rules);
    for (const LowerRule& r : rules) counts.lowerVisits += r.visits;
  }
  for (index n = 0; n < Nt; ++n) {
    if (n == Nt - 1 && Nt > 1) continue;
    for (const index ch : {t.leftch[n], t.rightch[n]}) {
      if (ch == NONE) continue;
      for (index k = 0; k < D; ++k) lb[size_t(ch) * D + k] += lb[size_t(n) * D + k];
    }
  }
  for (index n = Nt; n-- > 0;) {
    if (n == Nt - 1 && Nt > 1) continue;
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
  std::vector<PruneRule> rules(workers, PruneRule(sh, lb.data(), tol, grad, sums.data()));
  eachRoot(rules);
  for (const PruneRule& r : rules) {
    counts.farFields += r.farFields;
    counts.pruned += r.pruned;
    counts.directPairs += r.directPairs;
  }
  return counts;
}

}  // namespace series
