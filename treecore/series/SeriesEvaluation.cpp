#include "treecore/series/SeriesEvaluation.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "treecore/kernels/Kernels.h"
#include "treecore/kernels/VectorMath.h"
#include "treecore/parallel/Parallel.h"
#include "treecore/series/EpanechnikovMoments.h"
#include "treecore/series/FloatDirect.h"
#include "treecore/series/GaussSeries.h"
#include "treecore/trees/BoxDistance.h"

namespace series {

namespace {

using index = BallTree::index;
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
// The location tree is cut into independent subtrees at this depth: they are
// the units of work of the threads, fixed whatever the thread count.
constexpr unsigned CHUNK_DEPTH = 8;
// Calls of fewer point pairs than this run on one thread.
constexpr uint64_t SERIAL_PAIRS = uint64_t(1) << 22;
// Far-field moments of density nodes of at least this many points are kept
// once computed.
constexpr index CACHE_MIN = 512;
// Density nodes of MOMENT_MIN to MOMENT_MAX points bound their far field's
// truncation from their points' distances rather than from their radius
// (larger nodes are rarely expanded, and would cost a pass over many points).
constexpr index MOMENT_MIN = 16;
constexpr index MOMENT_MAX = 8192;
// The Gaussian expansions serve up to this dimension (beyond it their terms
// outnumber what a direct sum costs), the Epanechnikov moments (3^D of them)
// up to POLY_MAX_DIM.
constexpr unsigned SERIES_MAX_DIM = 8;
constexpr unsigned POLY_MAX_DIM = 8;
// A density node of more points than this is split rather than summed into a
// local expansion point by point.
constexpr index LOCAL_SPLIT = 2048;
// Points or nodes per chunk of the set-up's parallel loops.
constexpr size_t POINT_GRAIN = 1 << 15;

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

// Highest expansion order by dimension: beyond it the terms grow faster than
// a direct sum could cost.
unsigned maxOrderFor(unsigned D) {
  static const unsigned orders[] = {0, 32, 24, 16, 12, 10, 8};
  return D < 7 ? orders[D] : 6;
}

struct Level {
  std::vector<index> list;      // density nodes this location node meets
  std::vector<index> deferred;  // those its children meet instead
  std::vector<double> local;    // its local expansion
  // The lower-bound pass: per entry of the list as the node is entered, its
  // lower bound and the largest kernel value (entries met in both trees:
  // unused).
  std::vector<double> least, most;
};

// One thread's working state, taken before the walk.
struct Task {
  std::vector<Level> levels;
  std::vector<double> scratch, moments, tailR, tailQ, tail2R, tail2Q, tailPoint, polynomial;
  FloatScratch floats;
  std::vector<double> vectorScratch;  // of the far-field and local values at many points
  std::vector<double> sourceScratch;  // of the local coefficients and moments from many sources
  Counts counts;
};

}  // namespace

// The working state of one call: the two trees' points laid out for the
// direct sums (dimension-major, in leaf order), the weights the sums use, per
// density node the weight sums, per location node the error allowed, and for
// the Gaussian expansions the scaled coordinates and the series tables.
class SeriesEvaluation {
 public:
  SeriesEvaluation(const BallTreeDensity& density, const BallTree& locations, const Settings& s);
  // Writes the values to out in the locations' input order; raw: the kernel
  // sums themselves (sum_j w_j K_j, per-point bandwidth factors in the
  // weights), neither normalised nor divided by 1 - w_i.
  Counts run(double* out, bool raw);

 private:
  // Preparation.
  void layOut();
  void nodeWeights();
  // Per density node the mean and variance of its points under the absolute
  // weights, for the lower bounds by convexity.
  void nodeMoments();
  // A lower bound of the absolute-weight sum of R at every point of Q: the
  // weight times the kernel at the farthest separation, or, by Jensen's
  // inequality on the convex exponential, the weight times the kernel at the
  // points' mean squared (Gaussian) or mean (Laplacian) separation.
  double lowerBound(index R, index Q, double Kmin) const;
  // The spread of R's points in the kernel's exponent, and the convexity
  // bound at each point of Q added to lowerSums.
  double spread(index R) const;
  void pointLowerBounds(index R, index Q);
  unsigned treeDepth(const BallTree& t) const;
  // Kernel bounds (values without weights) between density node R and
  // location node Q; with per-point bandwidths the widths of R's range.
  void kernelBounds(index R, index Q, double& Kmin, double& Kmax) const;
  // The largest extent of a node relative to the kernel width.
  double size(const BallTree& t, index n) const;
  bool isBucket(index Q) const {
    const index n = at.leafCount(Q);
    return n == 1 || (n <= locBucket && size(at, Q) <= locSize);
  }
  bool overlap(index R, index Q) const {
    return self && dens.lower[R] <= at.upper[Q] && at.lower[Q] <= dens.upper[R];
  }

  // Passes over one location subtree.
  void visitLower(Task& t, index Q, unsigned depth, double carry);
  void settleBudgets(index Q, double& lowest, double& factor);
  void visitMain(Task& t, index Q, unsigned depth, double carry, double slack);
  // The error allowed for (R, Q), its weight's share and the slack, into
  // `allowed`; settles the pair from the bounds of R's sum at Q's points when
  // half their spread fits: its midpoint goes to carry, what is left of
  // `allowed` to slack.
  bool settleFromBounds(Task& t, index R, index Q, double share, double& allowed, double& carry,
                        double& slack) const;
  // Direct sums of R at Q's points (own kernel left out when leaving one
  // out), with the signed or the absolute weights.
  void direct(index R, index Q, bool excludeSelf, const double* w, double* sums, uint64_t& pairs) const;
  // The main pass's direct sum of R at Q in single precision, when its
  // relative error fits the share of the tolerance kept for it and its
  // absolute part `allowed`; returns that part, or -1 when it does not fit.
  double directFloat(Task& t, index R, index Q, double allowed);
  void prepareFloats();
  // The Gaussian expansions for (R, Q) when one fits `allowed` and costs less
  // than a direct sum; returns the error bound used, or -1 when none applies.
  // Q's own truncation tails are computed on the first call that needs them
  // (haveTailQ).
  double trySeries(Task& t, Level& lv, index R, index Q, double allowed, unsigned& localOrder,
                   bool& haveLocal, bool& haveTailQ);
  const double* farFieldMoments(Task& t, index R, unsigned p);
  // Sums the far-field moments of terms [from, count) of R into A (those
  // before `from` are left as they are): each the same bits whatever `from`.
  // With from > 0 the terms are summed in temp (count doubles) first.
  void computeMoments(index R, size_t from, size_t count, double* A, double* temp, double* scratch) const;

  const BallTreeDensity& dens;
  const BallTree& at;
  const bool self;
  const unsigned D;
  const index N, M;
  const bool perPoint;
  const Settings settings;
  // Threads of the set-up's loops over points and nodes (1 for small calls).
  unsigned setupThreads = 1;
  // Runs body(begin, end) over [0, n) on the set-up's threads, in chunks of
  // at least `grain` items (each item written by one thread only).
  void forItems(size_t n, size_t grain, const std::function<void(size_t, size_t)>& body) const {
    parallel::forRange(n, grain, setupThreads, body);
  }
  double Z = 1.0;
  double tolEff = 0.0;
  // The part of the relative tolerance kept for the single-precision direct
  // sums (0: they are not used).
  double tolFloat = 0.0;
  std::vector<float> pwFloat;  // the weights over floatScale
  // The bucket sizes in use.
  index locBucket = LOC_BUCKET, densBucket = DENS_BUCKET;
  double locSize = LOC_SIZE;
  double floatScale = 1.0, floatLogSpan = 0.0;
  double Wabs = 0.0;

  std::vector<double> px, pw, pwAbs, pscale;  // density: D x N, N, N, D x N or D
  std::vector<double> qxOwn;
  const double* qx = nullptr;             // locations: D x M
  std::vector<double> nodeW, nodeWabs;    // per density node
  std::vector<double> nodeMean, nodeVar;  // D per density node (shared bandwidths only)
  std::vector<double> widthScale;         // per dimension: 1 / kernel width, for size()
  std::vector<double> budget;             // per location node: tol x L(Q) + absolute part
  std::vector<double> lowerSums, sums;    // per location point (leaf order)

  // Gaussian expansions.
  bool useSeries = false;
  std::vector<double> invs;  // 1 / sqrt(2 v_d)
  std::vector<double> us, uqOwn;
  const double* uq = nullptr;
  std::unique_ptr<GaussSeries> gs;
  // Far-field moments kept per density node of at least CACHE_MIN points,
  // summed up to the order first asked for and extended when a higher order
  // is asked for: cacheTerms of a slot says how many are summed (read
  // without the lock; entries below it never change again).
  std::vector<uint32_t> cacheSlot;
  std::unique_ptr<double[]> cache;
  std::unique_ptr<std::atomic<uint32_t>[]> cacheTerms;
  std::unique_ptr<std::mutex[]> cacheLock;
  // Per node the largest scaled distance of its points from its centre,
  // computed the first time the walk asks (a pass over the node's points;
  // whichever thread computes it, the same bits), so that a call pays only for
  // the nodes it meets. Negative: not yet computed.
  struct Radii {
    const BallTree* tree = nullptr;
    const double* u = nullptr;  // the tree's scaled points, dimension-major
    std::unique_ptr<std::atomic<double>[]> r;
  };
  Radii radiusD, radiusQOwn;
  const Radii* radiusQ = nullptr;
  void initRadii(const BallTree& tree, const double* u, Radii& out) const;
  double radius(const Radii& radii, index node) const;
  // Per density node of MOMENT_MIN to MOMENT_MAX points, once needed: the far
  // field's truncation bound from its own points, sum_j |w_j| tail_p(sqrt(2)
  // |delta_j|) for p = 0 .. pmax.
  std::vector<uint32_t> momentSlot;
  std::vector<double> momentPool;
  std::unique_ptr<std::once_flag[]> momentOnce;
  const double* momentTails(Task& t, index R);

  // Epanechnikov kernel with a shared bandwidth: a pair wholly inside every
  // support sums exactly from the density node's moments. Returns the
  // rounding charged, or -1 when the pair is not inside or a direct sum is
  // cheaper.
  double tryPolynomial(Task& t, index R, index Q, double allowed);
  std::unique_ptr<EpanechnikovMoments> em;
  std::vector<double> h2;  // squared half-widths
  std::vector<uint32_t> polySlot;
  std::vector<double> polyPool;
  std::unique_ptr<std::once_flag[]> polyOnce;
};

SeriesEvaluation::SeriesEvaluation(const BallTreeDensity& density, const BallTree& locations,
                                   const Settings& s)
    : dens(density),
      at(locations),
      self(s.leaveOneOut),
      D(density.D),
      N(density.N),
      M(locations.N),
      perPoint(density.variableBandwidth != 0),
      settings(s) {
  // Small calls stay on one thread (see run).
  if (!(uint64_t(N) * M < SERIAL_PAIRS)) setupThreads = std::max(1u, settings.threads);
  // The constant the values are divided by, as the bounds method has it.
  Z = kernels::normalisation(dens);
  // The rounding of the direct sums (u (1 + D a) of each term, the exponent
  // a at most 746 where a term is not 0), of the lower bounds and of the
  // final division come out of the relative tolerance.
  const double tol = settings.tol > 0 ? settings.tol : 0.0;
  tolEff =
      std::max(0.0, tol * (1 - 1e-8) - 2 * (1 + 746.0 * D) * dt::kBlockSumMaxRelError - 64 * DBL_EPSILON);
  layOut();
  nodeWeights();
  if (!perPoint && (dens.type == BallTreeDensity::Gaussian || dens.type == BallTreeDensity::Laplacian))
    nodeMoments();
  if (dens.type == BallTreeDensity::Epanetchnikov && !perPoint && D > 0 && D <= POLY_MAX_DIM) {
    em.reset(new EpanechnikovMoments(D));
    h2.resize(D);
    bool usable = true;
    for (unsigned d = 0; d < D; ++d) {
      const double h = dens.bandwidthMax[d];
      usable = usable && h > 0 && std::isfinite(h);
      h2[d] = h * h;
    }
    polySlot.assign(2 * size_t(N), NONE);
    uint32_t slots = 0;
    for (index n = 0; n < N && usable; ++n)
      if (dens.leafCount(n) >= 2 * em->count() && !(n == N - 1 && N > 1)) polySlot[n] = slots++;
    polyPool.resize(size_t(slots) * em->count());
    polyOnce.reset(new std::once_flag[slots > 0 ? slots : 1]);
    if (!usable) em.reset();
  }
  if (dens.type == BallTreeDensity::Gaussian && !perPoint && D > 0 && D <= SERIES_MAX_DIM) {
    useSeries = true;
    invs.resize(D);
    for (unsigned d = 0; d < D; ++d) {
      const double v = dens.bandwidthMax[d];
      if (!(v > 0) || !std::isfinite(v)) useSeries = false;
      invs[d] = 1.0 / std::sqrt(2 * v);
    }
  }
  if (useSeries) {
    // A sixteenth of the tolerance pays for the rounding of the
    // single-precision direct sums, relative to the exact value (each sum's
    // error is relative to its terms, which with non-negative weights add up
    // to at most the exact value); below FLOAT_MIN_TOL it would not be enough.
    if (tol * FLOAT_SHARE >= FLOAT_MIN_TOL) {
      tolFloat = tol * FLOAT_SHARE;
      prepareFloats();  // clears tolFloat where the weights do not allow them
    }
    if (tolFloat > 0) {
      tolEff = std::max(0.0, tolEff - tolFloat);
      locBucket = LOC_BUCKET_FLOAT;
      densBucket = DENS_BUCKET_FLOAT;
      locSize = LOC_SIZE_FLOAT;
    }
    gs.reset(new GaussSeries(D, maxOrderFor(D)));
    // Coordinates scaled by 1 / sqrt(2 v_d).
    auto scaled = [&](const double* x, index n, std::vector<double>& u) {
      u.resize(size_t(D) * n);
      forItems(n, POINT_GRAIN, [&](size_t b, size_t e) {
        for (unsigned d = 0; d < D; ++d)
          for (size_t i = b; i < e; ++i) u[size_t(d) * n + i] = x[size_t(d) * n + i] * invs[d];
      });
    };
    scaled(px.data(), N, us);
    if (self) {
      uq = us.data();
    } else {
      scaled(qx, M, uqOwn);
      uq = uqOwn.data();
    }
    cacheSlot.assign(2 * size_t(N), NONE);
    uint32_t slots = 0;
    for (index n = 0; n < 2 * N; ++n)
      if (n != N - 1 && dens.leafCount(n) >= CACHE_MIN && n < N) cacheSlot[n] = slots++;
    // Left uninitialised: a slot's terms are zeroed as they are summed, so
    // the pages of nodes the walk never expands are never touched.
    cache.reset(new double[size_t(slots) * gs->terms(gs->maxOrder())]);
    cacheTerms.reset(new std::atomic<uint32_t>[slots]());
    cacheLock.reset(new std::mutex[slots]);
    momentSlot.assign(2 * size_t(N), NONE);
    uint32_t moments = 0;
    for (index n = 0; n < N; ++n)
      if (dens.leafCount(n) >= MOMENT_MIN && dens.leafCount(n) <= MOMENT_MAX && !(n == N - 1 && N > 1))
        momentSlot[n] = moments++;
    momentPool.resize(size_t(moments) * (gs->maxOrder() + 1));
    momentOnce.reset(new std::once_flag[moments > 0 ? moments : 1]);
    initRadii(dens, us.data(), radiusD);
    if (self) {
      radiusQ = &radiusD;
    } else {
      initRadii(at, uq, radiusQOwn);
      radiusQ = &radiusQOwn;
    }
  }
}

void SeriesEvaluation::layOut() {
  // Density points and effective weights: with per-point bandwidths each
  // weight carries its kernel's bandwidth factor, so that every sum is
  // sum_j w_j K_j with the unnormalised K of the direct sums.
  px.resize(size_t(D) * N);
  pw.resize(N);
  pwAbs.resize(N);
  forItems(N, POINT_GRAIN, [&](size_t b, size_t e) {
    for (index j = index(b); j < index(e); ++j) {
      const index leaf = N + j;
      const double* c = dens.centerOf(leaf);
      for (unsigned d = 0; d < D; ++d) px[size_t(d) * N + j] = c[d];
      double w = dens.weights[leaf];
      if (perPoint) {
        const double* h = dens.bandwidthMaxOf(leaf);
        for (unsigned d = 0; d < D; ++d)
          w /= (dens.type == BallTreeDensity::Gaussian) ? std::sqrt(h[d]) : h[d];
      }
      pw[j] = w;
      pwAbs[j] = std::fabs(w);
    }
  });
  // Scales of the direct sums: one per dimension, or one per point.
  auto scaleOf = [&](double h) {
    switch (dens.type) {
      case BallTreeDensity::Gaussian:
        return 1.0 / (2 * h);
      case BallTreeDensity::Laplacian:
        return 1.0 / h;
      default:
        return 1.0 / (h * h);
    }
  };
  if (perPoint) {
    pscale.resize(size_t(D) * N);
    for (index j = 0; j < N; ++j) {
      const double* h = dens.bandwidthMaxOf(N + j);
      for (unsigned d = 0; d < D; ++d) pscale[size_t(d) * N + j] = scaleOf(h[d]);
    }
  } else {
    pscale.resize(D);
    for (unsigned d = 0; d < D; ++d) pscale[d] = scaleOf(dens.bandwidthMax[d]);
  }
  // Node sizes are measured in kernel widths (the widest, with per-point
  // bandwidths).
  widthScale.resize(D);
  const double* hroot = dens.bandwidthMaxOf(0);
  for (unsigned d = 0; d < D; ++d) {
    const double h = hroot[d];
    const double width = (dens.type == BallTreeDensity::Gaussian) ? std::sqrt(h) : h;
    widthScale[d] = width > 0 ? 1.0 / width : 1.0;
  }
  if (self) {
    qx = px.data();
  } else {
    qxOwn.resize(size_t(D) * M);
    forItems(M, POINT_GRAIN, [&](size_t b, size_t e) {
      for (index i = index(b); i < index(e); ++i) {
        const double* c = at.centerOf(M + i);
        for (unsigned d = 0; d < D; ++d) qxOwn[size_t(d) * M + i] = c[d];
      }
    });
    qx = qxOwn.data();
  }
}

void SeriesEvaluation::nodeWeights() {
  nodeW.assign(2 * size_t(N), 0.0);
  nodeWabs.assign(2 * size_t(N), 0.0);
  for (index j = 0; j < N; ++j) {
    nodeW[N + j] = pw[j];
    nodeWabs[N + j] = pwAbs[j];
  }
  // Children have larger slots than their parents.
  for (index n = N; n-- > 0;) {
    if (n == N - 1 && N > 1) continue;  // the unused slot
    const index L = dens.leftch[n], R = dens.rightch[n];
    nodeW[n] = nodeW[L] + (R != NONE ? nodeW[R] : 0.0);
    nodeWabs[n] = nodeWabs[L] + (R != NONE ? nodeWabs[R] : 0.0);
  }
  Wabs = nodeWabs[0];
}

void SeriesEvaluation::nodeMoments() {
  // Sums of |w| x and |w| x^2 bottom-up, relative to the root's centre, kept
  // in the arrays of the means and variances they then become.
  const size_t slots = 2 * size_t(N);
  nodeMean.resize(slots * D);
  nodeVar.resize(slots * D);
  double* s1 = nodeMean.data();
  double* s2 = nodeVar.data();
  const double* c0 = dens.centerOf(0);
  forItems(N, POINT_GRAIN, [&](size_t b, size_t e) {
    for (size_t j = b; j < e; ++j)
      for (unsigned d = 0; d < D; ++d) {
        const double x = px[size_t(d) * N + j] - c0[d];
        s1[(N + j) * D + d] = pwAbs[j] * x;
        s2[(N + j) * D + d] = pwAbs[j] * x * x;
      }
  });
  if (N > 1)
    for (unsigned d = 0; d < D; ++d) s1[size_t(N - 1) * D + d] = s2[size_t(N - 1) * D + d] = 0.0;  // unused
  for (index n = N; n-- > 0;) {
    if (n == N - 1 && N > 1) continue;
    const index L = dens.leftch[n], R = dens.rightch[n];
    for (unsigned d = 0; d < D; ++d) {
      s1[size_t(n) * D + d] = s1[size_t(L) * D + d] + (R != NONE ? s1[size_t(R) * D + d] : 0.0);
      s2[size_t(n) * D + d] = s2[size_t(L) * D + d] + (R != NONE ? s2[size_t(R) * D + d] : 0.0);
    }
  }
  forItems(slots, POINT_GRAIN, [&](size_t b, size_t e) {
    for (size_t n = b; n < e; ++n) {
      const double W = nodeWabs[n];
      for (unsigned d = 0; d < D; ++d) {
        double& mean = s1[n * D + d];
        double& var = s2[n * D + d];
        if (!(W > 0)) {  // no weight: no bound from it
          mean = 0.0;
          var = INFINITY;
          continue;
        }
        const double m = mean / W, q = var / W;
        mean = m + c0[d];
        // The rounding of the sums and of the difference, generously: a
        // larger variance only weakens the bound.
        const double v = q - m * m;
        var = (v > 0 ? v : 0.0) + 1e-12 * (q + std::fabs(m) * std::fabs(c0[d]));
      }
    }
  });
}

double SeriesEvaluation::lowerBound(index R, index Q, double Kmin) const {
  const double W = nodeWabs[R];
  double best = W * Kmin;
  if (nodeMean.empty() || !(W > 0)) return best;
  const double* cQ = at.centerOf(Q);
  const double* rQ = at.rangeOf(Q);
  const double* mean = nodeMean.data() + size_t(R) * D;
  const double* var = nodeVar.data() + size_t(R) * D;
  const double* h = dens.bandwidthMax;
  double e = 0.0;
  for (unsigned d = 0; d < D; ++d) {
    const double dev = (std::fabs(cQ[d] - mean[d]) + rQ[d]) * (1 + 1e-12);
    if (dens.type == BallTreeDensity::Gaussian)
      e += (dev * dev + var[d]) / (2 * h[d]);
    else
      e += std::sqrt(dev * dev + var[d]) / h[d];
  }
  return std::max(best, W * std::exp(-e));
}

double SeriesEvaluation::spread(index R) const {
  if (nodeMean.empty()) return INFINITY;
  const double* var = nodeVar.data() + size_t(R) * D;
  const double* h = dens.bandwidthMax;
  double e = 0.0;
  for (unsigned d = 0; d < D; ++d)
    e += (dens.type == BallTreeDensity::Gaussian) ? var[d] / (2 * h[d]) : std::sqrt(var[d]) / h[d];
  return e;
}

void SeriesEvaluation::pointLowerBounds(index R, index Q) {
  const double W = nodeWabs[R];
  const double* mean = nodeMean.data() + size_t(R) * D;
  const double* var = nodeVar.data() + size_t(R) * D;
  const double* h = dens.bandwidthMax;
  const bool gauss = dens.type == BallTreeDensity::Gaussian;
  for (index i = at.lower[Q] - M; i <= at.upper[Q] - M; ++i) {
    double e = 0.0;
    for (unsigned d = 0; d < D; ++d) {
      const double dev = std::fabs(qx[size_t(d) * M + i] - mean[d]) * (1 + 1e-12);
      e += gauss ? (dev * dev + var[d]) / (2 * h[d]) : std::sqrt(dev * dev + var[d]) / h[d];
    }
    lowerSums[i] += W * std::exp(-e);
  }
}

unsigned SeriesEvaluation::treeDepth(const BallTree& t) const {
  // Depth of every node from its parent's, children after parents.
  std::vector<unsigned> depth(2 * size_t(t.N), 0);
  unsigned deepest = 0;
  for (index n = 0; n < t.N; ++n) {
    if (n == t.N - 1 && t.N > 1) continue;
    for (const index c : {t.leftch[n], t.rightch[n]}) {
      if (c == NONE || c == n) continue;
      depth[c] = depth[n] + 1;
      deepest = std::max(deepest, depth[c]);
    }
  }
  return deepest;
}

void SeriesEvaluation::kernelBounds(index R, index Q, double& Kmin, double& Kmax) const {
  const double* cR = dens.centerOf(R);
  const double* rR = dens.rangeOf(R);
  const double* cQ = at.centerOf(Q);
  const double* rQ = at.rangeOf(Q);
  const double* hmax = dens.bandwidthMaxOf(R);
  const double* hmin = dens.bandwidthMinOf(R);
  const uint32_t type = dens.type;
  double near = 0.0, far = 0.0;    // exponents (Gaussian, Laplacian)
  double nearP = 1.0, farP = 1.0;  // products (Epanechnikov)
  for (unsigned d = 0; d < D; ++d) {
    const double reach = rQ[d] + rR[d];
    const double gap = boxdistance::nearest(cQ[d], cR[d], reach);
    const double span = boxdistance::farthest(cQ[d], cR[d], reach);
    switch (type) {
      case BallTreeDensity::Gaussian:
        near += gap * gap / (2 * hmax[d]);
        far += span * span / (2 * hmin[d]);
        break;
      case BallTreeDensity::Laplacian:
        near += gap / hmax[d];
        far += span / hmin[d];
        break;
      default: {
        const double fn = 1 - gap * gap / (hmax[d] * hmax[d]);
        const double ff = 1 - span * span / (hmin[d] * hmin[d]);
        nearP *= fn > 0 ? fn : 0.0;
        farP *= ff > 0 ? ff : 0.0;
        break;
      }
    }
  }
  if (type == BallTreeDensity::Epanetchnikov) {
    Kmax = nearP;
    Kmin = farP;
  } else {
    Kmax = std::exp(-near);
    Kmin = std::exp(-far);
  }
}

double SeriesEvaluation::size(const BallTree& t, index n) const {
  const double* r = t.rangeOf(n);
  double s = 0.0;
  for (unsigned d = 0; d < D; ++d) s = std::max(s, r[d] * widthScale[d]);
  return s;
}

void SeriesEvaluation::direct(index R, index Q, bool excludeSelf, const double* w, double* out,
                              uint64_t& pairs) const {
  const index j0 = dens.lower[R] - N, nR = dens.leafCount(R);
  const index i0 = at.lower[Q] - M, nQ = at.leafCount(Q);
  const size_t stride = perPoint ? N : 0;
  auto sum = [&](index jBegin, index jEnd, index iBegin, index iCount) {
    if (jEnd <= jBegin || iCount == 0) return;
    const double* scale = pscale.data() + (perPoint ? jBegin : 0);
    switch (dens.type) {
      case BallTreeDensity::Gaussian:
        dt::blockSumGaussian(D, px.data() + jBegin, N, w + jBegin, jEnd - jBegin, scale, stride, qx + iBegin,
                             M, iCount, out + iBegin);
        break;
      case BallTreeDensity::Laplacian:
        dt::blockSumLaplacian(D, px.data() + jBegin, N, w + jBegin, jEnd - jBegin, scale, stride, qx + iBegin,
                              M, iCount, out + iBegin);
        break;
      default:
        dt::blockSumEpanechnikov(D, px.data() + jBegin, N, w + jBegin, jEnd - jBegin, scale, stride,
                                 qx + iBegin, M, iCount, out + iBegin);
        break;
    }
  };
  pairs += uint64_t(nR) * nQ;
  if (!excludeSelf) {
    sum(j0, j0 + nR, i0, nQ);
    return;
  }
  // Leaving one out: each location sums the points before and after its own.
  for (index i = i0; i < i0 + nQ; ++i) {
    if (i < j0 || i >= j0 + nR) {
      sum(j0, j0 + nR, i, 1);
    } else {
      sum(j0, i, i, 1);
      sum(i + 1, j0 + nR, i, 1);
    }
  }
}

double SeriesEvaluation::directFloat(Task& t, index R, index Q, double allowed) {
  if (!(tolFloat > 0)) return -1;
  const index j0 = dens.lower[R] - N, nR = dens.leafCount(R);
  const index i0 = at.lower[Q] - M, nQ = at.leafCount(Q);
  const double* cQ = at.centerOf(Q);
  const double* rQ = at.rangeOf(Q);
  const double* cR = dens.centerOf(R);
  const double* rR = dens.rangeOf(R);
  // How far the points reach from Q's centre, in scaled units; the margin
  // covers the rounding of the boxes, built bottom-up.
  double reachQ[SERIES_MAX_DIM], reachR[SERIES_MAX_DIM];
  for (unsigned d = 0; d < D; ++d) {
    reachQ[d] = (rQ[d] + 0x1p-40 * (std::fabs(cQ[d]) + rQ[d])) * invs[d];
    reachR[d] = (std::fabs(cR[d] - cQ[d]) + rR[d] + 0x1p-40 * (std::fabs(cR[d]) + rR[d])) * invs[d];
  }
  const FloatPair pair{D,
                       px.data() + j0,
                       qx + i0,
                       cQ,
                       invs.data(),
                       reachQ,
                       reachR,
                       N,
                       M,
                       nR,
                       nQ,
                       pwFloat.data() + j0,
                       floatScale,
                       floatLogSpan,
                       nodeWabs[R] * (1 + 1e-12)};
  double absolute;
  if (!(floatErrorBound(pair, absolute) <= tolFloat) || !(absolute <= allowed)) return -1;
  floatGaussianSums(pair, t.floats, sums.data() + i0);
  t.counts.directPairs += uint64_t(nR) * nQ;
  t.counts.floatPairs += uint64_t(nR) * nQ;
  return absolute;
}

void SeriesEvaluation::prepareFloats() {
  // The weights as floats over a common factor, the largest |weight|.
  double wmax = 0.0, wmin = INFINITY;
  for (const double a : pwAbs)
    if (a > 0) {
      wmax = std::max(wmax, a);
      wmin = std::min(wmin, a);
    }
  if (!(wmax > 0) || !std::isfinite(wmax)) {
    tolFloat = 0.0;
    return;
  }
  floatScale = wmax;
  floatLogSpan = std::log(wmax / wmin) * (1 + 1e-12) + 1e-12;
  pwFloat.resize(N);
  for (index j = 0; j < N; ++j) pwFloat[j] = float(pw[j] / wmax);
}

void SeriesEvaluation::visitLower(Task& t, index Q, unsigned depth, double carry) {
  if (parallel::stopRequested()) return;  // an interrupted call discards the sums
  Level& lv = t.levels[depth];
  lv.deferred.clear();
  const bool qBucket = isBucket(Q);
  // What the list is known to add at least: pairs too small to matter next
  // to it are settled at once, whatever their order in the list.
  double known = carry;
  const size_t entered = lv.list.size();
  lv.least.resize(entered);
  lv.most.resize(entered);
  for (size_t k = 0; k < entered; ++k) {
    const index R = lv.list[k];
    if (overlap(R, Q)) continue;
    double Kmin;
    kernelBounds(R, Q, Kmin, lv.most[k]);
    lv.least[k] = lowerBound(R, Q, Kmin);
    known += lv.least[k];
  }
  for (size_t k = 0; k < lv.list.size(); ++k) {
    const index R = lv.list[k];
    const bool both = overlap(R, Q);
    if (!both) {
      // Entries added below (children of split nodes) are bounded here.
      double Kmin, Kmax, least;
      if (k < entered) {
        Kmax = lv.most[k];
        least = lv.least[k];
      } else {
        kernelBounds(R, Q, Kmin, Kmax);
        least = lowerBound(R, Q, Kmin);
      }
      if (nodeWabs[R] * Kmax <= LOWER_RATIO * least || Kmax * Wabs <= LOWER_NEGLIGIBLE * known) {
        carry += least;
        continue;
      }
    }
    if (qBucket) {
      if (!both && dens.leafCount(R) > LOWER_FEW && spread(R) <= LOWER_SPREAD) {
        pointLowerBounds(R, Q);
        continue;
      }
      if (dens.leafCount(R) <= (both || nodeMean.empty() ? LOWER_DIRECT : LOWER_FEW)) {
        direct(R, Q, both, pwAbs.data(), lowerSums.data(), t.counts.lowerPairs);
        continue;
      }
      lv.list.push_back(dens.leftch[R]);
      if (dens.rightch[R] != NONE) lv.list.push_back(dens.rightch[R]);
    } else if (dens.leafCount(R) > densBucket && size(dens, R) > size(at, Q)) {
      lv.list.push_back(dens.leftch[R]);
      if (dens.rightch[R] != NONE) lv.list.push_back(dens.rightch[R]);
    } else {
      lv.deferred.push_back(R);
    }
  }
  if (qBucket) {
    for (index i = at.lower[Q] - M; i <= at.upper[Q] - M; ++i) lowerSums[i] += carry;
    return;
  }
  Level& next = t.levels[depth + 1];
  for (const index child : {at.leftch[Q], at.rightch[Q]}) {
    if (child == NONE) continue;
    next.list = lv.deferred;
    visitLower(t, child, depth + 1, carry);
  }
}

void SeriesEvaluation::settleBudgets(index Q, double& lowest, double& factor) {
  if (isBucket(Q)) {
    lowest = INFINITY;
    factor = INFINITY;
    for (index i = at.lower[Q]; i <= at.upper[Q]; ++i) {
      lowest = std::min(lowest, lowerSums[i - M]);
      factor = std::min(factor, self ? std::fabs(1 - at.weights[i]) : 1.0);
    }
  } else {
    double l1, f1, l2 = INFINITY, f2 = INFINITY;
    settleBudgets(at.leftch[Q], l1, f1);
    if (at.rightch[Q] != NONE) settleBudgets(at.rightch[Q], l2, f2);
    lowest = std::min(l1, l2);
    factor = std::min(f1, f2);
  }
  // The absolute part: the values are divided by Z (and by |1 - w_i| when
  // leaving one out), so the sums may miss by absTol times those.
  const double absPart = settings.absTol > 0 ? settings.absTol * Z * factor * (1 - 1e-8) : 0.0;
  const double b = tolEff * lowest + absPart;
  budget[Q] = std::isfinite(b) && b > 0 ? b : 0.0;
}

void SeriesEvaluation::computeMoments(index R, size_t from, size_t count, double* A, double* temp,
                                      double* scratch) const {
  // A[k] = w_j delta_j^alpha_k / alpha_k! summed over the sources, through
  // the vector loops. A term's sum does not depend on how many terms are
  // asked for, so the terms [from, count) are the same bits whether summed
  // now or with the first ones.
  const double* c = dens.centerOf(R);
  double centre[64];
  for (unsigned d = 0; d < D; ++d) centre[d] = c[d] * invs[d];
  const index j0 = dens.lower[R] - N;
  double* into = from > 0 ? temp : A;
  std::fill(into, into + count, 0.0);
  dt::taylorSources(gs->vectorTerms(count, true), us.data() + j0, N, centre, pw.data() + j0,
                    dens.leafCount(R), into, scratch);
  if (from > 0) std::copy(into + from, into + count, A + from);
}

const double* SeriesEvaluation::farFieldMoments(Task& t, index R, unsigned p) {
  const uint32_t slot = cacheSlot[R];
  const size_t need = gs->terms(p);
  if (slot == NONE) {
    computeMoments(R, 0, need, t.moments.data(), nullptr, t.sourceScratch.data());
    return t.moments.data();
  }
  const unsigned pmax = gs->maxOrder();
  double* A = cache.get() + size_t(slot) * gs->terms(pmax);
  std::atomic<uint32_t>& summed = cacheTerms[slot];
  if (summed.load(std::memory_order_acquire) < need) {
    // One thread extends them, the others needing more wait; whichever
    // thread sums a term, it is the same bits. Extending at least doubles
    // the terms, so a node's points are passed over a few times at most.
    std::lock_guard<std::mutex> hold(cacheLock[slot]);
    const size_t have = summed.load(std::memory_order_relaxed);
    if (have < need) {
      unsigned q = p;
      while (q < pmax && gs->terms(q) < 2 * have) ++q;
      computeMoments(R, have, gs->terms(q), A, t.moments.data(), t.sourceScratch.data());
      summed.store(uint32_t(gs->terms(q)), std::memory_order_release);
    }
  }
  return A;
}

void SeriesEvaluation::initRadii(const BallTree& tree, const double* u, Radii& out) const {
  out.tree = &tree;
  out.u = u;
  const size_t nodes = 2 * size_t(tree.N);
  out.r.reset(new std::atomic<double>[nodes]);
  std::atomic<double>* r = out.r.get();
  forItems(nodes, 1 << 16, [&](size_t b, size_t e) {
    for (size_t k = b; k < e; ++k) r[k].store(-1.0, std::memory_order_relaxed);
  });
}

double SeriesEvaluation::radius(const Radii& radii, index node) const {
  std::atomic<double>& slot = radii.r[node];
  const double known = slot.load(std::memory_order_relaxed);
  if (known >= 0) return known;
  const BallTree& tree = *radii.tree;
  const index n = tree.N;
  double value = 0.0;  // a point (leaf), or the unused slot
  if (node < n && !(node == n - 1 && n > 1)) {
    const double* c = tree.centerOf(node);
    double widest = 0.0;
    for (index i = tree.lower[node] - n; i <= tree.upper[node] - n; ++i) {
      double r2 = 0.0;
      for (unsigned d = 0; d < D; ++d) {
        const double e = radii.u[size_t(d) * n + i] - c[d] * invs[d];
        r2 += e * e;
      }
      widest = std::max(widest, r2);
    }
    // The rounding of the scaled coordinates, generously.
    value = std::sqrt(widest) * (1 + 1e-12) + 1e-300;
  }
  slot.store(value, std::memory_order_relaxed);
  return value;
}

const double* SeriesEvaluation::momentTails(Task& t, index R) {
  const uint32_t slot = momentSlot[R];
  if (slot == NONE) return nullptr;
  const unsigned pmax = gs->maxOrder();
  double* m = momentPool.data() + size_t(slot) * (pmax + 1);
  std::call_once(momentOnce[slot], [&] {
    std::fill(m, m + pmax + 1, 0.0);
    const double* c = dens.centerOf(R);
    double* tail = t.tailPoint.data();
    constexpr size_t L = GaussSeries::TAIL_LANES;
    const size_t stride = size_t(pmax) + 1;
    auto rhoOf = [&](index j) {
      double r2 = 0.0;
      for (unsigned d = 0; d < D; ++d) {
        const double e = us[size_t(d) * N + j] - c[d] * invs[d];
        r2 += e * e;
      }
      return std::sqrt(2 * r2) * (1 + 1e-12);
    };
    // The points' tails a block at a time, added in the points' order. Once
    // every sum is infinite (a point too far out for the series: the node is
    // of no use to them), only a point of weight 0 can still change them (0
    // x infinity is NaN), so the others are passed over.
    bool infinite = false;
    const index end = dens.upper[R] - N + 1;
    for (index j = dens.lower[R] - N; j < end;) {
      double rho[L];
      index lanes = 0;
      for (; lanes < L && j + lanes < end; ++lanes) rho[lanes] = rhoOf(j + lanes);
      if (lanes == L && !infinite) {
        gs->tailsBlock(rho, tail);
      } else {
        for (index l = 0; l < lanes; ++l)
          if (!infinite || pwAbs[j + l] == 0) gs->tails(rho[l], tail + l * stride);
      }
      for (index l = 0; l < lanes; ++l, ++j) {
        if (infinite && pwAbs[j] != 0) continue;
        for (unsigned p = 0; p <= pmax; ++p) m[p] += pwAbs[j] * tail[l * stride + p];
        infinite = infinite || std::none_of(m, m + pmax + 1, [](double v) { return std::isfinite(v); });
      }
    }
    // The rounding of the terms and of the sums: a few eps per term and per
    // point (at most MOMENT_MAX of them), generously.
    const double grow = 1 + 1e-11;
    for (unsigned p = 0; p <= pmax; ++p) m[p] *= grow;
  });
  return m;
}

double SeriesEvaluation::tryPolynomial(Task& t, index R, index Q, double allowed) {
  const uint32_t slot = polySlot[R];
  if (slot == NONE) return -1;
  const double* cR = dens.centerOf(R);
  const double* rR = dens.rangeOf(R);
  const double* cQ = at.centerOf(Q);
  const double* rQ = at.rangeOf(Q);
  double reach[8];
  for (unsigned d = 0; d < D; ++d) {
    // Every point pair strictly inside the support in dimension d.
    if (!(std::fabs(cQ[d] - cR[d]) + rQ[d] + rR[d] < dens.bandwidthMax[d])) return -1;
    reach[d] = std::fabs(cQ[d] - cR[d]) + rQ[d];
  }
  const index nR = dens.leafCount(R), nQ = at.leafCount(Q);
  const size_t terms = em->count();
  if (!(1.5 * double(terms) * nQ < double(nR) * nQ * directPairCost(D))) return -1;
  const double err = 4 * DBL_EPSILON * (double(nR) + 2.0 * double(terms) + D + 4) *
                     em->magnitude(nodeWabs[R], reach, rR, h2.data());
  if (!(err <= allowed)) return -1;
  double* Mk = polyPool.data() + size_t(slot) * terms;
  double* scratch = t.polynomial.data();
  std::call_once(polyOnce[slot], [&] {
    std::fill(Mk, Mk + terms, 0.0);
    double xi[8];
    for (index j = dens.lower[R] - N; j <= dens.upper[R] - N; ++j) {
      for (unsigned d = 0; d < D; ++d) xi[d] = px[size_t(d) * N + j] - cR[d];
      em->add(xi, pw[j], scratch, Mk);
    }
  });
  double eta[8];
  for (index i = at.lower[Q] - M; i <= at.upper[Q] - M; ++i) {
    for (unsigned d = 0; d < D; ++d) eta[d] = qx[size_t(d) * M + i] - cR[d];
    sums[i] += em->value(Mk, eta, h2.data(), scratch);
  }
  ++t.counts.polynomials;
  return err;
}

double SeriesEvaluation::trySeries(Task& t, Level& lv, index R, index Q, double allowed, unsigned& localOrder,
                                   bool& haveLocal, bool& haveTailQ) {
  if (!(allowed > 0)) return -1;
  const double* cRo = dens.centerOf(R);
  const double* rRo = dens.rangeOf(R);
  const double* cQo = at.centerOf(Q);
  const double* rQo = at.rangeOf(Q);
  double dFF = 0.0, dL = 0.0;
  for (unsigned d = 0; d < D; ++d) {
    const double apart = std::fabs(cQo[d] - cRo[d]) * invs[d];
    const double rq = rQo[d] * invs[d], rr = rRo[d] * invs[d];
    const double gFF = apart - rq > 0 ? apart - rq : 0.0;
    const double gL = apart - rr > 0 ? apart - rr : 0.0;
    dFF += gFF * gFF;
    dL += gL * gL;
  }
  const double radR = radius(radiusD, R);
  const unsigned pmax = gs->maxOrder();
  const double Wa = nodeWabs[R];
  const index nR = dens.leafCount(R), nQ = at.leafCount(Q);
  const double Kd = gs->cramerFactor();
  const double costDirect = double(nR) * nQ * (tolFloat > 0 ? floatPairCost(D) : directPairCost(D));
  const double firstLocal = haveLocal ? 0.0 : nQ * double(gs->terms(pmax)) * VECTOR_TERM_COST;
  {
    // What each expansion costs at least (one term): where none can beat the
    // direct sum, its truncation bounds are not worth their cost.
    const double oneTerm = TERM_COST + TERM_COST_PER_DIM * D;
    const double leastFF = nQ * (D * VECTOR_POINT_COST + VECTOR_TERM_COST);
    const double leastL = nR * (D * VECTOR_POINT_COST + SOURCE_TERM_COST) + firstLocal;
    const double leastT = oneTerm + firstLocal + (cacheSlot[R] == NONE ? nR * MOMENT_TERM_COST : 0.0);
    if (!(std::min({leastFF, leastL, leastT}) < costDirect)) return -1;
  }
  if (!haveTailQ) {
    const double radQ = radius(*radiusQ, Q);
    gs->tails(std::sqrt(2.0) * radQ, t.tailQ.data());
    gs->tails(2 * radQ, t.tail2Q.data());
    haveTailQ = true;
  }
  // The far field's truncation from the node's radius; where that needs
  // more than half the highest order, from the points' own distances (a
  // pass over the node's points, once).
  gs->tails(std::sqrt(2.0) * radR, t.tailR.data());
  for (double& v : t.tailR) v *= Wa;
  const double* mt = t.tailR.data();
  {
    const double reach = allowed / (Kd * std::exp(-0.5 * dFF));
    if (!(mt[pmax / 2] <= reach)) {
      const double* own = momentTails(t, R);
      if (own != nullptr) mt = own;
    }
  }
  gs->tails(2 * radR, t.tail2R.data());
  // tailQ and tail2Q hold Q's tails, filled by the caller.
  double centres = 0.0;  // squared distance of the two centres
  for (unsigned d = 0; d < D; ++d) {
    const double g = (cQo[d] - cRo[d]) * invs[d];
    centres += g * g;
  }
  const double magFF = Kd * std::exp(-0.5 * dFF);
  const double magL = Kd * std::exp(-0.5 * dL) * Wa;
  // The far field translated to a local expansion also leaves out the
  // Taylor terms of the far field's own terms: at most K^D exp(-|c_Q -
  // c_R|^2 / 2) W tail_0(2 r_R) tail_p(2 r_Q).
  const double magT = Kd * std::exp(-0.5 * centres) * Wa * t.tail2R[0];
  // Rounding: sums of the coefficients over the sources and of the terms,
  // each within (count) eps of the sum of absolute values, which the series
  // of absolute values (tail[0]) bounds; the Hermite recurrences lose a
  // factor growing with the order.
  auto rounding = [&](unsigned p, double sources) {
    return 4 * DBL_EPSILON * (sources + double(gs->terms(pmax)) + (D + 4.0) * p + 16) * (p + 2);
  };
  int pFF = -1, pL = -1, pT = -1;
  double errFF = 0, errL = 0, errT = 0;
  for (unsigned p = 1; p <= pmax && (pFF < 0 || pL < 0 || pT < 0); ++p) {
    const double eFF = magFF * (mt[p] + rounding(p, nR) * mt[0]);
    if (pFF < 0 && eFF <= allowed) {
      pFF = int(p);
      errFF = eFF;
    }
    if (pL < 0) {
      const double e = magL * (t.tailQ[p] + rounding(p, N) * t.tailQ[0]);
      if (e <= allowed) {
        pL = int(p);
        errL = e;
      }
    }
    if (pT < 0) {
      const double e = eFF + magT * (t.tail2Q[p] + rounding(p, N + double(gs->terms(p))) * t.tail2Q[0]);
      if (e <= allowed) {
        pT = int(p);
        errT = e;
      }
    }
  }
  double costFF = INFINITY, costL = INFINITY, costT = INFINITY;
  if (pFF > 0) {
    const double terms = double(gs->terms(unsigned(pFF)));
    costFF = nQ * (D * VECTOR_POINT_COST + terms * VECTOR_TERM_COST);
    if (cacheSlot[R] == NONE) costFF += nR * terms * MOMENT_TERM_COST;
  }
  if (pL > 0) {
    const double terms = double(gs->terms(unsigned(pL)));
    costL = nR * (D * VECTOR_POINT_COST + terms * SOURCE_TERM_COST) + firstLocal;
  }
  if (pT > 0) {
    const double terms = double(gs->terms(unsigned(pT)));
    costT = terms * terms * (TERM_COST + TERM_COST_PER_DIM * D) + firstLocal;
    if (cacheSlot[R] == NONE) costT += nR * terms * MOMENT_TERM_COST;
  }
  if (!(std::min({costFF, costL, costT}) < costDirect)) return -1;
  // A local expansion from many points costs in proportion to them; the
  // children of a large density node may instead translate their far fields.
  if (costL < std::min(costFF, costT) && nR > LOCAL_SPLIT) return -1;
  double* scratch = t.scratch.data();
  double x[64];
  if (costFF <= costL && costFF <= costT) {
    const unsigned p = unsigned(pFF);
    const size_t terms = gs->terms(p);
    const double* A = farFieldMoments(t, R, p);
    for (unsigned d = 0; d < D; ++d) x[d] = cRo[d] * invs[d];
    const index i0 = at.lower[Q] - M;
    dt::hermiteSeries(gs->vectorTerms(terms), A, uq + i0, M, x, nQ, sums.data() + i0, t.vectorScratch.data());
    ++t.counts.farFields;
    return errFF;
  }
  if (!haveLocal) {
    std::fill(lv.local.begin(), lv.local.end(), 0.0);
    haveLocal = true;
  }
  if (costT < costL) {
    const unsigned p = unsigned(pT);
    const size_t terms = gs->terms(p);
    const double* A = farFieldMoments(t, R, p);
    for (unsigned d = 0; d < D; ++d) x[d] = (cQo[d] - cRo[d]) * invs[d];
    gs->translate(A, terms, x, terms, scratch, lv.local.data());
    localOrder = std::max(localOrder, p);
    ++t.counts.translations;
    return errT;
  }
  const unsigned p = unsigned(pL);
  const size_t terms = gs->terms(p);
  localOrder = std::max(localOrder, p);
  for (unsigned d = 0; d < D; ++d) x[d] = cQo[d] * invs[d];
  const index j0 = dens.lower[R] - N;
  dt::hermiteSources(gs->vectorTerms(terms, true), us.data() + j0, N, x, pw.data() + j0, nR, lv.local.data(),
                     t.sourceScratch.data());
  ++t.counts.locals;
  return errL;
}

bool SeriesEvaluation::settleFromBounds(Task& t, index R, index Q, double share, double& allowed,
                                        double& carry, double& slack) const {
  double Kmin, Kmax;
  kernelBounds(R, Q, Kmin, Kmax);
  allowed = nodeWabs[R] * share + slack;
  const double spread = nodeWabs[R] * (Kmax - Kmin) * 0.5;
  if (!(spread <= allowed)) return false;
  carry += nodeW[R] * (Kmax + Kmin) * 0.5;
  slack = allowed - spread;
  ++t.counts.boundPrunes;
  return true;
}

void SeriesEvaluation::visitMain(Task& t, index Q, unsigned depth, double carry, double slack) {
  if (parallel::stopRequested()) return;  // an interrupted call discards the sums
  Level& lv = t.levels[depth];
  lv.deferred.clear();
  const bool qBucket = isBucket(Q);
  const double share = Wabs > 0 ? budget[Q] / Wabs : 0.0;
  bool haveLocal = false, haveTailQ = false;
  unsigned localOrder = 0;
  // First the pairs the kernel bounds settle: most of their share is left
  // over, and passes on to the pairs that need more.
  for (index& R : lv.list) {
    if (overlap(R, Q)) continue;
    double allowed;
    if (settleFromBounds(t, R, Q, share, allowed, carry, slack)) R = NONE;
  }
  for (size_t k = 0; k < lv.list.size(); ++k) {
    const index R = lv.list[k];
    if (R == NONE) continue;
    const bool both = overlap(R, Q);
    double allowed = nodeWabs[R] * share + slack;
    if (!both) {
      if (settleFromBounds(t, R, Q, share, allowed, carry, slack)) continue;
      if (em) {
        const double used = tryPolynomial(t, R, Q, allowed);
        if (used >= 0) {
          slack = allowed - used;
          continue;
        }
      }
      if (useSeries && dens.leafCount(R) > 1) {
        const double used = trySeries(t, lv, R, Q, allowed, localOrder, haveLocal, haveTailQ);
        if (used >= 0) {
          slack = allowed - used;
          continue;
        }
      }
    }
    const index nR = dens.leafCount(R);
    if (qBucket && nR <= densBucket) {
      if (!both) {
        const double used = directFloat(t, R, Q, allowed);
        if (used >= 0) {
          slack = allowed - used;
          continue;
        }
      }
      // Where single precision does not fit, the children of a large node
      // may fit it, or settle otherwise, for less than a double sum.
      if (!both && tolFloat > 0 && nR > FLOAT_SPLIT) {
        lv.list.push_back(dens.leftch[R]);
        if (dens.rightch[R] != NONE) lv.list.push_back(dens.rightch[R]);
        continue;
      }
      direct(R, Q, both, pw.data(), sums.data(), t.counts.directPairs);
      slack = allowed;
      continue;
    }
    if (qBucket || (nR > densBucket && size(dens, R) > size(at, Q))) {
      lv.list.push_back(dens.leftch[R]);
      if (dens.rightch[R] != NONE) lv.list.push_back(dens.rightch[R]);
    } else {
      lv.deferred.push_back(R);
    }
  }
  if (haveLocal) {
    const double* cQo = at.centerOf(Q);
    const size_t terms = gs->terms(localOrder);
    double centre[64];
    for (unsigned d = 0; d < D; ++d) centre[d] = cQo[d] * invs[d];
    const index i0 = at.lower[Q] - M;
    dt::taylorSeries(gs->vectorTerms(terms), lv.local.data(), uq + i0, M, centre, at.leafCount(Q),
                     sums.data() + i0, t.vectorScratch.data());
  }
  if (qBucket) {
    for (index i = at.lower[Q] - M; i <= at.upper[Q] - M; ++i) sums[i] += carry;
    return;
  }
  Level& next = t.levels[depth + 1];
  for (const index child : {at.leftch[Q], at.rightch[Q]}) {
    if (child == NONE) continue;
    next.list = lv.deferred;
    visitMain(t, child, depth + 1, carry, slack);
  }
}

Counts SeriesEvaluation::run(double* out, bool raw) {
  lowerSums.assign(M, 0.0);
  sums.assign(M, 0.0);
  budget.assign(2 * size_t(M), 0.0);

  // The independent location subtrees, in a fixed order.
  std::vector<index> roots;
  std::vector<std::pair<index, unsigned>> stack{{0, 0}};
  while (!stack.empty()) {
    const auto [q, depth] = stack.back();
    stack.pop_back();
    if (depth >= CHUNK_DEPTH || isBucket(q)) {
      roots.push_back(q);
      continue;
    }
    if (at.rightch[q] != NONE) stack.push_back({at.rightch[q], depth + 1});
    stack.push_back({at.leftch[q], depth + 1});
  }

  // Small calls stay on one thread: starting one costs some tens of
  // microseconds.
  const bool small = uint64_t(N) * M < SERIAL_PAIRS;
  const unsigned threads =
      small ? 1u : std::max(1u, std::min<unsigned>(settings.threads, unsigned(roots.size())));
  const unsigned levels = treeDepth(at) + 3;
  // Each thread's state on cache lines of its own: the counts are written
  // at every pair.
  std::vector<parallel::PerThread<Task>> tasks(threads);
  for (auto& slot : tasks) {
    Task& t = slot.value;
    t.levels.resize(levels);
    if (em) t.polynomial.assign(em->count(), 0.0);
    if (useSeries) {
      for (Level& l : t.levels) l.local.assign(gs->terms(gs->maxOrder()), 0.0);
      t.scratch.assign(gs->scratchSize(), 0.0);
      t.vectorScratch.assign(dt::seriesScratchSize(gs->vectorTerms(gs->terms(gs->maxOrder()))), 0.0);
      t.sourceScratch.assign(dt::sourceScratchSize(gs->vectorTerms(gs->terms(gs->maxOrder()))), 0.0);
      t.moments.assign(gs->terms(gs->maxOrder()), 0.0);
      t.tailR.assign(gs->maxOrder() + 1, 0.0);
      t.tailQ.assign(gs->maxOrder() + 1, 0.0);
      t.tail2R.assign(gs->maxOrder() + 1, 0.0);
      t.tail2Q.assign(gs->maxOrder() + 1, 0.0);
      t.tailPoint.assign(GaussSeries::TAIL_LANES * (gs->maxOrder() + 1), 0.0);
    }
  }
  std::atomic<size_t> next{0};
  auto work = [&](Task& t) {
    for (size_t r; (r = next.fetch_add(1)) < roots.size();) {
      const index q = roots[r];
      t.levels[0].list.assign(1, 0);
      visitLower(t, q, 0, 0.0);
      double lowest, factor;
      settleBudgets(q, lowest, factor);
      t.levels[0].list.assign(1, 0);
      visitMain(t, q, 0, 0.0, 0.0);
    }
  };
  // A worker that fails (out of memory as its lists grow) stops taking
  // subtrees; the failure is raised here, on the calling thread.
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  std::mutex failureLock;
  parallel::forChunks(threads, threads, [&](size_t c, size_t, size_t) {
    try {
      work(tasks[c].value);
    } catch (...) {
      std::lock_guard<std::mutex> hold(failureLock);
      if (!failure) failure = std::current_exception();
      failed = true;
      next = roots.size();
    }
  });
  if (failed) std::rethrow_exception(failure);

  for (index i = at.lower[0]; i <= at.upper[0]; ++i) {
    double value = sums[i - M];
    if (!raw) {
      value /= Z;
      if (self) value /= (1 - at.weights[i]);
    }
    out[at.perm[i]] = value;
  }
  Counts total;
  for (const auto& slot : tasks) {
    const Task& t = slot.value;
    total.boundPrunes += t.counts.boundPrunes;
    total.farFields += t.counts.farFields;
    total.locals += t.counts.locals;
    total.translations += t.counts.translations;
    total.polynomials += t.counts.polynomials;
    total.directPairs += t.counts.directPairs;
    total.floatPairs += t.counts.floatPairs;
    total.lowerPairs += t.counts.lowerPairs;
  }
  return total;
}

Counts evaluate(const BallTreeDensity& density, const BallTree& locations, double* out,
                const Settings& settings) {
  SeriesEvaluation e(density, locations, settings);
  return e.run(out, false);
}

Counts kernelSums(const BallTreeDensity& density, const BallTree& locations, double* sums,
                  const Settings& settings) {
  SeriesEvaluation e(density, locations, settings);
  return e.run(sums, true);
}

}  // namespace series
