// The series gradient against a brute-force gradient written here from the
// definitions: every entry within tolGrad x (the sum of the absolute values of
// its terms) of the exact entry, for the position gradient of the three
// kernels and the bandwidth gradient of the Gaussian, shared and per-point
// bandwidths, separate locations and leave-one-out; and the same bits on one
// thread and several.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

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

  Case(unsigned type, bool perPoint, size_t D, size_t N, size_t Mlocs, uint64_t seed) : M(Mlocs) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> z(0, 1);
    std::uniform_real_distribution<double> r(0.5, 1.5);
    ref.D = D;
    ref.N = N;
    ref.type = type;
    for (size_t j = 0; j < N * D; ++j) ref.points.push_back(((j / D) % 2 ? 2.0 : 0.0) + z(gen));
    for (size_t j = 0; j < N; ++j) ref.weights.push_back(r(gen) / double(N));
    const double width = type == K::Gaussian ? 0.3 : (type == K::Epanetchnikov ? 1.5 : 0.5);
    for (size_t k = 0; k < (perPoint ? N * D : D); ++k) ref.bandwidths.push_back(width * r(gen));
    for (size_t i = 0; i < M * D; ++i) y.push_back(1.0 + 1.2 * z(gen));
    for (size_t i = 0; i < M; ++i) u.push_back(r(gen));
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
      for (size_t D : {1, 3})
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

}  // namespace
