// The grid method against long-double brute-force sums: its own values
// within their bounds at every location (certified or not), the values it
// returns within tol x exact + absTol, on clusters, duplicates, one point,
// points on grid nodes and cell edges, an outlier, tiny and huge bandwidths,
// far locations, leaving one out and weights of both signs; groups of points
// far apart on grids of their own; the fallbacks (other kernels, the memory
// cap); the same bits on any thread count, the spreading in chunks included;
// an interrupt; and the bound's constants against their definitions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "treecore/grid/GridTransform.h"
#include "treecore/parallel/Parallel.h"
#include "treecore/trees/TreeStorage.h"

namespace {

using index = BallTree::index;

// The reference's own rounding and the library's 2 pi, relative to the value.
constexpr double REFERENCE_SLACK = 1e-12;

struct Data {
  size_t D = 1;
  std::vector<double> points, weights, variance, locations;
  size_t N() const { return weights.size(); }
  size_t M() const { return locations.size() / D; }

  // The exact normalised sum at y, in long double, leaving out point `skip`.
  long double at(const double* y, size_t skip = size_t(-1)) const {
    long double sum = 0;
    for (size_t j = 0; j < N(); ++j) {
      if (j == skip) continue;
      long double k = weights[j];
      for (size_t d = 0; d < D; ++d) {
        const long double t = (long double)y[d] - points[j * D + d];
        k *= std::exp(-t * t / (2 * (long double)variance[d])) /
             std::sqrt(2 * 3.14159265358979323846L * variance[d]);
      }
      sum += k;
    }
    return sum;
  }
  std::vector<double> exact(bool leaveOneOut) const {
    std::vector<double> v(leaveOneOut ? N() : M());
    for (size_t i = 0; i < v.size(); ++i)
      v[i] = leaveOneOut ? double(at(&points[i * D], i) / (1 - (long double)weights[i]))
                         : double(at(&locations[i * D]));
    return v;
  }
  // The same sums with the weights' absolute values (the guarantee for
  // weights of both signs where the series method takes over).
  std::vector<double> absoluteSums(bool leaveOneOut) const {
    Data a = *this;
    for (double& w : a.weights) w = std::fabs(w);
    std::vector<double> v = a.exact(leaveOneOut);
    if (leaveOneOut)
      for (size_t i = 0; i < v.size(); ++i) v[i] *= (1 - a.weights[i]) / std::fabs(1 - weights[i]);
    return v;
  }
};

// Blobs of different widths around three centres, Silverman's bandwidth
// times `factor`, locations near the points and a quarter far out.
Data blobs(size_t D, size_t N, size_t M, double factor, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> z(0, 1);
  std::uniform_real_distribution<double> u(0, 1);
  Data data;
  data.D = D;
  const double spread[3] = {1.0, 0.3, 2.0};
  for (size_t j = 0; j < N; ++j)
    for (size_t d = 0; d < D; ++d)
      data.points.push_back(5.0 * double(j % 3) * ((d % 2) ? -1.0 : 1.0) + spread[j % 3] * z(gen));
  double total = 0;
  for (size_t j = 0; j < N; ++j) data.weights.push_back(0.2 + u(gen)), total += data.weights.back();
  for (double& w : data.weights) w /= total;
  const double sd = 2.0 * std::pow(4.0 / ((double(D) + 2.0) * double(N)), 1.0 / (double(D) + 4.0)) * factor;
  data.variance.assign(D, sd * sd);
  for (size_t i = 0; i < M; ++i)
    for (size_t d = 0; d < D; ++d)
      data.locations.push_back((i % 4 == 3) ? 40.0 * (u(gen) - 0.5) : data.points[(i % N) * D + d] + z(gen));
  return data;
}

struct Result {
  std::vector<double> values, gridValues, bounds;
  grid::Stats stats;
};

Result run(const Data& data, bool leaveOneOut, double tol, double absTol, unsigned threads = 1,
           size_t memoryCap = size_t(1) << 30, uint32_t type = BallTreeDensity::Gaussian) {
  DensityStorage ds = DensityStorage::build(index(data.D), index(data.N()), data.points.data(),
                                            data.weights.data(), data.variance.data(), 1, type);
  const BallTreeDensity dens = ds.view();
  const std::vector<double> ones(data.M(), 1.0);
  BallTreeStorage ls = leaveOneOut ? BallTreeStorage(index(data.D), 1)
                                   : BallTreeStorage::build(index(data.D), index(data.M()),
                                                            data.locations.data(), ones.data());
  const BallTree locTree = ls.view();
  const BallTree& at = leaveOneOut ? static_cast<const BallTree&>(dens) : locTree;
  Result r;
  r.values.assign(at.N, -1.0);
  r.gridValues.assign(at.N, NAN);
  r.bounds.assign(at.N, NAN);
  grid::Settings s;
  s.tol = tol;
  s.absTol = absTol;
  s.threads = threads;
  s.leaveOneOut = leaveOneOut;
  s.memoryCap = memoryCap;
  s.gridValues = r.gridValues.data();
  s.gridBounds = r.bounds.data();
  r.stats = grid::evaluate(dens, at, r.values.data(), s);
  return r;
}

// Every grid value within its bound and every returned value within the
// guarantee; returns the largest error over its bound.
double check(const Data& data, const Result& r, bool leaveOneOut, double tol, double absTol,
             const std::string& what, bool signedWeights = false) {
  const std::vector<double> exact = data.exact(leaveOneOut);
  const std::vector<double> scale = signedWeights ? data.absoluteSums(leaveOneOut) : exact;
  double worst = 0;
  for (size_t i = 0; i < exact.size(); ++i) {
    const double slack = REFERENCE_SLACK * std::fabs(scale[i]) + 1e-300;
    const double allowed = tol * std::fabs(scale[i]) + absTol + slack;
    EXPECT_LE(std::fabs(r.values[i] - exact[i]), allowed)
        << what << " at " << i << ": " << r.values[i] << " vs exact " << exact[i];
    if (r.stats.applied) {
      const double err = std::fabs(r.gridValues[i] - exact[i]);
      EXPECT_LE(err, r.bounds[i] + slack)
          << what << " grid value at " << i << ": " << r.gridValues[i] << " vs exact " << exact[i];
      if (r.bounds[i] > 0) worst = std::max(worst, err / r.bounds[i]);
    }
  }
  return worst;
}

TEST(GridEvaluate, BlobsInOneToThreeDimensionsAtTwoTolerances) {
  struct Row {
    size_t D, N, M;
    double tol, absTol;
    bool leaveOneOut;
  };
  const Row rows[] = {{1, 3000, 800, 1e-3, 0, false},    {2, 3000, 800, 1e-3, 0, false},
                      {3, 3000, 800, 1e-3, 0, false},    {3, 2000, 600, 1e-6, 0, false},
                      {2, 2000, 600, 1e-6, 1e-9, false}, {1, 2000, 0, 1e-3, 0, true},
                      {3, 2000, 0, 1e-3, 0, true},       {2, 1500, 0, 1e-6, 0, true}};
  for (const Row& row : rows) {
    const Data data = blobs(row.D, row.N, row.M, 1.0, 7 + row.D);
    const Result r = run(data, row.leaveOneOut, row.tol, row.absTol);
    const std::string what = "D " + std::to_string(row.D) + " tol " + std::to_string(row.tol) +
                             (row.leaveOneOut ? " leave-one-out" : "");
    ASSERT_TRUE(r.stats.applied) << what;
    const double worst = check(data, r, row.leaveOneOut, row.tol, row.absTol, what);
    EXPECT_LT(worst, 1.0) << what;
    // Most locations near the data are certified by the grid.
    EXPECT_GT(double(r.stats.certified), 0.6 * double(r.values.size())) << what;
  }
}

TEST(GridEvaluate, AdversarialLayouts) {
  struct Layout {
    const char* name;
    Data data;
  };
  std::vector<Layout> layouts;
  {
    // Points and locations on grid nodes and cell edges (variance 1: nodes
    // 1/4 apart from the smallest point), as duplicates.
    Data d;
    d.D = 2;
    d.variance = {1.0, 1.0};
    for (int j = 0; j < 400; ++j) {
      d.points.push_back(0.25 * double(j % 20));
      d.points.push_back(0.25 * double((j / 20) % 7));
    }
    d.weights.assign(400, 1.0 / 400);
    d.locations = d.points;
    for (int i = 0; i < 50; ++i) d.locations.push_back(0.125 * i), d.locations.push_back(-0.25 * i);
    layouts.push_back({"nodes and edges", d});
  }
  {
    // One point, and a location far out.
    Data d;
    d.D = 3;
    d.variance = {0.5, 2.0, 1.0};
    d.points = {1.0, -2.0, 3.0};
    d.weights = {1.0};
    d.locations = {1.0, -2.0, 3.0, 1.5, -1.0, 2.0, 30.0, 0.0, 0.0, 1.0, -2.0, 9.0};
    layouts.push_back({"one point", d});
  }
  {
    // All points at one place.
    Data d = blobs(3, 300, 200, 1.0, 3);
    for (size_t j = 0; j < d.N(); ++j) std::fill_n(d.points.begin() + long(j * 3), 3, 0.7);
    layouts.push_back({"duplicates", d});
  }
  {
    // An outlier 1000 bandwidths from the rest (1-D: the grid still fits).
    Data d = blobs(1, 2000, 500, 1.0, 5);
    d.points[0] = 1000.0 * std::sqrt(d.variance[0]);
    d.locations[0] = d.points[0];
    layouts.push_back({"outlier", d});
  }
  {
    // A tiny bandwidth (points nearly isolated; 1-D, where its grid fits)
    // and a huge one.
    Data d = blobs(1, 1000, 300, 1e-2, 11);
    layouts.push_back({"tiny bandwidth", d});
    Data e = blobs(2, 1000, 300, 1e3, 12);
    layouts.push_back({"huge bandwidth", e});
  }
  for (const Layout& layout : layouts) {
    for (double tol : {1e-3, 1e-6}) {
      const Result r = run(layout.data, false, tol, 0.0);
      EXPECT_TRUE(r.stats.applied) << layout.name;
      EXPECT_LT(check(layout.data, r, false, tol, 0.0, layout.name), 1.0) << layout.name;
    }
  }
}

TEST(GridEvaluate, FarLocationsFallBackUnlessAbsTolCoversThem) {
  // A few far locations (summed directly) and many (by the series method),
  // the same bits on any thread count.
  for (int far : {40, 700}) {
    Data data = blobs(2, 1000, 0, 1.0, 21);
    for (int i = 0; i < far; ++i)
      data.locations.push_back(15.0 + 0.1 * i), data.locations.push_back(-9.0 - 0.1 * i);
    const Result strict = run(data, false, 1e-3, 0.0);
    EXPECT_GE(strict.stats.fallbacks, size_t(far) / 2);
    if (far > 512) {
      EXPECT_GT(strict.stats.fallbacks, 512u);  // past the direct sums
    }
    check(data, strict, false, 1e-3, 0.0, "far, strict");
    const Result many = run(data, false, 1e-3, 0.0, 6);
    EXPECT_EQ(std::memcmp(strict.values.data(), many.values.data(), strict.values.size() * sizeof(double)),
              0);
    const Result loose = run(data, false, 1e-3, 1e-6);
    EXPECT_LT(loose.stats.fallbacks, strict.stats.fallbacks);
    check(data, loose, false, 1e-3, 1e-6, "far, absTol");
  }
}

TEST(GridEvaluate, WeightsOfBothSigns) {
  for (bool leaveOneOut : {false, true}) {
    Data data = blobs(3, 1500, 400, 1.0, 31);
    for (size_t j = 0; j < data.N(); j += 3) data.weights[j] = -0.5 * data.weights[j];
    const Result r = run(data, leaveOneOut, 1e-3, 0.0);
    EXPECT_TRUE(r.stats.applied);
    EXPECT_LT(check(data, r, leaveOneOut, 1e-3, 0.0, "signed", true), 1.0);
  }
}

TEST(GridEvaluate, TheSeriesMethodWhereTheGridDoesNotApply) {
  const Data data = blobs(3, 800, 200, 1.0, 41);
  struct Row {
    const char* name;
    double tol;
    size_t cap;
    uint32_t type;
  };
  const Row rows[] = {{"memory cap", 1e-3, 1000, BallTreeDensity::Gaussian},
                      {"tolerance", 1e-9, size_t(1) << 30, BallTreeDensity::Gaussian},
                      {"kernel", 1e-3, size_t(1) << 30, BallTreeDensity::Laplacian}};
  for (const Row& row : rows) {
    const Result r = run(data, false, row.tol, 0.0, 1, row.cap, row.type);
    EXPECT_FALSE(r.stats.applied) << row.name;
    EXPECT_EQ(r.stats.fallbacks, data.M()) << row.name;
    if (row.type == BallTreeDensity::Gaussian) check(data, r, false, row.tol, 0.0, row.name);
  }
}

// Points in groups far apart (an outlier 1000 bandwidths out, clusters in a
// row, a cluster of isolated points), each group on a grid of its own: the
// grids hold about as many nodes as the data's groups need, not the box
// around them, and every value, at locations near each group, between
// them and beyond them, is within its bound and the guarantee, the same
// bits on any thread count.
TEST(GridEvaluate, GroupsFarApartHaveGridsOfTheirOwn) {
  struct Case {
    const char* name;
    Data data;
    Data without;  // the same density without its far points, where it has them
    size_t grids;
  };
  std::vector<Case> cases;
  {
    // 3-D, one point 1000 bandwidths out along the first axis, with
    // locations at it, on the way to it and beyond it.
    Data d = blobs(3, 2000, 600, 1.0, 61);
    Data without = d;
    const double h = std::sqrt(d.variance[0]);
    d.points[0] = 1000.0 * h;
    for (double t : {1000.0, 1003.0, 996.5, 500.0, 1020.0})
      d.locations.insert(d.locations.end(), {t * h, d.points[1], d.points[2]});
    cases.push_back({"outlier", d, without, 2});
  }
  {
    // 2-D, five clusters 40 bandwidths apart on a diagonal, with locations
    // half-way between them.
    Data d;
    d.D = 2;
    d.variance = {0.01, 0.04};
    std::mt19937_64 gen(71);
    std::normal_distribution<double> z(0, 1);
    for (int j = 0; j < 1500; ++j) {
      const double c = 4.0 * double(j % 5);
      d.points.push_back(c + 0.1 * z(gen));
      d.points.push_back(2 * c + 0.2 * z(gen));
    }
    d.weights.assign(1500, 1.0 / 1500);
    for (int i = 0; i < 400; ++i) {
      const double c = 2.0 * double(i % 10);
      d.locations.push_back(c + 0.15 * z(gen));
      d.locations.push_back(2 * c + 0.3 * z(gen));
    }
    cases.push_back({"clusters in a row", d, Data{}, 5});
  }
  {
    // 1-D, a tight cluster and 30 points each 100 bandwidths from the next.
    Data d = blobs(1, 1000, 300, 1.0, 81);
    const double h = std::sqrt(d.variance[0]);
    for (int k = 1; k <= 30; ++k) {
      d.points.push_back(30.0 + 100.0 * h * k);
      d.weights.push_back(1e-3);
      d.locations.push_back(30.0 + 100.0 * h * k + 0.5 * h);
    }
    double total = 0;
    for (double w : d.weights) total += w;
    for (double& w : d.weights) w /= total;
    cases.push_back({"isolated points", d, Data{}, 31});
  }
  for (const Case& c : cases) {
    const Result one = run(c.data, false, 1e-3, 0.0, 1, size_t(256) << 20);
    ASSERT_TRUE(one.stats.applied) << c.name;
    EXPECT_EQ(one.stats.grids, c.grids) << c.name;
    EXPECT_LT(check(c.data, one, false, 1e-3, 0.0, c.name), 1.0) << c.name;
    const Result many = run(c.data, false, 1e-3, 0.0, 7, size_t(256) << 20);
    EXPECT_EQ(std::memcmp(one.values.data(), many.values.data(), one.values.size() * sizeof(double)), 0)
        << c.name;
    const Result own = run(c.data, true, 1e-3, 0.0, 3, size_t(256) << 20);
    ASSERT_TRUE(own.stats.applied) << c.name;
    EXPECT_LT(check(c.data, own, true, 1e-3, 0.0, c.name), 1.0) << c.name;
    if (c.without.N() > 0) {
      // The outlier's grid holds its stencil and the stencils of the
      // locations within its reach only.
      const Result base = run(c.without, false, 1e-3, 0.0);
      EXPECT_LT(double(one.stats.gridNodes), 1.2 * double(base.stats.gridNodes)) << c.name;
    }
  }
}

TEST(GridEvaluate, SameBitsOnAnyNumberOfThreads) {
  Data data = blobs(3, 3000, 1000, 1.0, 51);
  for (bool leaveOneOut : {false, true}) {
    const Result one = run(data, leaveOneOut, 1e-3, 0.0, 1);
    const Result many = run(data, leaveOneOut, 1e-3, 0.0, 6);
    ASSERT_GT(one.stats.fallbacks, 0u);  // the series part runs too
    for (size_t i = 0; i < one.values.size(); ++i)
      ASSERT_EQ(std::memcmp(&one.values[i], &many.values[i], sizeof(double)), 0) << i;
  }
  // Enough points for the spreading to run in chunks of its own grids (in
  // 1 to 3 dimensions), checked against brute force too.
  for (size_t D : {1u, 2u, 3u}) {
    const Data big = blobs(D, 20000, 150, 2.0, 52 + D);
    const Result one = run(big, false, 1e-3, 0.0, 1);
    ASSERT_TRUE(one.stats.applied);
    EXPECT_LT(check(big, one, false, 1e-3, 0.0, "chunks"), 1.0);
    for (unsigned threads : {3u, 8u}) {
      const Result many = run(big, false, 1e-3, 0.0, threads);
      EXPECT_EQ(std::memcmp(one.values.data(), many.values.data(), one.values.size() * sizeof(double)), 0);
      EXPECT_EQ(
          std::memcmp(one.gridValues.data(), many.gridValues.data(), one.values.size() * sizeof(double)), 0);
      EXPECT_EQ(std::memcmp(one.bounds.data(), many.bounds.data(), one.values.size() * sizeof(double)), 0);
    }
  }
}

// The cost of a call, laid out without running it, says what the call then
// takes: whether the grid serves it, its grids' nodes and number, and at
// least the memory it holds.
TEST(GridEvaluate, TheCostOfACallMatchesTheCall) {
  Data outlier = blobs(3, 2000, 300, 1.0, 95);
  outlier.points[0] = 1000.0 * std::sqrt(outlier.variance[0]);
  struct Row {
    const char* name;
    Data data;
    size_t cap;
    uint32_t type;
  };
  const Row rows[] = {{"2-D blobs", blobs(2, 3000, 500, 1.0, 93), size_t(1) << 30, BallTreeDensity::Gaussian},
                      {"3-D outlier", outlier, size_t(1) << 30, BallTreeDensity::Gaussian},
                      {"memory cap", outlier, 1000, BallTreeDensity::Gaussian},
                      {"kernel", outlier, size_t(1) << 30, BallTreeDensity::Laplacian}};
  for (const Row& row : rows) {
    DensityStorage ds = DensityStorage::build(index(row.data.D), index(row.data.N()), row.data.points.data(),
                                              row.data.weights.data(), row.data.variance.data(), 1, row.type);
    const std::vector<double> ones(row.data.M(), 1.0);
    BallTreeStorage ls = BallTreeStorage::build(index(row.data.D), index(row.data.M()),
                                                row.data.locations.data(), ones.data());
    grid::Settings s;
    s.tol = 1e-3;
    s.memoryCap = row.cap;
    const grid::Cost c = grid::cost(ds.view(), ls.view(), s);
    const Result r = run(row.data, false, 1e-3, 0.0, 1, row.cap, row.type);
    EXPECT_EQ(c.applies, r.stats.applied) << row.name;
    EXPECT_EQ(c.gridNodes, r.stats.gridNodes) << row.name;
    EXPECT_EQ(c.grids, r.stats.grids) << row.name;
    EXPECT_GE(c.memory, r.stats.memory) << row.name;
    EXPECT_EQ(c.work > 0, c.applies) << row.name;
  }
}

// An interrupt polled on the calling thread, at once or a few polls into the
// call, stops the grid's loops: the call returns before any value is written
// (the outputs are unfinished, and the caller discards them).
TEST(GridEvaluate, AnInterruptStopsTheLoops) {
  const Data data = blobs(3, 20000, 2000, 1.0, 91);
  static std::atomic<int> polls{0};
  struct Row {
    parallel::InterruptPoll poll;
    unsigned threads;
  };
  const Row rows[] = {
      {[] { return true; }, 1}, {[] { return ++polls >= 4; }, 1}, {[] { return ++polls >= 4; }, 6}};
  for (const Row& row : rows) {
    polls = 0;
    parallel::Stop stop;
    Result r;
    {
      parallel::StopScope scope(stop, row.poll);
      r = run(data, false, 1e-3, 0.0, row.threads);
    }
    EXPECT_TRUE(stop.requested());
    EXPECT_EQ(r.stats.certified, 0u);
    EXPECT_EQ(size_t(std::count(r.values.begin(), r.values.end(), -1.0)), r.values.size()) << row.threads;
  }
  EXPECT_FALSE(parallel::stopRequested());
}

TEST(GridEvaluate, ConstantsBoundTheirDefinitionsClosely) {
  for (int P : {2, 4, 8, 10, 12}) {
    const int j0 = -P / 2 + 1;
    double nodal = 0, lebesgue = 0;
    for (int k = 0; k <= 20000; ++k) {
      const double x = k / 20000.0;
      double w = 1, sum = 0;
      for (int j = j0; j < j0 + P; ++j) w *= std::fabs(x - j);
      for (int m = j0; m < j0 + P; ++m) {
        double L = 1;
        for (int j = j0; j < j0 + P; ++j)
          if (j != m) L *= (x - j) / double(m - j);
        sum += std::fabs(L);
      }
      nodal = std::max(nodal, w);
      lebesgue = std::max(lebesgue, sum);
    }
    EXPECT_GE(grid::nodalMaximum(P), nodal) << P;
    EXPECT_LE(grid::nodalMaximum(P), nodal * 1.01) << P;
    EXPECT_GE(grid::lebesgueConstant(P), lebesgue) << P;
    EXPECT_LE(grid::lebesgueConstant(P), lebesgue * 1.01) << P;
    // The envelope against a dense sampling of |He_P(t)| exp(-t^2/2).
    for (double u : {0.0, 0.3, 1.0, 2.5, 4.0, 6.0, 9.0}) {
      long double sampled = 0;
      for (long double t = u; t < 40; t += 1e-4L) {
        long double prev = 1, cur = t;
        for (int n = 1; n < P; ++n) {
          const long double next = t * cur - n * prev;
          prev = cur;
          cur = next;
        }
        sampled = std::max(sampled, std::fabs(cur) * std::exp(-t * t / 2));
      }
      const double env = grid::derivativeEnvelope(P, u);
      EXPECT_GE(env, double(sampled)) << P << " at " << u;
      EXPECT_LE(env, 1.5 * double(sampled)) << P << " at " << u;
    }
  }
}

}  // namespace
