// The series evaluation's error guarantee, |value - exact| <= tol x exact +
// absTol at every location, against a brute-force sum over every point pair:
// the three kernels, shared and per-point bandwidths, D = 1, 2, 3, 5, three
// tolerances, weights summing to 1 and to 37, leave-one-out and separate
// locations; then far tails, duplicates, one point, extreme bandwidths, an
// absolute tolerance and the thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixtures.h"
#include "referenceKernels.h"
#include "treecore/series/SeriesEvaluation.h"
#include "treecore/trees/TreeStorage.h"

namespace {

using index = BallTree::index;
using K = BallTreeDensity;

// The reference computes with full-precision pi and sums in its own order;
// the truncated 2 pi of the normalising constant and the two orders of
// summation differ by far less than this (relative to the value).
constexpr double REFERENCE_SLACK = 1e-12;
// Below the smallest normal double the terms lose relative precision as they
// underflow (in the reference as much as in the code under test).
constexpr double UNDERFLOW_SLACK = 1e-300;

// Three blobs of different widths; bandwidths from a rule of thumb scaled by
// `factor` (per point: that times a random factor in [0.5, 1.5]).
struct Case {
  reference::Density ref;
  std::vector<double> locations;
  size_t M = 0;

  Case(unsigned type, bool perPoint, size_t D, size_t N, size_t Mlocs, double weightSum, double factor,
       uint64_t seed)
      : M(Mlocs) {
    fixtures::Random random(seed);
    const double spread[3] = {1.0, 0.5, 2.0};
    ref.D = D;
    ref.N = N;
    ref.type = type;
    ref.points = fixtures::clusteredPoints(
        random, D, N, [](size_t j, size_t d) { return 6.0 * double(j % 3) * ((d % 2) ? -1.0 : 1.0); },
        [&spread](size_t j, size_t) { return spread[j % 3]; });
    ref.weights = fixtures::weightsScaledTo(random, N, weightSum, 0.2);
    // Silverman's width for a spread of about 3 per dimension.
    const double sd = 3.0 * std::pow(4.0 / ((double(D) + 2.0) * double(N)), 1.0 / (double(D) + 4.0)) * factor;
    const double width = (type == K::Gaussian) ? sd * sd : (type == K::Epanetchnikov ? 2.5 * sd : sd);
    ref.bandwidths =
        perPoint ? fixtures::bandwidths(random, D, N, true, width) : std::vector<double>(D, width);
    // Locations over the data's range and beyond: a quarter far out in the
    // tails.
    locations.resize(D * M);
    for (size_t i = 0; i < M; ++i)
      for (size_t d = 0; d < D; ++d)
        locations[i * D + d] =
            (i % 4 == 3) ? 25.0 * (random.uniform() - 0.5) : ref.points[(i % N) * D + d] + random.normal();
  }

  DensityStorage density() const {
    const auto bwCols = static_cast<index>(ref.bandwidths.size() == ref.D ? 1 : ref.N);
    return DensityStorage::build(index(ref.D), index(ref.N), ref.points.data(), ref.weights.data(),
                                 ref.bandwidths.data(), bwCols, ref.type);
  }
  BallTreeStorage locationTree() const {
    const std::vector<double> w(M, 1.0);
    return BallTreeStorage::build(index(ref.D), index(M), locations.data(), w.data());
  }
  // Exact values: at the locations, or at the points leaving each out.
  std::vector<double> exact(bool leaveOneOut) const {
    std::vector<double> v(leaveOneOut ? ref.N : M);
    for (size_t i = 0; i < v.size(); ++i)
      v[i] = leaveOneOut ? ref.at(&ref.points[i * ref.D], i) / (1 - ref.weights[i])
                         : ref.at(&locations[i * ref.D]);
    return v;
  }
};

// Every value within the guarantee; returns the largest error relative to
// what is allowed.
double checkGuarantee(const std::vector<double>& got, const std::vector<double>& exact, double tol,
                      double absTol, const std::string& what) {
  double worst = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const double allowed =
        tol * std::fabs(exact[i]) + absTol + REFERENCE_SLACK * std::fabs(exact[i]) + UNDERFLOW_SLACK;
    const double err = std::fabs(got[i] - exact[i]);
    EXPECT_LE(err, allowed) << what << " at " << i << ": " << got[i] << " vs exact " << exact[i];
    if (!(err <= allowed)) return INFINITY;
    if (allowed > 0) worst = std::max(worst, err / allowed);
  }
  return worst;
}

traversal::Stats run(const Case& c, bool leaveOneOut, double tol, double absTol, std::vector<double>& out,
                     unsigned threads = 1) {
  DensityStorage ds = c.density();
  const BallTreeDensity dens = ds.view();
  series::Settings s{tol, absTol, threads};
  if (leaveOneOut) {
    out.assign(c.ref.N, -1.0);
    s.leaveOneOut = true;
    return series::evaluate(dens, dens, out.data(), s);
  }
  BallTreeStorage ls = c.locationTree();
  const BallTree locs = ls.view();
  out.assign(c.M, -1.0);
  return series::evaluate(dens, locs, out.data(), s);
}

TEST(SeriesEvaluate, GuaranteeOverKernelsDimensionsTolerancesAndWeights) {
  uint64_t seed = 1;
  for (unsigned type : {0u, 1u, 2u})
    for (bool perPoint : {false, true})
      for (size_t D : {1u, 2u, 3u, 5u})
        for (double weightSum : {1.0, 37.0})
          for (bool loo : {false, true}) {
            const size_t N = (D <= 2) ? 1500 : 1000;
            const Case c(type, perPoint, D, N, 600, weightSum, 1.0, ++seed);
            const std::vector<double> exact = c.exact(loo);
            for (double tol : {1e-2, 1e-3, 1e-6}) {
              std::vector<double> got;
              run(c, loo, tol, 0.0, got);
              const std::string what =
                  "type " + std::to_string(type) + (perPoint ? " per-point" : " shared") + " D " +
                  std::to_string(D) + " sum " + std::to_string(weightSum) +
                  (loo ? " leave-one-out" : " locations") + " tol " + std::to_string(tol);
              checkGuarantee(got, exact, tol, 0.0, what);
            }
          }
}

TEST(SeriesEvaluate, GaussianExpansionsAreUsedAndKeepTheBound) {
  // Enough points per kernel width that expansions beat direct sums.
  for (size_t D : {1u, 2u, 3u}) {
    const Case c(K::Gaussian, false, D, 20000, 2000, 1.0, 1.0, 77 + D);
    const std::vector<double> exact = c.exact(false);
    std::vector<double> got;
    const traversal::Stats counts = run(c, false, 1e-3, 0.0, got);
    EXPECT_GT(counts.farFields + counts.locals, 0u) << "D " << D;
    checkGuarantee(got, exact, 1e-3, 0.0, "expansions D " + std::to_string(D));
  }
}

TEST(SeriesEvaluate, SinglePrecisionDirectSumsKeepTheBound) {
  // Dense data far from the origin, weights spanning three decades: the
  // direct sums run in single precision at tol 1e-3, never at the tightest
  // tolerance, and the guarantee holds either way.
  for (size_t D : {2u, 3u}) {
    Case c(K::Gaussian, false, D, 12000, 1500, 1.0, 1.0, 131 + D);
    for (double& x : c.ref.points) x += 2.5e4;
    for (double& x : c.locations) x += 2.5e4;
    for (size_t j = 0; j < c.ref.N; ++j) c.ref.weights[j] *= std::pow(10.0, double(j % 4) - 1.5);
    for (bool loo : {false, true}) {
      const std::vector<double> exact = c.exact(loo);
      for (double tol : {1e-2, 1e-3, 1e-6}) {
        std::vector<double> got;
        const traversal::Stats counts = run(c, loo, tol, 0.0, got);
        if (tol == 1e-3) {
          EXPECT_GT(counts.floatPairs, 0u) << "D " << D << " tol " << tol;
        } else if (tol < 1e-4) {
          EXPECT_EQ(counts.floatPairs, 0u) << "D " << D << " tol " << tol;
        }
        checkGuarantee(got, exact, tol, 0.0,
                       "single precision D " + std::to_string(D) + " tol " + std::to_string(tol) +
                           (loo ? " leave-one-out" : ""));
      }
    }
  }
}

TEST(SeriesEvaluate, LowerPassSumsReusedByTheMainPassKeepTheBound) {
  // In 5-D (at the bandwidth and at a fifth of it), and in 3-D at a fifth
  // (density nodes several kernel widths across), the lower-bound pass sums
  // whole density nodes against location buckets in single precision and the
  // main pass takes those sums over: the values keep the guarantee, in the
  // tails and leaving one out too, and are the same bits on any number of
  // threads.
  struct Sparse {
    size_t D;
    double factor;
  };
  for (const Sparse& sp : {Sparse{5, 1.0}, Sparse{5, 0.2}, Sparse{3, 0.2}}) {
    const Case c(K::Gaussian, false, sp.D, 8000, 3000, 1.0, sp.factor, 171 + sp.D + uint64_t(10 * sp.factor));
    for (bool loo : {false, true}) {
      const std::vector<double> exact = c.exact(loo);
      const std::string what = "D " + std::to_string(sp.D) + " bandwidth x" + std::to_string(sp.factor) +
                               (loo ? " leave-one-out" : " locations");
      std::vector<double> got, threaded;
      const traversal::Stats counts = run(c, loo, 1e-3, 0.0, got);
      EXPECT_GT(counts.reusedPairs, 0u) << what;
      checkGuarantee(got, exact, 1e-3, 0.0, what);
      run(c, loo, 1e-3, 0.0, threaded, 6);
      ASSERT_EQ(got.size(), threaded.size());
      for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], threaded[i]) << what << " 6 threads at " << i;
    }
  }
}

TEST(SeriesEvaluate, EpanechnikovPairsInsideTheSupportSumFromMoments) {
  for (size_t D : {1u, 2u, 3u}) {
    const Case c(K::Epanetchnikov, false, D, 6000, 1000, 37.0, 3.0, 91 + D);
    for (bool loo : {false, true}) {
      const std::vector<double> exact = c.exact(loo);
      for (double tol : {1e-3, 1e-9}) {
        std::vector<double> got;
        const traversal::Stats counts = run(c, loo, tol, 0.0, got);
        EXPECT_GT(counts.polynomials, 0u) << "D " << D;
        checkGuarantee(got, exact, tol, 0.0, "Epanechnikov moments D " + std::to_string(D));
      }
    }
  }
}

TEST(SeriesEvaluate, HighDimensions) {
  for (unsigned type : {0u, 1u, 2u})
    for (size_t D : {8u, 12u}) {
      const Case c(type, false, D, 400, 200, 1.0, 1.0, 61 + D + type);
      std::vector<double> got;
      run(c, false, 1e-3, 0.0, got);
      checkGuarantee(got, c.exact(false), 1e-3, 0.0,
                     "D " + std::to_string(D) + " type " + std::to_string(type));
    }
}

TEST(SeriesEvaluate, ExtremeBandwidthsDuplicatesAndOnePoint) {
  for (unsigned type : {0u, 1u, 2u}) {
    for (double factor : {1e-3, 1e3}) {
      const Case c(type, false, 2, 800, 400, 1.0, factor, 5 + type);
      for (bool loo : {false, true}) {
        std::vector<double> got;
        run(c, loo, 1e-3, 0.0, got);
        checkGuarantee(got, c.exact(loo), 1e-3, 0.0,
                       "type " + std::to_string(type) + " bandwidth factor " + std::to_string(factor));
      }
    }
    // Every point at one of two places.
    Case dup(type, false, 3, 600, 300, 1.0, 1.0, 9 + type);
    for (size_t j = 0; j < dup.ref.N; ++j)
      for (size_t d = 0; d < 3; ++d) dup.ref.points[j * 3 + d] = (j % 2) ? 1.0 : -0.5;
    for (bool loo : {false, true}) {
      std::vector<double> got;
      run(dup, loo, 1e-3, 0.0, got);
      checkGuarantee(got, dup.exact(loo), 1e-3, 0.0, "duplicates type " + std::to_string(type));
    }
    // One point of weight 0.4, seen from elsewhere and from itself.
    Case one(type, false, 2, 1, 50, 0.4, 1.0, 11 + type);
    std::vector<double> got;
    run(one, false, 1e-3, 0.0, got);
    checkGuarantee(got, one.exact(false), 1e-3, 0.0, "one point");
    run(one, true, 1e-3, 0.0, got);
    EXPECT_EQ(got[0], 0.0);
  }
}

TEST(SeriesEvaluate, AbsoluteToleranceBoundsTheTails) {
  for (unsigned type : {0u, 2u}) {
    const Case c(type, false, 3, 3000, 1000, 1.0, 1.0, 21 + type);
    const std::vector<double> exact = c.exact(false);
    double peak = 0;
    for (double v : exact) peak = std::max(peak, v);
    const double absTol = 1e-4 * peak;
    std::vector<double> got;
    run(c, false, 1e-3, absTol, got);
    checkGuarantee(got, exact, 1e-3, absTol, "absTol type " + std::to_string(type));
    // With only an absolute tolerance the values are still bounded.
    run(c, false, 0.0, absTol, got);
    checkGuarantee(got, exact, 0.0, absTol, "absTol alone type " + std::to_string(type));
  }
}

TEST(SeriesEvaluate, WeightsOfBothSignsAreBoundedByTheirAbsoluteSum) {
  for (unsigned type : {0u, 1u, 2u}) {
    Case c(type, false, 2, 2000, 500, 1.0, 1.0, 41 + type);
    Case magnitudes = c;
    for (size_t j = 0; j < c.ref.N; ++j)
      if (j % 3 == 1) c.ref.weights[j] = -0.5 * c.ref.weights[j];
    for (size_t j = 0; j < c.ref.N; ++j) magnitudes.ref.weights[j] = std::fabs(c.ref.weights[j]);
    const std::vector<double> exact = c.exact(false), absolute = magnitudes.exact(false);
    std::vector<double> got;
    run(c, false, 1e-3, 0.0, got);
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_LE(std::fabs(got[i] - exact[i]), (1e-3 + REFERENCE_SLACK) * absolute[i] + UNDERFLOW_SLACK)
          << "type " << type << " at " << i;
  }
}

TEST(SeriesEvaluate, SameBitsOnAnyNumberOfThreads) {
  // The Gaussian cases share the far-field moments of large density nodes
  // between threads, summed lazily to the order first asked for and extended
  // by whichever thread asks for more (in 3-D over many orders).
  struct Threaded {
    unsigned type;
    size_t D;
  };
  for (const Threaded& t : {Threaded{0, 2}, Threaded{1, 2}, Threaded{0, 3}}) {
    const Case c(t.type, t.type == 1, t.D, 30000, 20000, 1.0, 1.0, 31 + t.type + t.D);
    for (bool loo : {false, true}) {
      std::vector<double> one, many;
      run(c, loo, 1e-3, 0.0, one, 1);
      for (unsigned threads : {6u, 15u}) {
        run(c, loo, 1e-3, 0.0, many, threads);
        ASSERT_EQ(one.size(), many.size());
        for (size_t i = 0; i < one.size(); ++i)
          ASSERT_EQ(one[i], many[i]) << "type " << t.type << " D " << t.D << " threads " << threads << " at "
                                     << i;
      }
    }
  }
}

}  // namespace
