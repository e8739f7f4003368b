// Bandwidth selection: the weighted spread and the two rules against their
// formulas, the leave-one-out likelihood against a brute-force sum, and the search on
// functions whose maximum is known, exactly or only within a tolerance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <vector>

#include "fixtures.h"
#include "referenceKernels.h"
#include "treecore/bandwidth/BandwidthSelection.h"
#include "treecore/kernels/Kernels.h"

namespace {

struct Sample {
  uint32_t D, N;
  std::vector<double> points, weights;
  Sample(uint32_t dims, uint32_t count, uint64_t seed) : D(dims), N(count) {
    fixtures::Random random(seed);
    points = fixtures::clusteredPoints(
        random, D, N, [](size_t j, size_t) { return j % 2 ? 2.0 : -1.0; },
        [](size_t, size_t d) { return 1.0 + double(d); });
    weights = random.uniforms(N, 0.2, 2);
  }
};

TEST(Bandwidth, SpreadAndRulesFollowTheirFormulas) {
  for (const uint32_t D : {1u, 3u}) {
    Sample s(D, 200, 5 + D);
    double W = 0, W2 = 0;
    for (double w : s.weights) {
      W += w;
      W2 += w * w;
    }
    const bandwidth::Spread spread = bandwidth::weightedSpread(D, s.N, s.points.data(), s.weights.data());
    EXPECT_NEAR(spread.n, W * W / W2, 1e-12 * spread.n);
    const std::vector<double> scott = bandwidth::scott(spread), silverman = bandwidth::silverman(spread);
    for (uint32_t d = 0; d < D; ++d) {
      // Two passes in long double: mean, then the mean squared deviation.
      long double mean = 0, var = 0;
      for (uint32_t j = 0; j < s.N; ++j) mean += s.weights[j] * s.points[size_t(j) * D + d];
      mean /= W;
      for (uint32_t j = 0; j < s.N; ++j)
        var += s.weights[j] * (s.points[size_t(j) * D + d] - mean) * (s.points[size_t(j) * D + d] - mean);
      const double sd = double(std::sqrt(var / W));
      EXPECT_NEAR(spread.s[d], sd, 1e-12 * sd);
      EXPECT_NEAR(scott[d], sd * std::pow(W * W / W2, -1.0 / (D + 4)), 1e-12 * sd);
      EXPECT_NEAR(silverman[d], sd * std::pow(4.0 / ((D + 2) * (W * W / W2)), 1.0 / (D + 4)), 1e-12 * sd);
    }
  }
}

TEST(Bandwidth, LeaveOneOutIsTheBruteForceSum) {
  for (const unsigned type : {0u, 1u, 2u}) {
    Sample s(2, 60, 11);
    const bandwidth::Spread spread = bandwidth::weightedSpread(2, s.N, s.points.data(), s.weights.data());
    const std::vector<double> base = bandwidth::scott(spread);
    bandwidth::LeaveOneOut f(2, s.N, s.points.data(), s.weights.data(), base, type, 1);
    for (const double logC : {-0.7, 0.0, 0.4}) {
      reference::Density ref;
      ref.D = 2;
      ref.N = s.N;
      ref.type = type;
      ref.points = s.points;
      double W = 0;
      for (double w : s.weights) W += w;
      for (double w : s.weights) ref.weights.push_back(w / W);
      for (double b : base) ref.bandwidths.push_back(kernels::entryOfDeviation(type, std::exp(logC) * b));
      double expected = 0;
      for (uint32_t i = 0; i < s.N; ++i)
        expected += ref.weights[i] * std::log(ref.at(&s.points[2 * i], i) / (1 - ref.weights[i]));
      const double got = f(logC);
      if (std::isinf(expected))
        EXPECT_EQ(got, expected) << "type " << type << " log c " << logC;
      else
        EXPECT_NEAR(got, expected, 1e-7) << "type " << type << " log c " << logC;
    }
    EXPECT_EQ(f.evaluations(), 3u);
  }
}

TEST(Bandwidth, SearchFindsKnownMaxima) {
  const double limit = std::log(1000.0), width = 1e-3;
  const double minusInf = -std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::function<double(double)> f;
    double argmax;
  } cases[] = {
      {"above 0", [](double t) { return -(t - 1.3) * (t - 1.3); }, 1.3},
      {"below 0", [](double t) { return -(t + 2.2) * (t + 2.2); }, -2.2},
      {"at 0", [](double t) { return -t * t; }, 0.0},
      {"near 0", [](double t) { return -(t - 0.1) * (t - 0.1); }, 0.1},
      {"far up", [](double t) { return -std::fabs(t - 6.0); }, 6.0},
      {"-inf below 3", [=](double t) { return t < 3 ? minusInf : -(t - 4) * (t - 4); }, 4.0},
      // A wall of -infinity just past the maximum: no parabola through it.
      {"-inf just above", [=](double t) { return t > 1.45 ? minusInf : -(t - 1.4) * (t - 1.4); }, 1.4},
      // Skewed, as a likelihood in log c is: steep on one side.
      {"skewed", [](double t) { return t - std::exp(t - 0.7); }, 0.7},
  };
  for (const Case& c : cases) {
    const bandwidth::Maximum m = bandwidth::maximise(c.f, limit, width);
    EXPECT_TRUE(m.found) << c.what;
    EXPECT_NEAR(m.logC, c.argmax, width) << c.what;
    EXPECT_EQ(m.value, c.f(m.logC)) << c.what;
  }
  // Rising to either end, or -infinity everywhere: no maximum.
  for (const auto& f : std::vector<std::function<double(double)>>{
           [](double t) { return t; }, [](double t) { return -t; }, [=](double) { return minusInf; }})
    EXPECT_FALSE(bandwidth::maximise(f, limit, width).found);
}

// A function known only within a tolerance: the search finds the same
// maximum as on exact values, takes points finer only where two values are
// too close to tell apart, and ends with the best point's final value.
TEST(Bandwidth, SearchOnApproximateValuesFindsTheExactMaximum) {
  const double limit = std::log(1000.0), width = 1e-3;
  const std::vector<double> tols{1e-2, 1e-5, 1e-9};
  struct Case {
    const char* what;
    std::function<double(double)> f;
    double argmax;
    unsigned coarse;  // points that need no more than the coarsest values
  } cases[] = {
      {"below 0", [](double t) { return -(t + 1.3) * (t + 1.3); }, -1.3, 3},
      // Values in the bracket closer than the coarse error: taken finer.
      {"above 0, flat", [](double t) { return -0.01 * (t - 2.1) * (t - 2.1); }, 2.1, 0},
      {"skewed", [](double t) { return t - std::exp(t - 0.7); }, 0.7, 3},
  };
  for (const Case& c : cases) {
    std::map<double, unsigned> takenAt;  // the finest level each t was taken at
    // Errors of either sign up to the tolerance, varying with t.
    auto f = [&](double t, double tol) {
      unsigned level = 0;
      while (tols[level] != tol) ++level;
      takenAt[t] = std::max(takenAt[t], level);
      return c.f(t) + tol * std::sin(1e4 * t);
    };
    const bandwidth::Maximum m = bandwidth::maximise(
        f, tols, [](double tol) { return tol; }, limit, width);
    EXPECT_TRUE(m.found) << c.what;
    EXPECT_NEAR(m.logC, c.argmax, width) << c.what;
    EXPECT_EQ(takenAt[m.logC], 2u) << c.what;
    EXPECT_EQ(m.value, f(m.logC, tols[2])) << c.what;
    unsigned coarse = 0;
    for (const auto& [t, level] : takenAt) coarse += level == 0;
    EXPECT_GE(coarse, c.coarse) << c.what;
  }
}

// Above COARSE_FROM points the likelihood's coarse values are within their
// stated error of the brute-force sum, and the search on them chooses the
// factor the search on final values chooses, within its resolution.
TEST(Bandwidth, CoarseLikelihoodValuesKeepTheChosenFactor) {
  const uint32_t N = bandwidth::LeaveOneOut::COARSE_FROM;
  Sample s(2, N, 29);
  const bandwidth::Spread spread = bandwidth::weightedSpread(2, s.N, s.points.data(), s.weights.data());
  const std::vector<double> base = bandwidth::scott(spread);
  bandwidth::LeaveOneOut f(2, s.N, s.points.data(), s.weights.data(), base, 0, 2);
  const std::vector<double> tols = f.tolerances();
  ASSERT_GT(tols.size(), 1u);
  EXPECT_EQ(tols.back(), bandwidth::LeaveOneOut::tolerance);

  double W = 0;
  for (double w : s.weights) W += w;
  reference::Density ref;
  ref.D = 2;
  ref.N = s.N;
  ref.type = 0;
  ref.points = s.points;
  for (double w : s.weights) ref.weights.push_back(w / W);
  const double logC = -0.4;
  for (double b : base) ref.bandwidths.push_back(kernels::entryOfDeviation(0, std::exp(logC) * b));
  double expected = 0;
  for (uint32_t i = 0; i < s.N; ++i)
    expected += ref.weights[i] * std::log(ref.at(&s.points[2 * i], i) / (1 - ref.weights[i]));
  for (const double tol : tols)
    EXPECT_NEAR(f(logC, tol), expected, bandwidth::LeaveOneOut::errorOf(tol) + 1e-12) << "tol " << tol;

  const double limit = std::log(bandwidth::SEARCH_FACTOR), width = bandwidth::SEARCH_WIDTH;
  auto g = [&](double t, double tol) { return f(t, tol); };
  const bandwidth::Maximum coarse =
      bandwidth::maximise(g, tols, bandwidth::LeaveOneOut::errorOf, limit, width);
  const bandwidth::Maximum exact = bandwidth::maximise([&](double t) { return f(t); }, limit, width);
  ASSERT_TRUE(coarse.found);
  ASSERT_TRUE(exact.found);
  EXPECT_NEAR(coarse.logC, exact.logC, width);
}

}  // namespace
