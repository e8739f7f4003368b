// The log-density against a log-sum-exp over every point written here, for
// the three kernels, shared and per-point bandwidths, both methods, at
// locations near the points and far beyond the reach of double precision
// (where the density itself underflows to 0), and leaving each point out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "fixtures.h"
#include "treecore/operations/Operations.h"
#include "treecore/trees/TreeStorage.h"

namespace {

using index = BallTree::index;
constexpr double NEG_INF = -std::numeric_limits<double>::infinity();

struct Density {
  index D = 0, N = 0;
  unsigned type = 0;
  std::vector<double> points, weights, bandwidths;  // bandwidths D x 1 or D x N

  const double* bandwidthOf(index j) const {
    return bandwidths.data() + (bandwidths.size() == D ? 0 : j * D);
  }
  // log of point j's normalised kernel at y, from the kernels' definitions.
  double logKernel(index j, const double* y) const {
    const double* h = bandwidthOf(j);
    double s = 0.0;
    for (index d = 0; d < D; ++d) {
      const double x = y[d] - points[size_t(j) * D + d];
      if (type == 0) {
        // The separation scaled before it is squared: finite wherever the log is.
        const double r = x / std::sqrt(h[d]);
        s += -0.5 * r * r - 0.5 * std::log(2 * M_PI) - 0.5 * std::log(h[d]);
      } else if (type == 1) {
        if (!(std::fabs(x) < h[d])) return NEG_INF;
        s += std::log(1 - (x / h[d]) * (x / h[d])) - std::log(4.0 / 3) - std::log(h[d]);
      } else {
        s += -std::fabs(x) / h[d] - std::log(2.0) - std::log(h[d]);
      }
    }
    return s;
  }
  // log sum_j w_j K_j(y) over every point but `skip`, by log-sum-exp.
  double logAt(const double* y, index skip = index(-1)) const {
    std::vector<double> a;
    double top = NEG_INF;
    for (index j = 0; j < N; ++j) {
      if (j == skip || weights[j] == 0) continue;
      a.push_back(std::log(weights[j]) + logKernel(j, y));
      top = std::max(top, a.back());
    }
    if (top == NEG_INF) return NEG_INF;
    double s = 0.0;
    for (double v : a) s += std::exp(v - top);
    return top + std::log(s);
  }
  DensityStorage build() const {
    return DensityStorage::build(D, N, points.data(), weights.data(), bandwidths.data(),
                                 bandwidths.size() == D ? 1 : N, type);
  }
};

// Two clusters in the unit cube, weights of the given total, bandwidths of
// a scale that suits the kernel.
Density makeDensity(unsigned type, bool perPoint, index D, index N, double total, uint64_t seed) {
  fixtures::Random random(seed);
  Density p;
  p.D = D;
  p.N = N;
  p.type = type;
  p.points = fixtures::clusteredPoints(
      random, D, N, [](size_t j, size_t) { return j % 2 ? 0.7 : 0.3; }, [](size_t, size_t) { return 0.1; });
  p.weights = fixtures::weightsScaledTo(random, N, total);
  p.bandwidths =
      fixtures::bandwidths(random, D, N, perPoint, fixtures::KernelWidths{0.004, 0.2, 0.06}.of(type));
  return p;
}

// Locations near the points, and far: 100, 1000 and 1e10 bandwidths (of the
// largest) beyond the cube in a direction of their own (the last beyond where
// the squares of the cube's coordinates overflow, at its largest scale).
std::vector<double> makeLocations(const Density& p, index near, uint64_t seed) {
  fixtures::Random random(seed);
  double widest = 0;
  for (double h : p.bandwidths) widest = std::max(widest, p.type == 0 ? std::sqrt(h) : h);
  std::vector<double> y;
  for (index k = 0; k < near; ++k)
    for (index d = 0; d < p.D; ++d) y.push_back(1.2 * random.uniform() - 0.1);
  for (double far : {100.0, 1000.0, 1e10})
    for (index k = 0; k < 4; ++k)
      for (index d = 0; d < p.D; ++d) y.push_back(d % 2 == k % 2 ? 1 + far * widest : -far * widest);
  return y;
}

std::vector<double> logValues(const BallTreeDensity& density, const BallTree& at, operations::Method method,
                              double tol, bool leaveOneOut, unsigned threads = 1) {
  std::vector<double> out(at.N);
  operations::EvaluateSettings s;
  s.method = method;
  s.tol = tol;
  s.leaveOneOut = leaveOneOut;
  s.log = true;
  s.threads = threads;
  operations::evaluate(density, at, out.data(), s);
  return out;
}

// Within tol of the reference (and to rounding: the stored 2 pi and the
// order of summation); -Inf exactly where the reference is.
void expectLogClose(double got, double want, double tol, const char* what, size_t k) {
  if (want == NEG_INF) {
    EXPECT_EQ(got, NEG_INF) << what << " location " << k;
    return;
  }
  EXPECT_LE(std::fabs(got - want), std::max(tol, 0.0) + 1e-11 * (1 + std::fabs(want)))
      << what << " location " << k << ": " << got << " vs " << want;
}

TEST(LogDensity, WithinTheToleranceOfLogSumExpNearAndFar) {
  uint64_t seed = 3;
  for (unsigned type : {0u, 1u, 2u}) {
    for (bool perPoint : {false, true}) {
      for (index D : {1u, 3u}) {
        const Density p = makeDensity(type, perPoint, D, 600, 1.0, ++seed);
        DensityStorage storage = p.build();
        const BallTreeDensity density = storage.view();
        const std::vector<double> y = makeLocations(p, 150, ++seed);
        const auto M = index(y.size() / D);
        BallTreeStorage at = BallTreeStorage::build(D, M, y.data(), std::vector<double>(M, 1.0).data());
        std::vector<double> want(M);
        for (index k = 0; k < M; ++k) want[k] = p.logAt(&y[size_t(k) * D]);
        // The far locations are out of double precision's reach: the
        // reference is finite there (but for the Epanechnikov support).
        if (type != 1) {
          EXPECT_LT(want[M - 1], -700.0);
        }
        for (operations::Method method : {operations::Method::Bounds, operations::Method::Series})
          for (double tol : {1e-3, 1e-8, 0.0}) {
            const std::vector<double> got = logValues(density, at.view(), method, tol, false);
            for (index k = 0; k < M; ++k) expectLogClose(got[k], want[k], tol, "separate", k);
          }
      }
    }
  }
}

TEST(LogDensity, LeavingEachPointOut) {
  uint64_t seed = 40;
  for (unsigned type : {0u, 1u, 2u}) {
    for (bool perPoint : {false, true}) {
      // An outlier far from the others: its value leaving itself out lies
      // beyond double precision.
      Density p = makeDensity(type, perPoint, 2, 300, 0.9, ++seed);
      p.points[0] = p.points[1] = 500.0;
      DensityStorage storage = p.build();
      const BallTreeDensity density = storage.view();
      for (operations::Method method : {operations::Method::Bounds, operations::Method::Series})
        for (double tol : {1e-3, 0.0}) {
          const std::vector<double> got = logValues(density, density, method, tol, true);
          for (index k = 0; k < p.N; ++k) {
            const double want = p.logAt(&p.points[size_t(k) * 2], k) - std::log(1 - p.weights[k]);
            expectLogClose(got[k], want, tol, "leave-one-out", k);
          }
        }
    }
  }
}

TEST(LogDensity, WeightsOfAnySumAndTheSameBitsOnAnyNumberOfThreads) {
  const Density p = makeDensity(0, false, 2, 4000, 37.0, 77);
  DensityStorage storage = p.build();
  const BallTreeDensity density = storage.view();
  const std::vector<double> y = makeLocations(p, 3000, 78);
  const auto M = index(y.size() / 2);
  BallTreeStorage at = BallTreeStorage::build(2, M, y.data(), std::vector<double>(M, 1.0).data());
  const std::vector<double> one = logValues(density, at.view(), operations::Method::Bounds, 1e-3, false);
  for (index k = 0; k < M; ++k) expectLogClose(one[k], p.logAt(&y[size_t(k) * 2]), 1e-3, "total 37", k);
  for (unsigned threads : {2u, 5u})
    EXPECT_EQ(logValues(density, at.view(), operations::Method::Bounds, 1e-3, false, threads), one);
}

// At the edges of double precision the logs stay right wherever the
// log-density is a finite double: weights whose total is at or below 1e-308
// (subnormal weights), kernels whose normalising constant over- or
// underflows (2-D half-widths of 1e200 and 1e-200), and coordinates whose
// squares overflow (Gaussian variances of 1e300, locations 1e10 widths away).
// Each case scales the points and bandwidths of an ordinary density.
TEST(LogDensity, RightAtTheEdgesOfDoublePrecision) {
  struct Case {
    unsigned type;
    double coordinates, total;
  };
  const Case cases[] = {{0, 1, 1e-308}, {1, 1, 1e-308}, {2, 1, 1e-308},     {0, 1, 1e-320},
                        {2, 1, 1e-320}, {1, 1e200, 1},  {2, 1e200, 1},      {1, 1e-200, 1},
                        {2, 1e-200, 1}, {0, 1e150, 1},  {0, 1e-150, 1e-310}};
  uint64_t seed = 500;
  for (const Case& c : cases) {
    Density p = makeDensity(c.type, false, 2, 400, c.total, ++seed);
    for (double& x : p.points) x *= c.coordinates;
    for (double& h : p.bandwidths) h *= c.type == 0 ? c.coordinates * c.coordinates : c.coordinates;
    DensityStorage storage = p.build();
    const BallTreeDensity density = storage.view();
    std::vector<double> y = makeLocations(p, 60, ++seed);
    for (size_t k = 0; k < 2 * 60; ++k) y[k] *= c.coordinates;  // the near ones
    const auto M = index(y.size() / 2);
    BallTreeStorage at = BallTreeStorage::build(2, M, y.data(), std::vector<double>(M, 1.0).data());
    char what[96];
    std::snprintf(what, sizeof what, "type %u, coordinates x%g, weights summing to %g", c.type, c.coordinates,
                  c.total);
    for (operations::Method method : {operations::Method::Bounds, operations::Method::Series}) {
      const std::vector<double> got = logValues(density, at.view(), method, 1e-6, false);
      for (index k = 0; k < M; ++k) expectLogClose(got[k], p.logAt(&y[size_t(k) * 2]), 1e-6, what, k);
      const std::vector<double> own = logValues(density, density, method, 1e-6, true);
      for (index k = 0; k < p.N; ++k) {
        const double want = p.logAt(&p.points[size_t(k) * 2], k) - std::log(1 - p.weights[k]);
        expectLogClose(own[k], want, 1e-6, what, k);
      }
    }
  }
}

}  // namespace
