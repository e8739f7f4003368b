#include "treecore/evaluation/LogDensity.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "treecore/kernels/Kernels.h"
#include "treecore/parallel/Parallel.h"
#include "treecore/traversal/SingleTreeTraversal.h"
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
// of the location tree), within relative error tol of the sum: two walks of
// the density tree, the first for the largest term, the second for the sum
// relative to it.
template <class Kernel>
class LogSum {
 public:
  LogSum(const BallTreeDensity& dens, const BallTree& locationTree, bool leaveOneOut, double tolerance)
      : density(dens),
        locations(locationTree),
        self(leaveOneOut),
        tol(tolerance),
        unit(weightUnit(dens.weights[0])),
        logUnit(std::log(unit)),
        total(dens.weights[0] / unit) {}

  double at(index leaf) {
    location = leaf;
    best = NEG_INF;
    LargestTerm largest{*this};
    traversal::SingleTreeTraversal<LargestTerm>(density, largest).traverse();
    if (best == NEG_INF) return NEG_INF;  // no term is above 0
    lowerSum = midSum = 0.0;
    TermSum sum{*this};
    traversal::SingleTreeTraversal<TermSum>(density, sum).traverse();
    // Logs beyond about 1e19 in magnitude carry bounds whose rounding exceeds
    // the range of exp, so every term may round to 0 against best: the sum
    // then lies within rounding of best's own (at most log N above it).
    if (!(midSum > 0)) return best + logUnit;
    return best + std::log(midSum) + logUnit;
  }

 private:
  using Step = traversal::Step;

  // What the weights are taken relative to: their total, unless they sum to
  // 1 (then exactly 1). Relative weights keep exp(log K - best) finite where
  // the weights themselves are tiny (a total below 1e-308).
  static double weightUnit(double total) {
    return values::sumsToOne(total) || !(total > 0) || !std::isfinite(total) ? 1.0 : total;
  }

  // best = the largest log(w_j K_j) over the points below the root, the
  // nodes whose bound cannot beat it skipped, the nearer child first.
  struct LargestTerm {
    LogSum& s;
    double w = 0.0;  // the weight of the node scored last
    Step score(index d) {
      if (s.holdsNoTerm(d, w)) return Step::Settled;
      if (d >= s.density.N) return Step::Descend;
      const NodePair pair(s.density, d, s.locations, s.location);
      if (!(std::log(w) + Kernel::logNearBound(pair) > s.best)) return Step::Settled;
      return s.childOrder(d);
    }
    void baseCase(index d) {
      const NodePair pair(s.density, d, s.locations, s.location);
      s.best = std::max(s.best, std::log(w) + Kernel::logFarBound(pair));
    }
  };

  // Adds the terms below the root, over exp(best): a node is settled at the
  // midpoint of its bounds when their spread is within its share (by weight)
  // of the error allowed against the sum known so far; leaves add their
  // exact terms.
  struct TermSum {
    LogSum& s;
    double w = 0.0;  // the weight of the node scored last
    Step score(index d) {
      if (s.holdsNoTerm(d, w)) return Step::Settled;
      if (d >= s.density.N) return Step::Descend;
      const NodePair pair(s.density, d, s.locations, s.location);
      const double lo = w * std::exp(Kernel::logFarBound(pair) - s.best);
      const double hi = w * std::exp(Kernel::logNearBound(pair) - s.best);
      if (hi - lo <= 2 * s.tol * (w / s.total) * (s.lowerSum + lo)) {
        s.lowerSum += lo;
        s.midSum += 0.5 * (lo + hi);
        return Step::Settled;
      }
      return s.childOrder(d);
    }
    void baseCase(index d) {
      const NodePair pair(s.density, d, s.locations, s.location);
      const double term = w * std::exp(Kernel::logFarBound(pair) - s.best);
      s.lowerSum += term;
      s.midSum += term;
    }
  };

  // The weight of density node d's points, less the location's own point
  // when it is left out and lies below d, relative to the unit.
  double weightOf(index d) const {
    const double w = density.weights[d];
    if (self && density.lower[d] <= location && location <= density.upper[d])
      return std::max(0.0, w - density.weights[location]) / unit;
    return w / unit;
  }
  bool isOwn(index d) const { return self && d == location; }
  // Whether d adds nothing (the location's own point, or no weight); its
  // weight in w otherwise.
  bool holdsNoTerm(index d, double& w) const {
    if (isOwn(d)) return true;
    w = weightOf(d);
    return !(w > 0);
  }

  // The order of d's children: the one of the larger upper bound first (the
  // left on a tie).
  Step childOrder(index d) const {
    const index right = density.rightch[d];
    return right != BallTree::NO_CHILD && nearBound(right) > nearBound(density.leftch[d])
               ? Step::DescendRightFirst
               : Step::Descend;
  }
  double nearBound(index d) const {
    const double w = weightOf(d);
    return w > 0 ? std::log(w) + Kernel::logNearBound(NodePair(density, d, locations, location)) : NEG_INF;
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

void fromValues(const BallTreeDensity& density, const BallTree& locations, double* out, double tol,
                bool leaveOneOut, unsigned threads) {
  const double densityTol = densityTolerance(tol);
  // The values the evaluation carries to the tolerance; the others again.
  const double Z = kernels::normalisation(density);
  // The sum itself at least TRUSTED_SUM too: the terms of weights whose
  // total is near the smallest doubles lose their digits to underflow.
  const double trusted =
      std::max(TRUSTED_SUM * std::fabs(density.weights[0]) * largestFactor(density), TRUSTED_SUM);
  std::vector<index> again;
  for (index i = locations.lower[0]; i <= locations.upper[0]; ++i) {
    double& value = out[locations.perm[i]];
    const double kept = leaveOneOut ? 1 - locations.weights[i] : 1.0;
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
    parallel::forRange(again.size(), grain, threads, [&](size_t begin, size_t end) {
      LogSum<Kernel> logSum(density, locations, leaveOneOut, densityTol);
      for (size_t k = begin; k < end; ++k) {
        if (parallel::stopRequested()) return;
        const index i = again[k];
        double value = logSum.at(i) - logZ;
        if (leaveOneOut) value -= std::log(1 - locations.weights[i]);
        out[locations.perm[i]] = value;
      }
    });
  });
}

}  // namespace logdensity
