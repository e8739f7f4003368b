// The log-likelihood gradient gives the same bits on any number of threads:
// its evaluation pass forks on location children, and its gradient pass on
// density children (density side alone), on location children (location side
// alone), or as one pass per side when both are asked for.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "treecore/gradient/DensityGradient.h"
#include "treecore/trees/TreeStorage.h"

namespace {

using index = BallTree::index;
using K = BallTreeDensity;

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Points in three clusters, weights summing to one, bandwidths that suit the
// kernel (shared or per point).
DensityStorage clusteredDensity(unsigned type, bool perPoint, index D, index N, uint64_t seed) {
  fixtures::Random random(seed);
  const double width[3] = {0.05, 0.02, 0.1};
  const std::vector<double> x = fixtures::clusteredPoints(
      random, D, N, [](size_t j, size_t) { return 0.3 * double(j % 3); },
      [&](size_t j, size_t) { return width[j % 3]; });
  const std::vector<double> w = fixtures::normalisedWeights(random, N);
  const std::vector<double> h =
      fixtures::bandwidths(random, D, N, perPoint, fixtures::KernelWidths{1e-3, 0.1, 0.02}.of(type));
  return DensityStorage::build(D, N, x.data(), w.data(), h.data(), perPoint ? N : 1, type);
}

struct Result {
  std::vector<double> gradD, gradA;
  size_t forks;
};

Result run(const K& dens, const BallTree& at, bool leaveOneOut, K::Gradient kind, double tolEval,
           double tolGrad, bool densitySide, bool locationSide, unsigned threads) {
  const size_t per = kind == K::Weight ? 1 : dens.D;
  Result r{std::vector<double>(per * dens.N, 0.0), std::vector<double>(per * at.N, 0.0), 0};
  GradientEvaluation g(dens, at, densitySide ? r.gradD.data() : nullptr,
                       locationSide ? r.gradA.data() : nullptr, leaveOneOut);
  g.llGrad(tolEval, tolGrad, kind, threads);
  r.forks = g.evaluation.stats.forks + g.stats.forks;
  return r;
}

TEST(ParallelGradient, SameBitsOnAnyNumberOfThreads) {
  struct Case {
    const char* what;
    unsigned type;
    bool perPoint, self;
    K::Gradient kind;
    double tolEval, tolGrad;
  };
  const std::vector<Case> cases = {
      {"Gaussian position", K::Gaussian, false, false, K::Position, 1e-3, 1e-3},
      {"Gaussian position, exact, leave-one-out", K::Gaussian, false, true, K::Position, 0, 0},
      {"Gaussian bandwidth, per point", K::Gaussian, true, false, K::Bandwidth, 1e-3, 1e-4},
      {"Gaussian weight, leave-one-out", K::Gaussian, false, true, K::Weight, 1e-3, 1e-3},
      {"Laplacian position, per point", K::Laplacian, true, false, K::Position, 1e-2, 1e-2},
      {"Laplacian weight", K::Laplacian, false, false, K::Weight, 1e-3, 1e-4},
      {"Epanechnikov position, leave-one-out", K::Epanetchnikov, false, true, K::Position, 1e-3, 1e-3},
  };
  const index D = 2, N = 2500, M = 2200;
  uint64_t seed = 40;
  for (const Case& c : cases) {
    DensityStorage ds = clusteredDensity(c.type, c.perPoint, D, N, seed++);
    DensityStorage ls = clusteredDensity(c.type, false, D, M, seed++);
    const K dens = ds.view();
    const BallTree separate = ls.view();
    const BallTree& at = c.self ? static_cast<const BallTree&>(dens) : separate;
    struct Sides {
      const char* what;
      bool d, a;
    } sides[] = {{"density side", true, false}, {"location side", false, true}, {"both sides", true, true}};
    for (const Sides& s : sides) {
      const Result one = run(dens, at, c.self, c.kind, c.tolEval, c.tolGrad, s.d, s.a, 1);
      EXPECT_EQ(one.forks, 0u);
      for (unsigned threads : {2u, 3u, 8u}) {
        const std::string what =
            std::string(c.what) + ", " + s.what + ", " + std::to_string(threads) + " threads";
        const Result many = run(dens, at, c.self, c.kind, c.tolEval, c.tolGrad, s.d, s.a, threads);
        EXPECT_GE(many.forks, 1u) << what;  // it did run on threads
        EXPECT_TRUE(sameBits(one.gradD, many.gradD)) << what;
        EXPECT_TRUE(sameBits(one.gradA, many.gradA)) << what;
      }
    }
    // The public operation takes the same path.
    const size_t per = c.kind == K::Weight ? 1 : D;
    std::vector<double> gd(per * N, 0.0), ga(per * at.N, 0.0);
    dens.llGrad(at, gd.data(), ga.data(), c.tolEval, c.tolGrad, c.kind, c.self, 4);
    const Result one = run(dens, at, c.self, c.kind, c.tolEval, c.tolGrad, true, true, 1);
    EXPECT_TRUE(sameBits(one.gradD, gd)) << c.what;
    EXPECT_TRUE(sameBits(one.gradA, ga)) << c.what;
  }
}

// Leave-one-out is the caller's flag: a copy of the density's view gives what
// the density itself gives, with the flag or without it.
TEST(ParallelGradient, LeaveOneOutFollowsTheFlagNotTheObject) {
  DensityStorage ds = clusteredDensity(K::Gaussian, false, 2, 600, 7);
  const K dens = ds.view();
  const K copy = dens;
  for (const K::Gradient kind : {K::Position, K::Weight}) {
    for (bool leaveOneOut : {false, true}) {
      const Result own = run(dens, dens, leaveOneOut, kind, 1e-3, 1e-3, true, true, 1);
      const Result copied = run(dens, copy, leaveOneOut, kind, 1e-3, 1e-3, true, true, 1);
      EXPECT_TRUE(sameBits(own.gradD, copied.gradD)) << kind << " " << leaveOneOut;
      EXPECT_TRUE(sameBits(own.gradA, copied.gradA)) << kind << " " << leaveOneOut;
    }
    // And the flag changes the result: the self terms count only without it.
    const Result with = run(dens, copy, true, kind, 0, 0, true, false, 1);
    const Result without = run(dens, copy, false, kind, 0, 0, true, false, 1);
    EXPECT_FALSE(sameBits(with.gradD, without.gradD)) << kind;
  }
}

}  // namespace
