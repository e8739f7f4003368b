// The choice of 'Method', 'auto' and the statistics every evaluation
// reports: a table of calls, each with the method 'auto' must run and why the
// grid did not, the values within tol x exact + absTol against long-double
// brute-force sums, and the same bits as the method chosen when asked for by
// name; then what 'grid' and 'bounds' report of themselves.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/fixtures.h"
#include "treecore/operations/Operations.h"
#include "treecore/trees/TreeStorage.h"

namespace {

using operations::GridRefusal;
using operations::Method;
using index = BallTree::index;

// Points in three clusters of different spreads, weights of a total of 1,
// locations from the same clusters, and the bandwidth of Silverman's rule
// (per dimension, as the kernel stores it) times `factor`.
struct Problem {
  size_t D = 1;
  std::vector<double> points, weights, bandwidth, locations;
  uint32_t type = BallTreeDensity::Gaussian;
  bool perPoint = false;

  size_t N() const { return weights.size(); }
  size_t M() const { return locations.size() / D; }

  // The exact normalised sum at y in long double, leaving out point `skip`.
  long double at(const double* y, size_t skip) const {
    long double sum = 0;
    for (size_t j = 0; j < N(); ++j) {
      if (j == skip) continue;
      long double k = weights[j], exponent = 0;
      for (size_t d = 0; d < D; ++d) {
        const long double h = perPoint ? bandwidth[j * D + d] : bandwidth[d];
        const long double t = std::fabs((long double)y[d] - points[j * D + d]);
        if (type == BallTreeDensity::Gaussian) {
          exponent -= t * t / (2 * h);
          k /= std::sqrt(2 * 3.14159265358979323846L * h);
        } else if (type == BallTreeDensity::Laplacian) {
          exponent -= t / h;
          k /= 2 * h;
        } else {
          k *= t < h ? (1 - (t / h) * (t / h)) * 3 / (4 * h) : 0.0L;
        }
      }
      k *= std::exp(exponent);
      sum += k;
    }
    return sum;
  }
};

Problem clusters(size_t D, size_t N, size_t M, double factor, uint64_t seed) {
  fixtures::Random random(seed);
  Problem p;
  p.D = D;
  const double spread[3] = {1.0, 0.5, 2.0};
  const auto centre = [](size_t j, size_t d) { return 6.0 * double(j % 3) * ((d % 2) ? -1.0 : 1.0); };
  const auto deviation = [&](size_t j, size_t) { return spread[j % 3]; };
  p.points = fixtures::clusteredPoints(random, D, N, centre, deviation);
  p.weights = fixtures::normalisedWeights(random, N);
  p.locations = fixtures::clusteredPoints(random, D, M, centre, deviation);
  for (size_t d = 0; d < D; ++d) {
    double mean = 0, square = 0;
    for (size_t j = 0; j < N; ++j) mean += p.points[j * D + d] / double(N);
    for (size_t j = 0; j < N; ++j) square += (p.points[j * D + d] - mean) * (p.points[j * D + d] - mean);
    const double sd = std::sqrt(square / double(N - 1)) *
                      std::pow(4.0 / ((double(D) + 2) * double(N)), 1 / (double(D) + 4));
    p.bandwidth.push_back(sd * sd * factor * factor);
  }
  return p;
}

struct Case {
  const char* name;
  size_t D, N, M;
  double factor;  // the bandwidth over Silverman's
  double tol;
  bool leaveOneOut;
  uint32_t type;
  bool perPoint;
  Method chosen;
  GridRefusal refusal;
};

const Case CASES[] = {
    {"1-D, many points", 1, 40000, 40000, 1.0, 1e-3, false, BallTreeDensity::Gaussian, false, Method::Grid,
     GridRefusal::None},
    {"1-D, leaving one out", 1, 40000, 0, 1.0, 1e-3, true, BallTreeDensity::Gaussian, false, Method::Grid,
     GridRefusal::None},
    {"2-D, wide bandwidth", 2, 30000, 30000, 3.0, 1e-3, false, BallTreeDensity::Gaussian, false, Method::Grid,
     GridRefusal::None},
    {"3-D, many points", 3, 60000, 60000, 1.0, 1e-3, false, BallTreeDensity::Gaussian, false, Method::Grid,
     GridRefusal::None},
    {"3-D, tol 1e-6", 3, 60000, 60000, 2.0, 1e-6, false, BallTreeDensity::Gaussian, false, Method::Grid,
     GridRefusal::None},
    {"2-D, few points", 2, 300, 300, 1.0, 1e-3, false, BallTreeDensity::Gaussian, false, Method::Grid,
     GridRefusal::None},
    {"3-D, few points", 3, 300, 300, 1.0, 1e-3, false, BallTreeDensity::Gaussian, false, Method::Series,
     GridRefusal::Cost},
    {"2-D, narrow bandwidth", 2, 3000, 3000, 0.1, 1e-3, false, BallTreeDensity::Gaussian, false,
     Method::Series, GridRefusal::Cost},
    {"3-D, narrow bandwidth", 3, 20000, 20000, 0.1, 1e-3, false, BallTreeDensity::Gaussian, false,
     Method::Series, GridRefusal::Memory},
    {"3-D, few locations", 3, 60000, 40, 1.0, 1e-3, false, BallTreeDensity::Gaussian, false, Method::Series,
     GridRefusal::Cost},
    {"Laplacian", 1, 3000, 1000, 1.0, 1e-3, false, BallTreeDensity::Laplacian, false, Method::Series,
     GridRefusal::Kernel},
    {"Epanechnikov", 2, 3000, 3000, 2.0, 1e-3, false, BallTreeDensity::Epanetchnikov, false, Method::Series,
     GridRefusal::Kernel},
    {"per-point bandwidths", 1, 3000, 1000, 1.0, 1e-3, false, BallTreeDensity::Gaussian, true, Method::Series,
     GridRefusal::Bandwidths},
    {"4-D", 4, 3000, 1000, 1.0, 1e-3, false, BallTreeDensity::Gaussian, false, Method::Series,
     GridRefusal::Dimension},
    {"tol 1e-9", 1, 3000, 1000, 1.0, 1e-9, false, BallTreeDensity::Gaussian, false, Method::Series,
     GridRefusal::Tolerance},
};

// The locations at which the brute force checks a call.
constexpr size_t CHECKED = 150;

TEST(AutoMethod, ChoosesByTheCallAndHoldsTheGuarantee) {
  uint64_t seed = 7;
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    Problem p = clusters(c.D, c.N, c.leaveOneOut ? 0 : c.M, c.factor, ++seed);
    p.type = c.type;
    if (c.type != BallTreeDensity::Gaussian)
      for (double& h : p.bandwidth) h = std::sqrt(h) * 2;  // widths, not variances
    if (c.perPoint) {
      std::vector<double> each;
      fixtures::Random random(seed);
      for (size_t j = 0; j < p.N(); ++j)
        for (size_t d = 0; d < p.D; ++d) each.push_back(p.bandwidth[d] * random.uniform(0.5, 1.5));
      p.bandwidth = each;
      p.perPoint = true;
    }
    DensityStorage ds = DensityStorage::build(index(p.D), index(p.N()), p.points.data(), p.weights.data(),
                                              p.bandwidth.data(), c.perPoint ? index(p.N()) : 1, p.type);
    const BallTreeDensity density = ds.view();
    const std::vector<double> ones(p.M(), 1.0);
    BallTreeStorage ls =
        c.leaveOneOut ? BallTreeStorage(index(p.D), 0)
                      : BallTreeStorage::build(index(p.D), index(p.M()), p.locations.data(), ones.data());
    const BallTree at = c.leaveOneOut ? static_cast<const BallTree&>(density) : ls.view();

    operations::EvaluateSettings s;
    s.method = Method::Auto;
    s.tol = c.tol;
    s.leaveOneOut = c.leaveOneOut;
    s.threads = 4;
    std::vector<double> got(at.N), named(at.N);
    const operations::EvaluateStats stats = operations::evaluate(density, at, got.data(), s);
    EXPECT_EQ(stats.method, c.chosen) << operations::methodName(stats.method);
    EXPECT_EQ(stats.refusal, c.refusal) << operations::refusalText(stats.refusal);
    if (c.chosen == Method::Grid) {
      EXPECT_EQ(stats.certified + stats.toTree, at.N);
      EXPECT_GT(stats.certified, at.N * 99 / 100);
      EXPECT_GT(stats.gridNodes, 0u);
    }

    // The same bits as the method it chose, asked for by name.
    s.method = c.chosen;
    operations::evaluate(density, at, named.data(), s);
    EXPECT_EQ(got, named);

    // Every checked value within tol x exact.
    const size_t M = at.N;
    for (size_t k = 0; k < CHECKED; ++k) {
      const size_t i = k * M / CHECKED;
      const double* y = c.leaveOneOut ? &p.points[i * p.D] : &p.locations[i * p.D];
      long double exact = p.at(y, c.leaveOneOut ? i : size_t(-1));
      if (c.leaveOneOut) exact /= 1 - (long double)p.weights[i];
      ASSERT_LE(std::fabs(got[i] - exact), c.tol * exact * (1 + 1e-9) + 1e-300) << "location " << i;
    }
  }
}

// What each method reports of itself: 'bounds' and 'series' as asked;
// 'grid' the grid's counts where it runs, and where it does not, the series
// method and why; 'auto' with 'Log' the method of its values.
TEST(AutoMethod, StatisticsSayWhatRan) {
  Problem p = clusters(3, 4000, 500, 1.0, 41);
  // Points along the diagonal of a box 8000 bandwidths wide, two bandwidths
  // apart: no gap splits them into groups, and the one grid over their box
  // passes the grid's memory cap.
  Problem far = p;
  for (size_t j = 0; j < far.N(); ++j)
    for (size_t d = 0; d < 3; ++d) far.points[j * 3 + d] = 0.02 * double(j);
  for (double& v : far.bandwidth) v = 1e-4;
  const std::vector<double> ones(p.M(), 1.0);
  BallTreeStorage ls = BallTreeStorage::build(3, index(p.M()), p.locations.data(), ones.data());
  const BallTree at = ls.view();
  struct Row {
    const char* name;
    const Problem& problem;
    Method asked;
    bool log;
    Method ran;
    GridRefusal refusal;
  } rows[] = {
      {"bounds", p, Method::Bounds, false, Method::Bounds, GridRefusal::None},
      {"series", p, Method::Series, false, Method::Series, GridRefusal::None},
      {"grid", p, Method::Grid, false, Method::Grid, GridRefusal::None},
      {"grid, sparse points", far, Method::Grid, false, Method::Series, GridRefusal::Memory},
      {"auto, sparse points", far, Method::Auto, false, Method::Series, GridRefusal::Memory},
      {"auto, log", p, Method::Auto, true, Method::Series, GridRefusal::Cost},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DensityStorage ds =
        DensityStorage::build(3, index(r.problem.N()), r.problem.points.data(), r.problem.weights.data(),
                              r.problem.bandwidth.data(), 1, BallTreeDensity::Gaussian);
    operations::EvaluateSettings s;
    s.method = r.asked;
    s.tol = 1e-3;
    s.log = r.log;
    std::vector<double> out(at.N);
    const operations::EvaluateStats stats = operations::evaluate(ds.view(), at, out.data(), s);
    EXPECT_STREQ(operations::methodName(stats.method), operations::methodName(r.ran));
    EXPECT_EQ(stats.refusal, r.refusal) << operations::refusalText(stats.refusal);
    EXPECT_EQ(std::string(operations::refusalText(stats.refusal)).empty(), r.refusal == GridRefusal::None);
    if (r.ran == Method::Grid) {
      EXPECT_EQ(stats.certified + stats.toTree, at.N);
      EXPECT_GT(stats.gridNodes, 0u);
      EXPECT_EQ(stats.order, 8);
      EXPECT_DOUBLE_EQ(stats.spacing, 0.25);
    } else {
      EXPECT_EQ(stats.certified + stats.toTree + stats.gridNodes, 0u);
    }
  }
}

}  // namespace
