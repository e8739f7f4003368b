// The series gradient against a brute-force gradient written here from the
// definitions: every entry within tolGrad x (the sum of the absolute values of
// its terms) of the exact entry, for the position gradient of the three
// kernels and the bandwidth gradient of the Gaussian, shared and per-point
// bandwidths, separate locations and leave-one-out; and the same bits on one
// thread and several.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "referenceKernels.h"
#include "treecore/series/SeriesGradient.h"
#include "treecore/trees/TreeStorage.h"

namespace {

using index = BallTree::index;
using K = BallTreeDensity;

struct Case {
  reference::Density ref;
  std::vector<double> y, u;  // locations D x M and their weights
  size_t M;

  Case() : M(0) {}
  Case(unsigned type, bool perPoint, size_t D, size_t N, size_t Mlocs, uint64_t seed) : M(Mlocs) {
    fixtures::Random random(seed);
    ref.D = D;
    ref.N = N;
    ref.type = type;
    for (size_t j = 0; j < N * D; ++j) ref.points.push_back(((j / D) % 2 ? 2.0 : 0.0) + random.normal());
    for (size_t j = 0; j < N; ++j) ref.weights.push_back(random.uniform(0.5, 1.5) / double(N));
    const double width = type == K::Gaussian ? 0.3 : (type == K::Epanetchnikov ? 1.5 : 0.5);
    for (size_t k = 0; k < (perPoint ? N * D : D); ++k)
      ref.bandwidths.push_back(width * random.uniform(0.5, 1.5));
    for (size_t i = 0; i < M * D; ++i) y.push_back(1.0 + 1.2 * random.normal());
    for (size_t i = 0; i < M; ++i) u.push_back(random.uniform(0.5, 1.5));
  }

  // d/dy_k of point j's normalised kernel at t (kind Position), or d/dv_k
  // (Bandwidth, Gaussian).
  double derivative(size_t j, const double* t, size_t k, K::Gradient kind) const {
    const double* h = ref.bandwidthOf(j);
    const double delta = t[k] - ref.points[j * ref.D + k];
    double others = 1.0;
    for (size_t m = 0; m < ref.D; ++m)
      if (m != k)
        others *= reference::kernel1(ref.type, t[m] - ref.points[j * ref.D + m], h[m]) /
                  reference::mass1(ref.type, h[m]);
    const double hk = h[k], mass = reference::mass1(ref.type, hk);
    const double own = reference::kernel1(ref.type, delta, hk) / mass;
    switch (ref.type) {
      case K::Gaussian:
        return others * own * (kind == K::Bandwidth ? 0.5 / hk * (delta * delta / hk - 1) : -delta / hk);
      case K::Laplacian:
        return others * own * -(delta > 0 ? 1.0 : (delta < 0 ? -1.0 : 0.0)) / hk;
      default:
        return delta * delta < hk * hk ? others * -2 * delta / (hk * hk) / mass : 0.0;
    }
  }

  // Exact entries and the sums of their terms' absolute values, in the
  // outputs' layout (D x N density side, D x M location side).
  void exact(bool loo, K::Gradient kind, std::vector<double>& gD, std::vector<double>& absD,
             std::vector<double>& gA, std::vector<double>& absA) const {
    const size_t D = ref.D, N = ref.N, Mloc = loo ? N : M;
    gD.assign(D * N, 0.0);
    absD = gD;
    gA.assign(D * Mloc, 0.0);
    absA = gA;
    for (size_t i = 0; i < Mloc; ++i) {
      const double* t = loo ? &ref.points[i * D] : &y[i * D];
      const double ui = loo ? ref.weights[i] : u[i];
      const double p = loo ? ref.at(t, i) : ref.at(t);
      for (size_t j = 0; j < N; ++j) {
        if (loo && i == j) continue;
        for (size_t k = 0; k < D; ++k) {
          // Position: the location side is u_i dp/dy / p, the density side
          // its negative per point; Bandwidth: dL/dv_j, and minus location
          // i's share on its side.
          double term = ui * ref.weights[j] * derivative(j, t, k, kind) / p;
          double dTerm = kind == K::Bandwidth ? term : -term, aTerm = kind == K::Bandwidth ? -term : term;
          gA[i * D + k] += aTerm;
          absA[i * D + k] += std::fabs(aTerm);
          gD[j * D + k] += dTerm;
          absD[j * D + k] += std::fabs(dTerm);
        }
      }
    }
  }
};

void expectWithin(const std::vector<double>& got, const std::vector<double>& exact,
                  const std::vector<double>& absSum, double tol, const std::string& what) {
  ASSERT_EQ(got.size(), exact.size()) << what;
  for (size_t e = 0; e < got.size(); ++e) {
    EXPECT_LE(std::fabs(got[e] - exact[e]), tol * absSum[e] + 1e-12 * absSum[e] + 1e-300)
        << what << " entry " << e << ": " << got[e] << " vs " << exact[e];
    if (!(std::fabs(got[e] - exact[e]) <= tol * absSum[e] + 1e-12 * absSum[e] + 1e-300)) return;
  }
}

TEST(SeriesGradient, WithinTolGradOfTheAbsoluteTermsOfTheExactGradient) {
  uint64_t seed = 5;
  for (unsigned type : {0u, 1u, 2u})
    for (bool perPoint : {false, true})
      for (size_t D : {1u, 3u})
        for (bool loo : {false, true})
          for (K::Gradient kind : {K::Position, K::Bandwidth}) {
            if (kind == K::Bandwidth && type != K::Gaussian) continue;
            const Case c(type, perPoint, D, 300, 200, ++seed);
            std::vector<double> gD, absD, gA, absA;
            c.exact(loo, kind, gD, absD, gA, absA);
            const auto bwCols = index(perPoint ? c.ref.N : 1);
            DensityStorage ds =
                DensityStorage::build(index(D), index(c.ref.N), c.ref.points.data(), c.ref.weights.data(),
                                      c.ref.bandwidths.data(), bwCols, type);
            const BallTreeDensity dens = ds.view();
            BallTreeStorage ls = BallTreeStorage::build(index(D), index(c.M), c.y.data(), c.u.data());
            const BallTree locs = ls.view();
            for (double tol : {1e-2, 1e-5}) {
              std::vector<double> outD(gD.size(), 0.0), outA(gA.size(), 0.0);
              if (loo)
                series::gradient(dens, dens, outD.data(), outA.data(), tol, kind, 1, true);
              else
                series::gradient(dens, locs, outD.data(), outA.data(), tol, kind, 1, false);
              const std::string what = "type " + std::to_string(type) +
                                       (perPoint ? " per-point" : " shared") + " D " + std::to_string(D) +
                                       (loo ? " leave-one-out" : " locations") + " kind " +
                                       std::to_string(int(kind)) + " tol " + std::to_string(tol);
              expectWithin(outD, gD, absD, tol, what + " density side");
              expectWithin(outA, gA, absA, tol, what + " location side");
              if (type == 0 && !loo && tol == 1e-2) {
                std::vector<double> manyD(gD.size(), 0.0), manyA(gA.size(), 0.0);
                series::gradient(dens, locs, manyD.data(), manyA.data(), tol, kind, 5, false);
                EXPECT_EQ(manyD, outD);
                EXPECT_EQ(manyA, outA);
              }
            }
          }
}

// Data on which the Gaussian position gradient with a shared bandwidth drops
// and expands node pairs: far-apart clusters, a tight cluster under a wide
// kernel, far tails, duplicates, a single point, a coordinate that never
// changes (its entries' absolute sums are 0: they must come out exactly), the
// bandwidth at 1e-3 and 1e3 times the data's spread, weights summing to 37;
// both kinds (positions, and the variances through the sums of the variance
// derivative's factor), both sides against the brute force, and the same bits
// on one thread and several.
TEST(SeriesGradient, PrunedGaussianSumsWithinTheBound) {
  struct Hard {
    std::string name;
    size_t D, N, M;
    double variance;  // shared, every dimension
    bool loo;
    double weightSum;
    // Point n of N (coordinates into x), for the density and the locations.
    std::function<void(std::mt19937_64&, size_t n, size_t N, double*x)> point, location;
  };
  auto clusters = [](double apart, double sd) {
    return [apart, sd](std::mt19937_64& g, size_t n, size_t, double* x) {
      std::normal_distribution<double> z(0, sd);
      for (size_t d = 0; d < 3; ++d) x[d] = apart * double(n % 3) * (d % 2 ? -1.0 : 1.0) + z(g);
    };
  };
  auto normal = [](size_t D, double sd, double shift) {
    return [D, sd, shift](std::mt19937_64& g, size_t, size_t, double* x) {
      std::normal_distribution<double> z(0, sd);
      for (size_t d = 0; d < D; ++d) x[d] = shift + z(g);
    };
  };
  // Normal in dimensions 0 and 2, the same value in dimension 1.
  auto flat = [](std::mt19937_64& g, size_t, size_t, double* x) {
    std::normal_distribution<double> z(0, 1);
    x[0] = z(g);
    x[1] = 2.0;
    x[2] = z(g);
  };
  const std::vector<Hard> cases = {
      {"far-apart clusters", 3, 2400, 2000, 0.3, false, 1.0, clusters(40, 1), clusters(40, 1.3)},
      {"clusters, leave-one-out", 3, 1200, 1200, 0.3, true, 1.0, clusters(40, 1), nullptr},
      {"tight cluster, wide kernel", 3, 2500, 600, 1.0, false, 37.0, normal(3, 0.05, 0), normal(3, 0.8, 0.2)},
      {"tight cluster, D 2, leave-one-out", 2, 2500, 2500, 1.0, true, 1.0, normal(2, 0.04, 0), nullptr},
      {"D 1", 1, 3000, 1000, 0.01, false, 37.0, normal(1, 1, 0), normal(1, 1.5, 0)},
      {"far tails", 3, 800, 400, 0.2, false, 1.0, normal(3, 1, 0),
       [](std::mt19937_64& g, size_t n, size_t N, double* x) {
         std::normal_distribution<double> z(0, 1);
         const double r = 3 + 5 * double(n) / double(N);  // up to 8 standard deviations out
         double len = 0;
         for (size_t d = 0; d < 3; ++d) {
           x[d] = z(g);
           len += x[d] * x[d];
         }
         for (size_t d = 0; d < 3; ++d) x[d] *= r / std::sqrt(len);
       }},
      {"duplicates", 3, 900, 900, 0.5, true, 37.0,
       [](std::mt19937_64&, size_t n, size_t, double* x) {
         for (size_t d = 0; d < 3; ++d) x[d] = double((n % 30) * (d + 1) % 7);
       },
       nullptr},
      {"one point", 3, 1, 300, 0.5, false, 37.0, normal(3, 1, 0), normal(3, 1, 0)},
      {"one location", 3, 1500, 1, 0.5, false, 1.0, normal(3, 1, 0), normal(3, 1, 0)},
      {"a constant coordinate", 3, 1000, 700, 0.3, false, 1.0, flat, flat},
      // Its locations sit beside the density's points, within a kernel width.
      {"bandwidth 1e-3 of the spread", 3, 1000, 800, 1e-6, false, 1.0, normal(3, 1, 0), nullptr},
      {"bandwidth 1e3 of the spread", 3, 1000, 800, 1e6, true, 37.0, normal(3, 1, 0), nullptr},
  };
  for (const Hard& h : cases) {
    Case c;
    c.ref.D = h.D;
    c.ref.N = h.N;
    c.ref.type = K::Gaussian;
    std::mt19937_64 gen(h.N + 7 * h.M);
    std::uniform_real_distribution<double> r(0.5, 1.5);
    c.ref.points.resize(h.D * h.N);
    for (size_t j = 0; j < h.N; ++j) h.point(gen, j, h.N, &c.ref.points[j * h.D]);
    double sum = 0;
    for (size_t j = 0; j < h.N; ++j) sum += (c.ref.weights.emplace_back(r(gen)), c.ref.weights.back());
    for (double& w : c.ref.weights) w *= h.weightSum / sum;
    c.ref.bandwidths.assign(h.D, h.variance);
    if (!h.loo) {
      c.M = h.M;
      c.y.resize(h.D * h.M);
      std::normal_distribution<double> beside(0, 0.5 * std::sqrt(h.variance));
      for (size_t i = 0; i < h.M; ++i) {
        if (h.location) {
          h.location(gen, i, h.M, &c.y[i * h.D]);
        } else {
          for (size_t d = 0; d < h.D; ++d) c.y[i * h.D + d] = c.ref.points[(i % h.N) * h.D + d] + beside(gen);
        }
      }
      for (size_t i = 0; i < h.M; ++i) c.u.push_back(r(gen));
    }
    DensityStorage ds = DensityStorage::build(index(h.D), index(h.N), c.ref.points.data(),
                                              c.ref.weights.data(), c.ref.bandwidths.data(), 1, K::Gaussian);
    const BallTreeDensity dens = ds.view();
    std::vector<BallTreeStorage> own;
    if (!h.loo) own.push_back(BallTreeStorage::build(index(h.D), index(c.M), c.y.data(), c.u.data()));
    const BallTree view = h.loo ? BallTree() : own[0].view();
    const BallTree& locs = h.loo ? static_cast<const BallTree&>(dens) : view;
    for (K::Gradient kind : {K::Position, K::Bandwidth}) {
      std::vector<double> gD, absD, gA, absA;
      c.exact(h.loo, kind, gD, absD, gA, absA);
      for (double tol : {1e-3, 1e-6}) {
        std::vector<double> outD(gD.size(), 0.0), outA(gA.size(), 0.0);
        series::gradient(dens, locs, outD.data(), outA.data(), tol, kind, 1, h.loo);
        const std::string what =
            h.name + (kind == K::Position ? " position" : " bandwidth") + " tol " + std::to_string(tol);
        expectWithin(outD, gD, absD, tol, what + " density side");
        expectWithin(outA, gA, absA, tol, what + " location side");
        std::vector<double> manyD(gD.size(), 0.0), manyA(gA.size(), 0.0);
        series::gradient(dens, locs, manyD.data(), manyA.data(), tol, kind, 4, h.loo);
        EXPECT_EQ(manyD, outD) << what;
        EXPECT_EQ(manyA, outA) << what;
      }
    }
  }
}

}  // namespace
