// The dual-tree evaluation against a brute-force sum over every point pair,
// for the three kernels, shared and per-point bandwidths and D = 1, 2, 3.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "fixtures.h"
#include "referenceKernels.h"
#include "treecore/evaluation/DensityEvaluation.h"
#include "treecore/trees/TreeStorage.h"

namespace {

using index = BallTree::index;
using K = BallTreeDensity;

// A density over clustered points in the unit cube, weights summing to one,
// bandwidths of a scale that suits the kernel, and locations around it.
struct Problem {
  reference::Density ref;
  std::vector<double> locations;
  size_t M = 0;

  Problem(unsigned type, bool perPoint, index D, index N, index Mlocs, uint64_t seed) : M(Mlocs) {
    fixtures::Random random(seed);
    ref.D = D;
    ref.N = N;
    ref.type = type;
    ref.points = fixtures::clusteredPoints(
        random, D, N, [](size_t j, size_t) { return 0.25 * double(j % 3) + 0.25; },
        [](size_t, size_t) { return 0.1; });
    ref.weights = fixtures::normalisedWeights(random, N);
    ref.bandwidths =
        fixtures::bandwidths(random, D, N, perPoint, fixtures::KernelWidths{0.003, 0.15, 0.05}.of(type));
    locations.resize(size_t(D) * M);
    for (double& x : locations) x = 1.2 * random.uniform() - 0.1;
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
};

void expectWithin(const std::vector<double>& got, const std::vector<double>& exact, double relative) {
  ASSERT_EQ(got.size(), exact.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_LE(std::fabs(got[i] - exact[i]), relative * exact[i])
        << "location " << i << ": " << got[i] << " vs " << exact[i];
  }
}

struct ToleranceCase {
  double maxErr;
  double allowed;  // relative error allowed at every location
  index N, M;
};

TEST(DensityEvaluate, MatchesTheBruteForceSum) {
  // maxErr 0 and below: exact up to rounding (the stored 2 pi and the order of
  // summation differ from the reference); 1e-3: the promised relative error.
  const ToleranceCase tolerances[] = {
      {0, 1e-11, 300, 200}, {-1, 1e-11, 150, 90}, {1e-3, 1e-3, 2000, 700}, {0.05, 0.05, 2000, 700}};
  uint64_t seed = 1;
  for (unsigned type : {0u, 1u, 2u}) {
    for (bool perPoint : {false, true}) {
      for (index D : {1u, 2u, 3u}) {
        for (const ToleranceCase& t : tolerances) {
          SCOPED_TRACE(testing::Message() << "type " << type << " perPoint " << perPoint << " D " << D
                                          << " maxErr " << t.maxErr);
          Problem p(type, perPoint, D, t.N, t.M, seed++);
          DensityStorage ds = p.density();
          BallTreeStorage ls = p.locationTree();
          BallTreeDensity dens = ds.view();
          BallTree at = ls.view();
          std::vector<double> out(p.M, -1.0), exact(p.M);
          dens.evaluate(at, out.data(), t.maxErr, false);
          // The reference is in the locations' input order.
          for (size_t i = 0; i < p.M; ++i) exact[i] = p.ref.at(&p.locations[i * D]);
          expectWithin(out, exact, t.allowed);
        }
      }
    }
  }
}

// Weights that do not sum to 1 (the habit of ones(1, N)): the tolerance holds
// for any total, since the pruning test is scaled by it.
TEST(DensityEvaluate, TheToleranceHoldsForWeightsOfAnySum) {
  uint64_t seed = 60;
  for (unsigned type : {0u, 1u, 2u}) {
    for (bool perPoint : {false, true}) {
      for (double total : {37.0, 3000.0}) {
        SCOPED_TRACE(testing::Message() << "type " << type << " perPoint " << perPoint << " total " << total);
        Problem p(type, perPoint, 2, 3000, 600, seed++);
        for (double& w : p.ref.weights) w *= total;
        DensityStorage ds = p.density();
        BallTreeStorage ls = p.locationTree();
        BallTreeDensity dens = ds.view();
        std::vector<double> out(p.M), exact(p.M);
        dens.evaluate(ls.view(), out.data(), 1e-3, false);
        for (size_t i = 0; i < p.M; ++i) exact[i] = p.ref.at(&p.locations[i * 2]);
        expectWithin(out, exact, 1e-3);
      }
    }
  }
}

// The flag decides, not which object holds the locations: the density itself
// and a copy of its view give the same leave-one-out values, and either gives
// the full sums without the flag.
TEST(DensityEvaluate, LeavesEachPointOutExactlyWhenAsked) {
  uint64_t seed = 100;
  for (unsigned type : {0u, 1u, 2u}) {
    for (bool perPoint : {false, true}) {
      for (double maxErr : {0.0, 1e-3}) {
        SCOPED_TRACE(testing::Message()
                     << "type " << type << " perPoint " << perPoint << " maxErr " << maxErr);
        Problem p(type, perPoint, 2, 900, 0, seed++);
        DensityStorage ds = p.density();
        BallTreeDensity dens = ds.view();
        const BallTreeDensity sameArrays = dens;  // another object over the same arrays
        const size_t N = p.ref.N;
        std::vector<double> own(N), copied(N), ownFull(N), separate(N), leaveOut(N), full(N);
        dens.evaluate(dens, own.data(), maxErr, true);
        dens.evaluate(sameArrays, copied.data(), maxErr, true);
        dens.evaluate(dens, ownFull.data(), maxErr, false);
        dens.evaluate(sameArrays, separate.data(), maxErr, false);
        for (size_t i = 0; i < N; ++i) {
          const double* y = &p.ref.points[i * 2];
          leaveOut[i] = p.ref.at(y, i) / (1 - p.ref.weights[i]);
          full[i] = p.ref.at(y);
        }
        const double allowed = maxErr > 0 ? maxErr : 1e-11;
        expectWithin(own, leaveOut, allowed);
        expectWithin(separate, full, allowed);
        EXPECT_EQ(copied, own);
        EXPECT_EQ(ownFull, separate);
      }
    }
  }
}

TEST(DensityEvaluate, LeaveOneOutWithZeroWeightDuplicates) {
  // 40 points of weight 0 at one place form nodes whose bounds coincide: their
  // self pairs are settled at once, and must add nothing (no 0/0).
  const index N = 120;
  std::vector<double> points(N), w(N), bw = {0.04};
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> u(0.5, 1.5);
  for (index j = 0; j < N; ++j) {
    points[j] = j < 40 ? 0.0 : u(gen);
    w[j] = j < 40 ? 0.0 : 1.0 / 80;
  }
  auto ds = DensityStorage::build(1, N, points.data(), w.data(), bw.data(), 1, K::Gaussian);
  BallTreeDensity dens = ds.view();
  reference::Density ref;
  ref.D = 1;
  ref.N = N;
  ref.type = K::Gaussian;
  ref.points = points;
  ref.weights = w;
  ref.bandwidths = bw;
  for (double maxErr : {0.0, 1e-3}) {
    std::vector<double> out(N), exact(N);
    dens.evaluate(dens, out.data(), maxErr, true);
    for (index i = 0; i < N; ++i) exact[i] = ref.at(&points[i], i) / (1 - w[i]);
    expectWithin(out, exact, maxErr > 0 ? maxErr : 1e-11);
  }
}

TEST(DensityEvaluate, EpanechnikovIsExactlyZeroOutsideEverySupport) {
  Problem p(K::Epanetchnikov, true, 2, 500, 0, 7);
  // Every kernel lies within [-0.5, 1.5]^2 (half-widths at most 0.225).
  p.M = 6;
  p.locations = {-3, 0.5, 0.5, 9, 4, 4, -2, -2, 0.5, 0.5, 2.5, 0.4};
  DensityStorage ds = p.density();
  BallTreeStorage ls = p.locationTree();
  BallTreeDensity dens = ds.view();
  BallTree at = ls.view();
  for (double maxErr : {0.0, 1e-3, 0.5}) {
    std::vector<double> out(p.M, -1.0);
    dens.evaluate(at, out.data(), maxErr, false);
    for (size_t i : {0u, 1u, 2u, 3u, 5u}) EXPECT_EQ(out[i], 0.0) << "location " << i;
    EXPECT_GT(out[4], 0.0);
  }
}

TEST(DensityEvaluate, OnePointDensityAtItself) {
  const double point = 2.0, w = 0.5, bw = 1.0;
  auto ds = DensityStorage::build(1, 1, &point, &w, &bw, 1, K::Gaussian);
  BallTreeDensity dens = ds.view();
  double own = -1, copied = -1, separate = -1;
  dens.evaluate(dens, &own, 0.0, true);
  const BallTreeDensity copy = dens;
  dens.evaluate(copy, &copied, 0.0, true);
  dens.evaluate(copy, &separate, 0.0, false);
  EXPECT_EQ(own, 0.0);
  EXPECT_EQ(copied, 0.0);
  EXPECT_NEAR(separate, w / std::sqrt(2 * M_PI), 1e-12);
}

TEST(DensityEvaluation, SumsPairsOfUpTo100PointPairsDirectlyAndSplitsLarger) {
  struct Case {
    index N, M;
    size_t visits, directSums;  // of the recursion at maxErr 0
  } cases[] = {
      {10, 10, 1, 1},                  // 100 point pairs: one direct sum at the roots
      {100, 1, 1, 1}, {101, 1, 3, 2},  // 101: split into two pairs of 50 and 51 point pairs
      {1, 101, 3, 2}, {11, 10, 5, 4},  // 110: both trees split, four pairs of 25 to 30
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.N << " x " << c.M);
    Problem p(K::Gaussian, false, 1, c.N, c.M, 20 + c.N);
    DensityStorage ds = p.density();
    BallTreeStorage ls = p.locationTree();
    BallTreeDensity dens = ds.view();
    BallTree at = ls.view();
    std::vector<double> pMin(2 * size_t(c.M)), pMax(2 * size_t(c.M));
    DensityEvaluation run(dens, at, pMin.data(), pMax.data(), false);
    run.evaluate(0, 0, 0.0);
    EXPECT_EQ(run.stats.visits, c.visits);
    EXPECT_EQ(run.stats.baseCases, c.directSums);
    std::vector<double> out(c.M), exact(c.M);
    run.writeValues(out.data());
    for (size_t i = 0; i < c.M; ++i) exact[i] = p.ref.at(&p.locations[i]);
    expectWithin(out, exact, 1e-11);
  }
}

}  // namespace
