// The truncated Gaussian expansions against the exact sum of exp(-|t - s|^2):
// far field, local from the points and far field translated to local, each
// within its truncation bound, for D = 1, 2, 3 and several orders and radii.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "treecore/series/GaussSeries.h"

namespace {

TEST(GaussSeries, TermCountsAreThoseOfTotalDegree) {
  const series::GaussSeries g(3, 6);
  // C(p - 1 + D, D) multi-indices of total degree below p.
  for (unsigned p = 0; p <= 6; ++p) {
    double c = 1;
    for (unsigned k = 1; k <= 3; ++k) c = c * (p - 1.0 + k) / k;
    EXPECT_EQ(g.terms(p), p == 0 ? 0u : size_t(c + 0.5)) << p;
  }
}

TEST(GaussSeries, ExpansionsStayWithinTheirTruncationBounds) {
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> u(-1, 1);
  for (unsigned D : {1u, 2u, 3u}) {
    const series::GaussSeries g(D, 12);
    std::vector<double> scratch(g.scratchSize()), A(g.terms(12)), B(g.terms(12)), T(g.terms(12)), tail(13),
        tail2(13), tailQ(13), tail2Q(13);
    for (double radius : {0.1, 0.3, 0.6}) {
      for (double separation : {0.5, 1.5, 3.0}) {
        // Sources within `radius` of cR, targets within `radius` of cQ.
        std::vector<double> cR(D, 0.0), cQ(D, 0.0), sources, weights;
        cQ[0] = separation;
        for (int j = 0; j < 40; ++j) {
          for (unsigned d = 0; d < D; ++d) sources.push_back(cR[d] + radius * u(gen) / std::sqrt(double(D)));
          weights.push_back(0.5 + 0.5 * u(gen));
        }
        double W = 0;
        for (double w : weights) W += w;
        for (unsigned p : {2u, 5u, 8u, 12u}) {
          const size_t n = g.terms(p);
          std::fill(A.begin(), A.end(), 0.0);
          std::fill(B.begin(), B.end(), 0.0);
          std::fill(T.begin(), T.end(), 0.0);
          std::vector<double> delta(D), x(D);
          for (size_t j = 0; j < weights.size(); ++j) {
            for (unsigned d = 0; d < D; ++d) delta[d] = sources[j * D + d] - cR[d];
            g.addMoments(delta.data(), weights[j], n, scratch.data(), A.data());
            for (unsigned d = 0; d < D; ++d) x[d] = sources[j * D + d] - cQ[d];
            g.addLocal(x.data(), weights[j], n, scratch.data(), B.data());
          }
          for (unsigned d = 0; d < D; ++d) x[d] = cQ[d] - cR[d];
          g.translate(A.data(), n, x.data(), n, scratch.data(), T.data());
          g.tails(std::sqrt(2.0) * radius, tail.data());
          g.tails(2 * radius, tail2.data());
          const double K = g.cramerFactor();
          for (int i = 0; i < 20; ++i) {
            std::vector<double> t(D), eps(D), fromR(D);
            for (unsigned d = 0; d < D; ++d) {
              eps[d] = radius * u(gen) / std::sqrt(double(D));
              t[d] = cQ[d] + eps[d];
              fromR[d] = t[d] - cR[d];
            }
            double exact = 0, far2 = 0, centre2 = 0;
            for (size_t j = 0; j < weights.size(); ++j) {
              double e = 0;
              for (unsigned d = 0; d < D; ++d) e += (t[d] - sources[j * D + d]) * (t[d] - sources[j * D + d]);
              exact += weights[j] * std::exp(-e);
            }
            for (unsigned d = 0; d < D; ++d) {
              far2 += fromR[d] * fromR[d];
              centre2 += x[d] * x[d];
            }
            const double slack = 1e-13 * W;
            const double farBound = K * std::exp(-far2 / 2) * W * tail[p];
            EXPECT_LE(std::fabs(g.farField(A.data(), fromR.data(), n, scratch.data()) - exact),
                      farBound + slack)
                << "far field D " << D << " p " << p << " r " << radius << " sep " << separation;
            // Every source lies at least separation - radius from cQ.
            const double near = std::max(0.0, separation - radius);
            const double localBound = K * std::exp(-near * near / 2) * W * tail[p];
            EXPECT_LE(std::fabs(g.local(B.data(), eps.data(), n, scratch.data()) - exact), localBound + slack)
                << "local D " << D << " p " << p;
            const double translatedBound = farBound + K * std::exp(-centre2 / 2) * W * tail2[0] * tail2[p];
            EXPECT_LE(std::fabs(g.local(T.data(), eps.data(), n, scratch.data()) - exact),
                      translatedBound + slack)
                << "translated D " << D << " p " << p;
          }
        }
      }
    }
  }
}

// The evaluation sums the moments of large nodes a block of sources at a
// time, and a node's higher terms later than its lower ones: both must give
// the bits of summing source by source with addMoments.
TEST(GaussSeries, BlockMomentsHaveTheBitsOfSourceBySourceSums) {
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> u(-1, 1);
  constexpr size_t L = series::GaussSeries::MOMENT_LANES;
  for (unsigned D : {1u, 3u, 5u}) {
    const series::GaussSeries g(D, 10);
    const size_t n = g.terms(10), blocks = 5;
    std::vector<double> scratch(std::max(g.scratchSize(), L * n)), one(n, 0.0), blocked(n, 0.0),
        offsets(D * L), weights(L);
    const size_t split = g.terms(4);  // the lower terms first, the rest after every source
    std::vector<std::vector<double>> deltas, ws;
    for (size_t b = 0; b < blocks; ++b) {
      for (size_t l = 0; l < L; ++l) {
        std::vector<double> delta(D);
        for (unsigned d = 0; d < D; ++d) offsets[d * L + l] = delta[d] = 1.5 * u(gen);
        weights[l] = 0.5 + 0.5 * u(gen);
        g.addMoments(delta.data(), weights[l], n, scratch.data(), one.data());
      }
      deltas.push_back(offsets);
      ws.push_back(weights);
    }
    for (size_t b = 0; b < blocks; ++b)
      g.addMomentsBlock(deltas[b].data(), ws[b].data(), 0, split, scratch.data(), blocked.data());
    for (size_t b = 0; b < blocks; ++b)
      g.addMomentsBlock(deltas[b].data(), ws[b].data(), split, n, scratch.data(), blocked.data());
    for (size_t k = 0; k < n; ++k) ASSERT_EQ(one[k], blocked[k]) << "D " << D << " term " << k;
  }
}

// The tails of a node's points are taken four at a time: each lane must give
// the bits of tails alone, wherever its sum stops (small and large radii, 0,
// radii too large for the series, and values that are not radii at all).
TEST(GaussSeries, BlockTailsHaveTheBitsOfSingleTails) {
  constexpr size_t L = series::GaussSeries::TAIL_LANES;
  const double rhos[] = {0.0, 1e-3, 0.4, 1.0, 2.5, 4.0, 7.5, 9.9, 10.5, 30.0, 1e300, -1.0, NAN, INFINITY};
  const size_t count = sizeof rhos / sizeof rhos[0];
  for (unsigned D : {1u, 3u, 6u}) {
    const series::GaussSeries g(D, D == 1 ? 32 : 10);
    const size_t stride = g.maxOrder() + 1;
    std::vector<double> one(stride), block(L * stride);
    for (size_t first = 0; first < count; ++first) {
      double rho[L];
      for (size_t l = 0; l < L; ++l) rho[l] = rhos[(first + 3 * l) % count];
      g.tailsBlock(rho, block.data());
      for (size_t l = 0; l < L; ++l) {
        g.tails(rho[l], one.data());
        for (size_t p = 0; p < stride; ++p)
          ASSERT_EQ(std::memcmp(&one[p], &block[l * stride + p], sizeof(double)), 0)
              << "D " << D << " rho " << rho[l] << " p " << p << ": " << one[p] << " vs "
              << block[l * stride + p];
      }
    }
  }
}

}  // namespace
