#include "treecore/series/NodeState.h"

#include <algorithm>
#include <cmath>

#include "treecore/kernels/VectorMath.h"
#include "treecore/parallel/Parallel.h"

namespace series {

namespace {

// Points or nodes per chunk of the set-up's parallel loops.
constexpr size_t POINT_GRAIN = 1 << 15;

// The rounding of a node's point tails, generously: a few eps per term and
// per point.
constexpr double TAIL_MARGIN = 1 + 1e-9;

}  // namespace

NodeState::NodeState(const BallTree& tree, std::vector<double> weights, unsigned setupThreads)
    : D(tree.D), N(tree.N), w(std::move(weights)), threads(setupThreads) {
  x.resize(size_t(D) * N);
  parallel::forRange(N, POINT_GRAIN, threads, [&](size_t b, size_t e) {
    for (index j = index(b); j < index(e); ++j) {
      const double* c = tree.centerOf(N + j);
      for (index d = 0; d < D; ++d) x[size_t(d) * N + j] = c[d];
    }
  });
  if (w.empty()) return;
  wAbs.resize(N);
  for (index j = 0; j < N; ++j) wAbs[j] = std::fabs(w[j]);
  W.assign(2 * size_t(N), 0.0);
  Wabs.assign(2 * size_t(N), 0.0);
  for (index j = 0; j < N; ++j) {
    W[N + j] = w[j];
    Wabs[N + j] = wAbs[j];
  }
  // Children have larger slots than their parents.
  for (index n = N; n-- > 0;) {
    if (tree.isUnusedSlot(n)) continue;
    const index L = tree.leftch[n], R = tree.rightch[n];
    W[n] = W[L] + (R != NONE ? W[R] : 0.0);
    Wabs[n] = Wabs[L] + (R != NONE ? Wabs[R] : 0.0);
  }
}

void NodeState::computeSpreads(const BallTree& tree) {
  // Sums of |w| x and |w| x^2 bottom-up, relative to the root's centre, kept
  // in the arrays of the means and variances they then become.
  const size_t slots = 2 * size_t(N);
  mean.resize(slots * D);
  var.resize(slots * D);
  double* s1 = mean.data();
  double* s2 = var.data();
  const double* c0 = tree.centerOf(0);
  parallel::forRange(N, POINT_GRAIN, threads, [&](size_t b, size_t e) {
    for (size_t j = b; j < e; ++j)
      for (index d = 0; d < D; ++d) {
        const double v = x[size_t(d) * N + j] - c0[d];
        s1[(N + j) * D + d] = wAbs[j] * v;
        s2[(N + j) * D + d] = wAbs[j] * v * v;
      }
  });
  if (N > 1)
    for (index d = 0; d < D; ++d) s1[size_t(N - 1) * D + d] = s2[size_t(N - 1) * D + d] = 0.0;
  for (index n = N; n-- > 0;) {
    if (tree.isUnusedSlot(n)) continue;
    const index L = tree.leftch[n], R = tree.rightch[n];
    for (index d = 0; d < D; ++d) {
      s1[size_t(n) * D + d] = s1[size_t(L) * D + d] + (R != NONE ? s1[size_t(R) * D + d] : 0.0);
      s2[size_t(n) * D + d] = s2[size_t(L) * D + d] + (R != NONE ? s2[size_t(R) * D + d] : 0.0);
    }
  }
  parallel::forRange(slots, POINT_GRAIN, threads, [&](size_t b, size_t e) {
    for (size_t n = b; n < e; ++n) {
      const double total = Wabs[n];
      for (index d = 0; d < D; ++d) {
        double& m1 = s1[n * D + d];
        double& m2 = s2[n * D + d];
        if (!(total > 0)) {  // no weight: no bound from it
          m1 = 0.0;
          m2 = INFINITY;
          continue;
        }
        const double m = m1 / total, q = m2 / total;
        m1 = m + c0[d];
        // The rounding of the sums and of the difference, generously: a
        // larger variance only weakens a bound.
        const double v = q - m * m;
        m2 = (v > 0 ? v : 0.0) + 1e-12 * (q + std::fabs(m) * std::fabs(c0[d]));
      }
    }
  });
}

void NodeState::useDeviations() {
  const size_t nodes = 2 * size_t(N);
  deviation.reset(new double[nodes * D]);
  deviationReady.reset(new std::atomic<uint8_t>[nodes]());
}

const double* NodeState::meanDeviation(const BallTree& tree, index n) const {
  double* mad = deviation.get() + size_t(n) * D;
  if (deviationReady[n].load(std::memory_order_acquire) != 0) return mad;
  std::lock_guard<std::mutex> hold(lockOf(n));
  if (deviationReady[n].load(std::memory_order_relaxed) != 0) return mad;
  std::fill(mad, mad + D, 0.0);
  const double total = Wabs[n];
  if (total > 0) {
    const double* m = mean.data() + size_t(n) * D;
    for (index j = tree.lower[n] - N; j <= tree.upper[n] - N; ++j) {
      if (!(wAbs[j] > 0)) continue;
      for (index d = 0; d < D; ++d) mad[d] += wAbs[j] * std::fabs(x[size_t(d) * N + j] - m[d]);
    }
    // The rounding of the sums, generously: a smaller deviation only
    // weakens a bound.
    for (index d = 0; d < D; ++d) mad[d] = mad[d] / total * (1 - 1e-6);
  }
  deviationReady[n].store(1, std::memory_order_release);
  return mad;
}

void NodeState::scaleCoordinates(const double* scales) {
  invs.assign(scales, scales + D);
  u.resize(size_t(D) * N);
  parallel::forRange(N, POINT_GRAIN, threads, [&](size_t b, size_t e) {
    for (index d = 0; d < D; ++d)
      for (size_t i = b; i < e; ++i) u[size_t(d) * N + i] = x[size_t(d) * N + i] * invs[d];
  });
  const size_t nodes = 2 * size_t(N);
  radii.reset(new std::atomic<double>[nodes]);
  std::atomic<double>* r = radii.get();
  parallel::forRange(nodes, 1 << 16, threads, [&](size_t b, size_t e) {
    for (size_t k = b; k < e; ++k) r[k].store(-1.0, std::memory_order_relaxed);
  });
}

void NodeState::useSeries(const BallTree& tree, const GaussSeries& tables, unsigned order,
                          unsigned derivative, index minPoints, index maxPoints) {
  gs = &tables;
  momentOrder = order;
  derivativeTails = derivative;
  momentSlot.assign(2 * size_t(N), NONE);
  uint32_t slots = 0;
  for (index n = 0; n < N; ++n)
    if (!tree.isUnusedSlot(n) && tree.leafCount(n) >= KEEP_MOMENTS) momentSlot[n] = slots++;
  // Left uninitialised: a slot's terms are zeroed as they are summed, so the
  // pages of nodes the walks never expand are never touched.
  momentPool.reset(new double[size_t(slots) * gs->terms(momentOrder)]);
  momentTerms.reset(new std::atomic<uint32_t>[slots]());
  tailSlot.assign(2 * size_t(N), NONE);
  uint32_t tails = 0;
  for (index n = 0; n < N; ++n)
    if (!tree.isUnusedSlot(n) && tree.leafCount(n) >= minPoints && tree.leafCount(n) <= maxPoints)
      tailSlot[n] = tails++;
  tailPool.reset(new double[size_t(tails) * (gs->maxOrder() + 1)]);
  tailReady.reset(new std::atomic<uint32_t>[tails]());
  radiusTailPool.reset(new double[size_t(tails) * 2 * (gs->maxOrder() + 1)]);
  radiusTailReady.reset(new std::atomic<uint32_t>[tails]());
}

void NodeState::usePolynomials(const BallTree& tree, const EpanechnikovMoments& moments) {
  em = &moments;
  polySlot.assign(2 * size_t(N), NONE);
  uint32_t slots = 0;
  for (index n = 0; n < N; ++n)
    if (!tree.isUnusedSlot(n) && tree.leafCount(n) >= 2 * em->count()) polySlot[n] = slots++;
  polyPool.reset(new double[size_t(slots) * em->count()]);
  polyReady.reset(new std::atomic<uint32_t>[slots > 0 ? slots : 1]());
}

double NodeState::radius(const BallTree& tree, index node) const {
  std::atomic<double>& slot = radii[node];
  const double known = slot.load(std::memory_order_acquire);
  if (known >= 0) return known;
  std::lock_guard<std::mutex> hold(lockOf(node));
  const double again = slot.load(std::memory_order_relaxed);
  if (again >= 0) return again;
  double value = 0.0;  // a point (leaf), or the unused slot
  if (node < N && !tree.isUnusedSlot(node)) {
    const double* c = tree.centerOf(node);
    double widest = 0.0;
    for (index i = tree.lower[node] - N; i <= tree.upper[node] - N; ++i) {
      double r2 = 0.0;
      for (index d = 0; d < D; ++d) {
        const double e = u[size_t(d) * N + i] - c[d] * invs[d];
        r2 += e * e;
      }
      widest = std::max(widest, r2);
    }
    // The rounding of the scaled coordinates, generously.
    value = std::sqrt(widest) * (1 + 1e-12) + 1e-300;
  }
  slot.store(value, std::memory_order_release);
  return value;
}

void NodeState::sumMoments(const BallTree& tree, index n, size_t from, size_t count, double* A, double* temp,
                           double* scratch) const {
  // A[k] = w_j delta_j^alpha_k / alpha_k! summed over the sources, through
  // the vector loops. A term's sum does not depend on how many terms are
  // asked for, so the terms [from, count) are the same bits whether summed
  // now or with the first ones.
  const double* c = tree.centerOf(n);
  double centre[GaussSeries::MAX_DIM];
  for (index d = 0; d < D; ++d) centre[d] = c[d] * invs[d];
  const index j0 = tree.lower[n] - N;
  double* into = from > 0 ? temp : A;
  std::fill(into, into + count, 0.0);
  dt::taylorSources(gs->vectorTerms(count, true), u.data() + j0, N, centre, w.data() + j0, tree.leafCount(n),
                    into, scratch);
  if (from > 0) std::copy(into + from, into + count, A + from);
}

const double* NodeState::moments(const BallTree& tree, index n, unsigned p, double* own, double* temp,
                                 double* scratch) const {
  const size_t need = gs->terms(p);
  const uint32_t slot = momentSlot[n];
  if (slot == NONE) {
    sumMoments(tree, n, 0, need, own, nullptr, scratch);
    return own;
  }
  double* A = momentPool.get() + size_t(slot) * gs->terms(momentOrder);
  std::atomic<uint32_t>& summed = momentTerms[slot];
  if (summed.load(std::memory_order_acquire) < need) {
    // Extending at least doubles the terms, so a node's points are passed
    // over a few times at most.
    std::lock_guard<std::mutex> hold(lockOf(slot));
    const size_t have = summed.load(std::memory_order_relaxed);
    if (have < need) {
      unsigned q = p;
      while (q < momentOrder && gs->terms(q) < 2 * have) ++q;
      sumMoments(tree, n, have, gs->terms(q), A, temp, scratch);
      summed.store(uint32_t(gs->terms(q)), std::memory_order_release);
    }
  }
  return A;
}

const double* NodeState::pointTails(const BallTree& tree, index n, double* tail) const {
  const uint32_t slot = tailSlot[n];
  if (slot == NONE) return nullptr;
  const unsigned pmax = gs->maxOrder();
  double* m = tailPool.get() + size_t(slot) * (pmax + 1);
  if (tailReady[slot].load(std::memory_order_acquire) != 0) return m;
  std::lock_guard<std::mutex> hold(lockOf(slot));
  if (tailReady[slot].load(std::memory_order_relaxed) != 0) return m;
  std::fill(m, m + pmax + 1, 0.0);
  const double* c = tree.centerOf(n);
  constexpr size_t L = GaussSeries::TAIL_LANES;
  const size_t stride = size_t(pmax) + 1;
  auto rhoOf = [&](index j) {
    double r2 = 0.0;
    for (index d = 0; d < D; ++d) {
      const double e = u[size_t(d) * N + j] - c[d] * invs[d];
      r2 += e * e;
    }
    return std::sqrt(2 * r2) * (1 + 1e-12);
  };
  // The points' tails a block at a time, added in the points' order. Once
  // every sum is infinite (a point too far out for the series: the node is
  // of no use to them), only a point of weight 0 can still change them (0 x
  // infinity is NaN), so the others are passed over.
  bool infinite = false;
  const index end = tree.upper[n] - N + 1;
  for (index j = tree.lower[n] - N; j < end;) {
    double rho[L];
    index lanes = 0;
    for (; lanes < L && j + lanes < end; ++lanes) rho[lanes] = rhoOf(j + lanes);
    if (lanes == L && !infinite) {
      gs->tailsBlock(rho, tail, derivativeTails);
    } else {
      for (index l = 0; l < lanes; ++l)
        if (!infinite || wAbs[j + l] == 0) gs->tails(rho[l], tail + l * stride, derivativeTails);
    }
    for (index l = 0; l < lanes; ++l, ++j) {
      if (infinite && wAbs[j] != 0) continue;
      for (unsigned p = 0; p <= pmax; ++p) m[p] += wAbs[j] * tail[l * stride + p];
      infinite = infinite || std::none_of(m, m + pmax + 1, [](double v) { return std::isfinite(v); });
    }
  }
  for (unsigned p = 0; p <= pmax; ++p) m[p] *= TAIL_MARGIN;
  tailReady[slot].store(1, std::memory_order_release);
  return m;
}

const double* NodeState::polynomial(const BallTree& tree, index n, double* scratch) const {
  const uint32_t slot = em != nullptr ? polySlot[n] : NONE;
  if (slot == NONE) return nullptr;
  double* Mk = polyPool.get() + size_t(slot) * em->count();
  if (polyReady[slot].load(std::memory_order_acquire) != 0) return Mk;
  std::lock_guard<std::mutex> hold(lockOf(slot));
  if (polyReady[slot].load(std::memory_order_relaxed) != 0) return Mk;
  std::fill(Mk, Mk + em->count(), 0.0);
  const double* c = tree.centerOf(n);
  double xi[EpanechnikovMoments::MAX_DIM];
  for (index j = tree.lower[n] - N; j <= tree.upper[n] - N; ++j) {
    for (index d = 0; d < D; ++d) xi[d] = x[size_t(d) * N + j] - c[d];
    em->add(xi, w[j], scratch, Mk);
  }
  polyReady[slot].store(1, std::memory_order_release);
  return Mk;
}

const double* NodeState::radiusTails(const BallTree& tree, index n, double* own) const {
  const size_t stride = size_t(gs->maxOrder()) + 1;
  auto compute = [&](double* into) {
    const double r = radius(tree, n);
    tails(std::sqrt(2.0) * r, into);
    tails(2 * r, into + stride);
  };
  const uint32_t slot = tailSlot.empty() ? NONE : tailSlot[n];
  if (slot == NONE) {
    compute(own);
    return own;
  }
  double* m = radiusTailPool.get() + size_t(slot) * 2 * stride;
  if (radiusTailReady[slot].load(std::memory_order_acquire) != 0) return m;
  // The radius first: it takes a lock of its own.
  radius(tree, n);
  std::lock_guard<std::mutex> hold(lockOf(slot));
  if (radiusTailReady[slot].load(std::memory_order_relaxed) != 0) return m;
  compute(m);
  radiusTailReady[slot].store(1, std::memory_order_release);
  return m;
}

size_t NodeState::bytes() const {
  size_t b = sizeof(double) * (x.size() + w.size() + wAbs.size() + W.size() + Wabs.size() + mean.size() +
                               var.size() + u.size());
  if (radii) b += sizeof(double) * 2 * size_t(N);
  if (deviation) b += (sizeof(double) * D + 1) * 2 * size_t(N);
  if (gs != nullptr) {
    const size_t kept =
        size_t(std::count_if(momentSlot.begin(), momentSlot.end(), [](uint32_t s) { return s != NONE; }));
    const size_t tails =
        size_t(std::count_if(tailSlot.begin(), tailSlot.end(), [](uint32_t s) { return s != NONE; }));
    b += sizeof(uint32_t) * (momentSlot.size() + tailSlot.size());
    b += kept * (sizeof(double) * gs->terms(momentOrder) + 4) +
         tails * (sizeof(double) * 3 * (gs->maxOrder() + 1) + 8);
  }
  if (em != nullptr) {
    const size_t kept =
        size_t(std::count_if(polySlot.begin(), polySlot.end(), [](uint32_t s) { return s != NONE; }));
    b += sizeof(uint32_t) * polySlot.size() + kept * (sizeof(double) * em->count() + 4);
  }
  return b;
}

}  // namespace series
