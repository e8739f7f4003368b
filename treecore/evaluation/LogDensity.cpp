#include "treecore/evaluation/LogDensity.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "treecore/kernels/Kernels.h"
#include "treecore/parallel/Parallel.h"
#include "treecore/trees/WeightSum.h"

namespace logdensity {

namespace {

using index = BallTree::index;
using kernels::NodePair;
constexpr double NEG_INF = -std::numeric_limits<double>::infinity();

// A sum below this fraction of the largest weighted kernel factor (the
// total weight times the largest per-point bandwidth factor) is recomputed in
// the log domain: far above the 2.3e-308 that each of its terms may lose to
// underflow, far below what a relative tolerance can tell apart.
constexpr double TRUSTED_SUM = 1e-270;

// The log of the weighted kernel sum at one location point at a time (a leaf
// of the location tree), within relative error tol of the sum.
template <class Kernel>
class LogSum {
 public:
  LogSum(const BallTreeDensity& dens, const BallTree& at, bool leaveOneOut, double tolerance)
      : density(dens),
        locations(at),
        self(leaveOneOut),
        tol(tolerance),
        unit(weightUnit(dens.weights[0])),
        logUnit(std::log(unit)),
        total(dens.weights[0] / unit) {}

  double at(index leaf) {
    location = leaf;
    best = NEG_INF;
    largest(0);
    if (best == NEG_INF) return NEG_INF;  // no term is above 0
    lowerSum = midSum = 0.0;
    sum(0);
    // Logs beyond about 1e19 in magnitude carry bounds whose rounding exceeds
    // the range of exp, so every term may round to 0 against best: the sum
    // then lies within rounding of best's own (at most log N above it).
    if (!(midSum > 0)) return best + logUnit;
    return best + std::log(midSum) + logUnit;
  }

 private:
  // What the weights are taken relative to: their total, unless they sum to
  // 1 (then exactly 1). Relative weights keep exp(log K - best) finite where
  // the weights themselves are tiny (a total below 1e-308).
  static double weightUnit(double total) {
    return values::sumsToOne(total) || !(total > 0) || !std::isfinite(total) ? 1.0 : total;
  }
  // The weight of density node d's points, less the location's own point
  // when it is left out and lies below d, relative to the unit.
  double weightOf(index d) const {
    const double w = density.weights[d];
    if (self && density.lower[d] <= location && location <= density.upper[d])
      return std::max(0.0, w - density.weights[location]) / unit;
    return w / unit;
  }
  bool isOwn(index d) const { return self && d == location; }

  // best = the largest log(w_j K_j) over the points below d, the nodes whose
  // bound cannot beat it skipped, the nearer child first.
  void largest(index d) {
    if (isOwn(d)) return;
    const double w = weightOf(d);
    if (!(w > 0)) return;
    const NodePair pair(density, d, locations, location);
    if (d >= density.N) {
      best = std::max(best, std::log(w) + Kernel::logFarBound(pair));
      return;
    }
    if (!(std::log(w) + Kernel::logNearBound(pair) > best)) return;
    index first, second;
    nearerFirst(d, first, second);
    largest(first);
    if (second != BallTree::NO_CHILD) largest(second);
  }
  // The children of d, the one of the larger upper bound first.
  void nearerFirst(index d, index& first, index& second) const {
    first = density.leftch[d];
    second = density.rightch[d];
    if (second != BallTree::NO_CHILD && nearBound(second) > nearBound(first)) std::swap(first, second);
  }
  double nearBound(index d) const {
    const double w = weightOf(d);
    return w > 0 ? std::log(w) + Kernel::logNearBound(NodePair(density, d, locations, location)) : NEG_INF;
  }

  // Adds the terms below d, over exp(best): a node is settled at the
  // midpoint of its bounds when their spread is within its share (by weight)
  // of the error allowed against the sum known so far; leaves add their
  // exact terms.
  void sum(index d) {
    if (isOwn(d)) return;
    const double w = weightOf(d);
    if (!(w > 0)) return;
    const NodePair pair(density, d, locations, location);
    if (d >= density.N) {
      const double term = w * std::exp(Kernel::logFarBound(pair) - best);
      lowerSum += term;
      midSum += term;
      return;
    }
    const double lo = w * std::exp(Kernel::logFarBound(pair) - best);
    const double hi = w * std::exp(Kernel::logNearBound(pair) - best);
    if (hi - lo <= 2 * tol * (w / total) * (lowerSum + lo)) {
      lowerSum += lo;
      midSum += 0.5 * (lo + hi);
      return;
    }
    index first, second;
    nearerFirst(d, first, second);
    sum(first);
    if (second != BallTree::NO_CHILD) sum(second);
  }

  const BallTreeDensity& density;
  const BallTree& locations;
  const bool self;
  const double tol;
  const double unit, logUnit;
  const double total;  // relative to the unit
  index location = 0;
  double best = NEG_INF, lowerSum = 0.0, midSum = 0.0;
};

// The largest per-point factor of the unnormalised kernel values, at most:
// 1 with a shared bandwidth (its factor is in the normalisation), otherwise
// the factor of the smallest bandwidths below the root.
double largestFactor(const BallTreeDensity& density) {
  if (!density.variableBandwidth) return 1.0;
  const double* hmin = density.bandwidthMinOf(0);
  double f = 1.0;
  kernels::withKernel(density.type, [&](auto kernel) {
    for (index j = 0; j < density.D; ++j) f /= decltype(kernel)::width(hmin[j]);
  });
  return f;
}

}  // namespace

double densityTolerance(double tol) { return tol > 0 ? -std::expm1(-tol) : tol; }

void evaluate(const BallTreeDensity& density, const BallTree& locations, double* out,
              const operations::EvaluateSettings& settings) {
  operations::EvaluateSettings plain = settings;
  plain.log = false;
  plain.absTol = 0.0;
  plain.tol = densityTolerance(settings.tol);
  operations::evaluate(density, locations, out, plain);

  // The values the evaluation carries to the tolerance; the others again.
  const double Z = kernels::normalisation(density);
  // The sum itself at least TRUSTED_SUM too: the terms of weights whose
  // total is near the smallest doubles lose their digits to underflow.
  const double trusted =
      std::max(TRUSTED_SUM * std::fabs(density.weights[0]) * largestFactor(density), TRUSTED_SUM);
  std::vector<index> again;
  for (index i = locations.lower[0]; i <= locations.upper[0]; ++i) {
    double& value = out[locations.perm[i]];
    const double kept = settings.leaveOneOut ? 1 - locations.weights[i] : 1.0;
    if (value >= TRUSTED_SUM && std::isfinite(value) && value * Z * kept >= trusted)
      value = std::log(value);
    else
      again.push_back(i);
  }
  if (again.empty()) return;

  const double logZ = kernels::logNormalisation(density);
  kernels::withKernel(density.type, [&](auto kernel) {
    using Kernel = decltype(kernel);
    const size_t grain = parallel::grainFor(64.0 * density.D, 2e4);
    parallel::forRange(again.size(), grain, settings.threads, [&](size_t begin, size_t end) {
      LogSum<Kernel> logSum(density, locations, settings.leaveOneOut, plain.tol);
      for (size_t k = begin; k < end; ++k) {
        if (parallel::stopRequested()) return;
        const index i = again[k];
        double value = logSum.at(i) - logZ;
        if (settings.leaveOneOut) value -= std::log(1 - locations.weights[i]);
        out[locations.perm[i]] = value;
      }
    });
  });
}

}  // namespace logdensity
