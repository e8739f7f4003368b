#include "treecore/evaluation/DensityEvaluation.h"

#include <cmath>
#include <vector>

#include "treecore/kernels/KernelBoundTerms.h"

namespace {

using index = BallTree::index;
constexpr index NONE = BallTree::NO_CHILD;

// Node pairs with at most this many point pairs are summed directly.
constexpr uint64_t DIRECT_PAIRS = 100;

// A split forks only when the pair holds at least this many point pairs and
// the location node this many points: smaller pairs take about as long as
// starting a thread (some tens of microseconds).
constexpr uint64_t TASK_PAIRS = uint64_t(1) << 20;
constexpr index TASK_LOCATIONS = 512;

}  // namespace

DensityEvaluation::DensityEvaluation(const BallTreeDensity& dens, const BallTree& at, double* lowerBounds,
                                     double* upperBounds)
    : density(dens),
      locations(at),
      pMin(lowerBounds),
      pMax(upperBounds),
      self(&at == static_cast<const BallTree*>(&dens)) {}

void DensityEvaluation::kernelBounds(index d, index a, double& Kmax, double& Kmin) const {
  using namespace kernelbounds;
  const NodePair pair(density, d, locations, a);
  switch (density.type) {
    case BallTreeDensity::Gaussian:
      Kmax = gaussBound<false>(pair);
      Kmin = gaussBound<true>(pair);
      break;
    case BallTreeDensity::Laplacian:
      Kmax = laplaceBound<false>(pair);
      Kmin = laplaceBound<true>(pair);
      break;
    case BallTreeDensity::Epanetchnikov:
      Kmax = epanetchBound<false>(pair, -1);
      Kmin = epanetchBound<true>(pair, -1);
      break;
    default:  // no kernel: nothing to add
      Kmax = Kmin = 0.0;
      break;
  }
}

namespace {

// The direct sum of evalDirect for one kernel: value(j, i) is the exact kernel
// value between density leaf j and location leaf i (the maxDist... bound).
template <typename Value>
void sumPointPairs(DensityEvaluation& e, index d, index a, Value value) {
  const BallTreeDensity& dens = e.density;
  const BallTree& at = e.locations;
  const bool self = e.leaveOneOut();
  double lo = 2e22, hi = 0.0;
  for (index i = at.lower[a]; i <= at.upper[a]; ++i) {
    for (index j = dens.lower[d]; j <= dens.upper[d]; ++j) {
      if (self && j == i) continue;
      const double add = dens.weights[j] * value(j, i);
      e.pMin[i] += add;
      e.pMax[i] += add;
    }
    if (e.pMin[i] < lo) lo = e.pMin[i];
    if (e.pMax[i] > hi) hi = e.pMax[i];
  }
  e.pMin[a] = lo;
  e.pMax[a] = hi;
}

}  // namespace

void DensityEvaluation::evaluate(index d, index a, double tol) {
  // An interrupted call discards the bounds; asked every 256 visits.
  if ((++visits & 255) == 0 && parallel::stopRequested()) return;
  double Kmax, Kmin;
  kernelBounds(d, a, Kmax, Kmin);
  const double wd = density.weights[d];

  // Settle the pair when the kernel's spread is small next to the sum already
  // known at a plus this pair's least contribution (NaN fails the test).
  if (Kmax - Kmin <= tol * (pMin[a] + wd * Kmin)) {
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
      recurseMinMax(a);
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
    return;
  }

  if (uint64_t(density.leafCount(d)) * locations.leafCount(a) <= DIRECT_PAIRS) {
    evalDirect(d, a);
    return;
  }

  // Split both nodes; a leaf splits into itself alone. Each density child in
  // turn meets the location child whose centre is nearer to it first. Either
  // way every location child meets the density children in the same order
  // (left, then right), which fixes what its points receive; so the two
  // location children may as well run as two tasks when the pair is large.
  const index aLeft = locations.leftch[a], aRight = locations.rightch[a];
  if (!(worthForking(d, a) && forkChildren(d, a, tol))) {
    for (const index c : {density.leftch[d], density.rightch[d]}) {
      if (c == NONE) continue;
      const index near = locations.closer(aLeft, aRight, density, c);
      const index far = (near == aLeft) ? aRight : aLeft;
      if (near != NONE) evaluate(c, near, tol);
      if (far != NONE) evaluate(c, far, tol);
    }
  }

  if (a < locations.N) {
    pMin[a] = pMin[aLeft];
    pMax[a] = pMax[aLeft];
    if (aRight != NONE) {
      if (pMin[aRight] < pMin[a]) pMin[a] = pMin[aRight];
      if (pMax[aRight] > pMax[a]) pMax[a] = pMax[aRight];
    }
  }
}

bool DensityEvaluation::worthForking(index d, index a) const {
  return budget != nullptr && a < locations.N && locations.rightch[a] != NONE &&
         locations.leafCount(a) >= TASK_LOCATIONS &&
         uint64_t(density.leafCount(d)) * locations.leafCount(a) >= TASK_PAIRS;
}

bool DensityEvaluation::forkChildren(index d, index a, double tol) {
  // One task per location child, each with its own copy of this state (the
  // same bound arrays and budget, its own counters).
  struct Task {
    DensityEvaluation e;
    index a;
    index children[2];
    double tol;
    void run() {
      for (const index c : children)
        if (c != NONE) e.evaluate(c, a, tol);
    }
  };
  Task left{*this, locations.leftch[a], {density.leftch[d], density.rightch[d]}, tol};
  Task right{*this, locations.rightch[a], {density.leftch[d], density.rightch[d]}, tol};
  for (Task* t : {&left, &right}) t->e.visits = t->e.directSums = t->e.parallelSplits = 0;
  // Lambdas holding one pointer each fit inside std::function: nothing is
  // allocated here but the thread itself.
  Task* l = &left;
  Task* r = &right;
  if (!budget->tryBoth([l] { l->run(); }, [r] { r->run(); })) return false;
  visits += left.e.visits + right.e.visits;
  directSums += left.e.directSums + right.e.directSums;
  parallelSplits += 1 + left.e.parallelSplits + right.e.parallelSplits;
  return true;
}

void DensityEvaluation::evalDirect(index d, index a) {
  using namespace kernelbounds;
  ++directSums;
  const BallTreeDensity& dens = density;
  const BallTree& at = locations;
  switch (density.type) {
    case BallTreeDensity::Gaussian:
      sumPointPairs(*this, d, a,
                    [&](index j, index i) { return gaussBound<true>(NodePair(dens, j, at, i)); });
      break;
    case BallTreeDensity::Laplacian:
      sumPointPairs(*this, d, a,
                    [&](index j, index i) { return laplaceBound<true>(NodePair(dens, j, at, i)); });
      break;
    case BallTreeDensity::Epanetchnikov:
      sumPointPairs(*this, d, a,
                    [&](index j, index i) { return epanetchBound<true>(NodePair(dens, j, at, i), -1); });
      break;
    default:  // no kernel: every value is 0
      sumPointPairs(*this, d, a, [](index, index) { return 0.0; });
      break;
  }
}

void DensityEvaluation::recurseMinMax(index a) {
  const index L = locations.leftch[a], R = locations.rightch[a];
  if (L < locations.N) recurseMinMax(L);
  if (R < locations.N) recurseMinMax(R);
  pMin[a] = pMin[L];
  pMax[a] = pMax[L];
  if (R != NONE) {
    if (pMin[R] < pMin[a]) pMin[a] = pMin[R];
    if (pMax[R] > pMax[a]) pMax[a] = pMax[R];
  }
}

double DensityEvaluation::normalisation() const {
  const index D = density.D;
  const bool shared = density.variableBandwidth == 0;
  const double* h = density.bandwidthMax;  // the shared bandwidth when not varying
  double Z = 1.0;
  switch (density.type) {
    case BallTreeDensity::Gaussian:
      // 2 pi as the constant is stored, truncated.
      Z = std::pow(6.283185307178, D / 2.0);
      if (shared)
        for (index j = 0; j < D; ++j) Z *= std::sqrt(h[j]);
      break;
    case BallTreeDensity::Laplacian:
      Z = std::pow(2.0, D);
      if (shared)
        for (index j = 0; j < D; ++j) Z *= h[j];
      break;
    case BallTreeDensity::Epanetchnikov:
      Z = std::pow(4.0 / 3.0, D);
      if (shared)
        for (index j = 0; j < D; ++j) Z *= h[j];
      break;
    default:
      break;
  }
  return Z;
}

void DensityEvaluation::writeValues(double* out) const {
  const double Z = normalisation();
  for (index i = locations.lower[0]; i <= locations.upper[0]; ++i) {
    double value = (pMin[i] + pMax[i]) * 0.5 / Z;
    if (self) value /= (1 - locations.weights[i]);
    out[locations.perm[i]] = value;
  }
}

void BallTreeDensity::evaluate(const BallTree& locations, double* out, double maxErr,
                               unsigned threads) const {
  std::vector<double> pMin(2 * size_t(locations.N), 0.0), pMax(2 * size_t(locations.N), 0.0);
  DensityEvaluation run(*this, locations, pMin.data(), pMax.data());
  parallel::ForkBudget budget(threads);
  if (threads > 1) run.useThreads(budget);
  run.evaluate(0, 0, 2 * maxErr);
  run.writeValues(out);
}
