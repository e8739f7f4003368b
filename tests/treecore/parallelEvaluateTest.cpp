// The dual-tree evaluation gives the same bits on any number of threads: the
// two location children of a large split run as separate tasks, and every
// entry of the bound arrays (not only the values written out) must come out
// as the one-thread recursion leaves it, with the same pairs visited.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "treecore/evaluation/DensityEvaluation.h"
#include "treecore/trees/TreeStorage.h"

namespace {

using index = BallTree::index;
using K = BallTreeDensity;

// Points in three clusters of different widths, equal-ish weights summing to
// one, and a bandwidth scale that suits the kernel (shared or per point).
struct Problem {
  index D, N;
  std::vector<double> points, weights, bandwidths;
  unsigned type;

  Problem(unsigned kernel, bool perPoint, index dims, index count, uint64_t seed)
      : D(dims), N(count), type(kernel) {
    fixtures::Random random(seed);
    const double width[3] = {0.05, 0.02, 0.1};
    points = fixtures::clusteredPoints(
        random, D, N, [](size_t j, size_t) { return 0.3 * double(j % 3); },
        [&](size_t j, size_t) { return width[j % 3]; });
    weights = fixtures::normalisedWeights(random, N);
    bandwidths =
        fixtures::bandwidths(random, D, N, perPoint, fixtures::KernelWidths{1e-4, 0.05, 0.003}.of(type));
  }
  DensityStorage density() const {
    return DensityStorage::build(D, N, points.data(), weights.data(), bandwidths.data(),
                                 bandwidths.size() == D ? 1 : N, type);
  }
};

struct Evaluation {
  std::vector<double> pMin, pMax, values;
  size_t visits, directSums, parallelSplits;
};

Evaluation evaluate(const BallTreeDensity& dens, const BallTree& at, bool self, double maxErr,
                    unsigned threads) {
  Evaluation r{std::vector<double>(2 * size_t(at.N)),
               std::vector<double>(2 * size_t(at.N)),
               std::vector<double>(at.N),
               0,
               0,
               0};
  DensityEvaluation e(dens, at, r.pMin.data(), r.pMax.data(), self);
  parallel::ForkBudget budget(threads);
  e.useThreads(budget, threads);
  e.evaluate(0, 0, 2 * maxErr);
  e.writeValues(r.values.data());
  r.visits = e.stats.visits;
  r.directSums = e.stats.baseCases;
  r.parallelSplits = e.stats.forks;
  return r;
}

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(ParallelEvaluation, SameBitsOnAnyNumberOfThreads) {
  struct Case {
    const char* what;
    unsigned type;
    bool perPoint, self;
    index D, N, M;
    double maxErr;
    bool everyThread;  // large enough for a task per thread
  };
  const std::vector<Case> cases = {
      {"Gaussian, D 3", K::Gaussian, false, false, 3, 9000, 9000, 1e-3, true},
      {"Gaussian, per-point bandwidths, leave-one-out", K::Gaussian, true, true, 2, 5000, 5000, 1e-3, false},
      {"Epanetchnikov, exact", K::Epanetchnikov, false, false, 1, 4000, 3000, 0, false},
      {"Laplacian, per-point, leave-one-out", K::Laplacian, true, true, 1, 6000, 6000, 1e-2, false},
  };
  uint64_t seed = 11;
  for (const Case& c : cases) {
    const Problem p(c.type, c.perPoint, c.D, c.N, seed++);
    DensityStorage ds = p.density();
    const BallTreeDensity dens = ds.view();
    const Problem q(c.type, false, c.D, c.M, seed++);
    const std::vector<double> ones(c.M, 1.0);
    BallTreeStorage ls = BallTreeStorage::build(c.D, c.M, q.points.data(), ones.data());
    const BallTree separate = ls.view();
    const BallTree& at = c.self ? static_cast<const BallTree&>(dens) : separate;

    const Evaluation one = evaluate(dens, at, c.self, c.maxErr, 1);
    EXPECT_EQ(one.parallelSplits, 0u) << c.what;
    for (unsigned threads : {2u, 3u, 8u}) {
      const std::string what = std::string(c.what) + ", " + std::to_string(threads) + " threads";
      const Evaluation many = evaluate(dens, at, c.self, c.maxErr, threads);
      EXPECT_GE(many.parallelSplits, c.everyThread ? threads - 1 : 1) << what;  // it did run on threads
      EXPECT_TRUE(sameBits(one.pMin, many.pMin)) << what;
      EXPECT_TRUE(sameBits(one.pMax, many.pMax)) << what;
      EXPECT_TRUE(sameBits(one.values, many.values)) << what;
      EXPECT_EQ(one.visits, many.visits) << what;
      EXPECT_EQ(one.directSums, many.directSums) << what;
    }
    // The public operation takes the same path.
    std::vector<double> out(c.M);
    dens.evaluate(at, out.data(), c.maxErr, c.self, 4);
    EXPECT_TRUE(sameBits(one.values, out)) << c.what;
  }
}

TEST(ParallelEvaluation, SmallCallsStayOnTheCallingThread) {
  // 700 points: starting a thread would cost about as much as the call.
  const Problem p(K::Gaussian, false, 2, 700, 3);
  DensityStorage ds = p.density();
  const BallTreeDensity dens = ds.view();
  const Evaluation many = evaluate(dens, dens, true, 1e-3, 8);
  EXPECT_EQ(many.parallelSplits, 0u);
  EXPECT_TRUE(sameBits(evaluate(dens, dens, true, 1e-3, 1).values, many.values));
}

}  // namespace
