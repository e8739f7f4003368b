// The truncated Gaussian expansions against the exact sum of exp(-|t - s|^2):
// far field, local from the points and far field translated to local, each
// within its truncation bound, for D = 1, 2, 3 and several orders and radii.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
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
  fixtures::Random random(3);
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
          for (unsigned d = 0; d < D; ++d)
            sources.push_back(cR[d] + radius * random.uniform(-1, 1) / std::sqrt(double(D)));
          weights.push_back(0.5 + 0.5 * random.uniform(-1, 1));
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
              eps[d] = radius * random.uniform(-1, 1) / std::sqrt(double(D));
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

TEST(GaussSeries, VectorLoopsAgreeWithTheScalarValues) {
  // Far-field and local values at many points through the vector loops of
  // every target against the scalar ones, each point alone or among others
  // (the same bits), and the targets with FMA against each other.
  fixtures::Random random(13);
  std::vector<dt::VectorTarget> targets;
  for (dt::VectorTarget t : {dt::VectorTarget::Generic, dt::VectorTarget::Avx2, dt::VectorTarget::Avx512})
    if (dt::vectorTargetSupported(t)) targets.push_back(t);
  // 37 and 45 points: after whole blocks, the last few in one vector or two.
  for (unsigned D : {1u, 2u, 3u, 5u})
    for (size_t n : {37u, 45u}) {
      const series::GaussSeries g(D, 10);
      std::vector<double> scratch(g.scratchSize()), coeffs(g.terms(10));
      for (double& c : coeffs) c = random.uniform(-1, 1);
      std::vector<double> x(D * n), centre(D), t(D);
      for (double& v : x) v = 1.5 * random.uniform(-1, 1);
      for (double& v : centre) v = 0.3 * random.uniform(-1, 1);
      for (unsigned p : {1u, 4u, 10u}) {
        const size_t count = g.terms(p);
        const dt::SeriesTerms terms = g.vectorTerms(count);
        std::vector<double> vs(dt::seriesScratchSize(terms) + 8);
        for (bool hermite : {true, false}) {
          std::vector<std::vector<double>> fma;
          for (dt::VectorTarget target : targets) {
            const dt::VectorKernels& k = dt::vectorKernels(target);
            const auto f = hermite ? k.hermiteSeries : k.taylorSeries;
            std::vector<double> all(n, 1.0), alone(n, 1.0);
            f(terms, coeffs.data(), x.data(), n, centre.data(), n, all.data(), vs.data() + 1);
            for (size_t i = 0; i < n; ++i)
              f(terms, coeffs.data(), x.data() + i, n, centre.data(), 1, &alone[i], vs.data());
            const std::string what = std::string(dt::vectorTargetName(target)) + " D " + std::to_string(D) +
                                     " p " + std::to_string(p) + (hermite ? " far field" : " local");
            EXPECT_TRUE(std::memcmp(all.data(), alone.data(), n * sizeof(double)) == 0) << what;
            for (size_t i = 0; i < n; ++i) {
              for (unsigned d = 0; d < D; ++d) t[d] = x[d * n + i] - centre[d];
              const double scalar = hermite ? g.farField(coeffs.data(), t.data(), count, scratch.data())
                                            : g.local(coeffs.data(), t.data(), count, scratch.data());
              // Within rounding of the sum of the terms' magnitudes (bounded
              // generously by the largest value times the term count).
              EXPECT_NEAR(all[i] - 1.0, scalar, 1e-12 * (1 + std::fabs(scalar)) * double(count))
                  << what << " at " << i;
            }
            if (target != dt::VectorTarget::Generic) fma.push_back(all);
          }
          for (size_t k = 1; k < fma.size(); ++k)
            EXPECT_TRUE(std::memcmp(fma[k].data(), fma[0].data(), n * sizeof(double)) == 0)
                << "D " << D << " p " << p;
        }
      }
    }
}

TEST(GaussSeries, SumsOverSourcesAgreeWithTheScalarOnes) {
  // Local coefficients and far-field moments from many sources through the
  // vector loops of every target against the scalar ones, and the targets
  // with FMA bit for bit.
  fixtures::Random random(17);
  for (unsigned D : {1u, 2u, 3u, 5u}) {
    const series::GaussSeries g(D, 10);
    std::vector<double> scratch(g.scratchSize());
    for (size_t n : {1u, 7u, 8u, 45u}) {
      std::vector<double> x(D * n), w(n), centre(D), t(D);
      for (double& v : x) v = 1.2 * random.uniform(-1, 1);
      for (double& v : w) v = random.uniform(-1, 1);
      for (double& v : centre) v = 0.3 * random.uniform(-1, 1);
      for (unsigned p : {1u, 5u, 10u}) {
        const size_t count = g.terms(p);
        const dt::SeriesTerms terms = g.vectorTerms(count, true);
        for (bool hermite : {true, false}) {
          std::vector<double> scalar(count, 0.25), magnitude(count, 0.0);
          for (size_t j = 0; j < n; ++j) {
            for (unsigned d = 0; d < D; ++d) t[d] = x[d * n + j] - centre[d];
            std::vector<double> one(count, 0.0);
            if (hermite)
              g.addLocal(t.data(), w[j], count, scratch.data(), one.data());
            else
              g.addMoments(t.data(), w[j], count, scratch.data(), one.data());
            for (size_t k = 0; k < count; ++k) {
              scalar[k] += one[k];
              magnitude[k] += std::fabs(one[k]);
            }
          }
          std::vector<std::vector<double>> fma;
          for (dt::VectorTarget target :
               {dt::VectorTarget::Generic, dt::VectorTarget::Avx2, dt::VectorTarget::Avx512}) {
            if (!dt::vectorTargetSupported(target)) continue;
            const dt::VectorKernels& k = dt::vectorKernels(target);
            std::vector<double> got(count, 0.25), vs(dt::sourceScratchSize(terms));
            (hermite ? k.hermiteSources : k.taylorSources)(terms, x.data(), n, centre.data(), w.data(), n,
                                                           got.data(), vs.data());
            for (size_t c = 0; c < count; ++c)
              EXPECT_NEAR(got[c], scalar[c], 1e-13 * (1 + magnitude[c]) * double(n + count))
                  << dt::vectorTargetName(target) << " D " << D << " n " << n << " p " << p
                  << (hermite ? " local" : " moments") << " term " << c;
            if (target != dt::VectorTarget::Generic) fma.push_back(got);
          }
          for (size_t k = 1; k < fma.size(); ++k)
            EXPECT_TRUE(std::memcmp(fma[k].data(), fma[0].data(), count * sizeof(double)) == 0)
                << "D " << D << " n " << n << " p " << p;
        }
      }
    }
  }
}

// The evaluation sums a large node's far-field moments to the order first
// asked for and later sums them again to a higher order, keeping only the
// new terms: the terms both orders share must be the same bits.
TEST(GaussSeries, MomentsOfALowerOrderHaveTheBitsOfAHigherOne) {
  fixtures::Random random(5);
  for (unsigned D : {1u, 3u, 5u}) {
    const series::GaussSeries g(D, 10);
    const size_t n = 37;
    std::vector<double> x(D * n), w(n), centre(D, 0.1);
    for (double& v : x) v = 1.5 * random.uniform(-1, 1);
    for (double& v : w) v = 0.5 + 0.5 * random.uniform(-1, 1);
    const dt::SeriesTerms all = g.vectorTerms(g.terms(10), true);
    std::vector<double> scratch(dt::sourceScratchSize(all)), high(g.terms(10), 0.0);
    dt::taylorSources(all, x.data(), n, centre.data(), w.data(), n, high.data(), scratch.data());
    for (unsigned p : {1u, 4u, 9u}) {
      std::vector<double> low(g.terms(p), 0.0);
      dt::taylorSources(g.vectorTerms(g.terms(p), true), x.data(), n, centre.data(), w.data(), n, low.data(),
                        scratch.data());
      for (size_t k = 0; k < low.size(); ++k)
        ASSERT_EQ(std::memcmp(&low[k], &high[k], sizeof(double)), 0)
            << "D " << D << " p " << p << " term " << k;
    }
  }
}

// The tails of a node's points are taken four at a time: each lane must give
// the bits of tails alone, wherever its sum stops (small and large radii, 0,
// radii too large for the series, and values that are not radii at all).
// The tails of the expansion and of its first and second derivatives against
// their series summed term by term in long double: a_n = sqrt(C(n + D - 1, D
// - 1)) rho^n / sqrt(n!) times sqrt(C(n + m, m)) for the m-th derivative;
// every tail an upper bound, close to the sum (its geometric part at most
// doubles what is left past the terms summed, where they fall fast), and the
// same bits in blocks.
TEST(GaussSeries, DerivativeTailsBoundTheirSeries) {
  for (unsigned D : {1u, 3u, 5u})
    for (unsigned m = 0; m <= series::GaussSeries::MAX_DERIVATIVE; ++m) {
      const series::GaussSeries g(D, D == 1 ? 30 : 16);
      const size_t stride = g.maxOrder() + 1;
      std::vector<double> tail(stride), block(series::GaussSeries::TAIL_LANES * stride);
      for (double rho : {0.0, 0.05, 0.7, 1.9, 3.5, 6.0}) {
        g.tails(rho, tail.data(), m);
        std::vector<long double> term(600);
        for (size_t n = 0; n < term.size(); ++n) {
          long double logA = 0.5L * (std::lgamma((long double)(n + D)) - std::lgamma((long double)D) -
                                     std::lgamma((long double)(n + 1)));  // sqrt(C(n + D - 1, D - 1))
          logA += 0.5L * (std::lgamma((long double)(n + m + 1)) - std::lgamma((long double)(m + 1)) -
                          std::lgamma((long double)(n + 1)));  // sqrt(C(n + m, m))
          logA -= 0.5L * std::lgamma((long double)(n + 1));    // 1 / sqrt(n!)
          term[n] = rho > 0 ? std::exp(logA + (long double)n * std::log((long double)rho)) : (n == 0 ? 1 : 0);
        }
        for (size_t p = 0; p < stride; ++p) {
          long double exact = 0;
          for (size_t n = term.size(); n-- > p;) exact += term[n];
          const std::string what = "D " + std::to_string(D) + " m " + std::to_string(m) + " rho " +
                                   std::to_string(rho) + " p " + std::to_string(p);
          if (!std::isfinite(tail[p])) continue;  // too far out for any expansion: refused
          EXPECT_GE((long double)tail[p], exact * (1 - 1e-13L)) << what;
          // Where the terms still fall slowly past the highest order, the
          // geometric part takes a ratio near 1 and is looser.
          if (rho <= 3.5) {
            EXPECT_LE((long double)tail[p], 2 * exact + 1e-300L) << what;
          }
        }
        double rhos[series::GaussSeries::TAIL_LANES];
        for (double& r : rhos) r = rho;
        g.tailsBlock(rhos, block.data(), m);
        EXPECT_EQ(std::memcmp(block.data(), tail.data(), stride * sizeof(double)), 0);
      }
      // Close to the point where the terms stop falling fast enough, the
      // tails become infinite rather than wrong.
      g.tails(60.0, tail.data(), m);
      EXPECT_EQ(tail[0], INFINITY);
    }
}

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
