// The series method's single-precision direct sums against a long double sum
// over the given doubles, within the bound they state: data far from the
// origin (the centring must keep the rounding relative to the pair's extent),
// weights of both signs and of different sizes, and the refusal where terms
// could leave the normal floats.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixtures.h"
#include "treecore/series/FloatDirect.h"

namespace {

struct Pair {
  unsigned D;
  size_t nd, na;
  std::vector<double> pts, loc, w, invs, centre, reachA, reachD;
  std::vector<float> wf;
  double wScale = 1, logSpan = 0;

  Pair(unsigned dims, size_t points, size_t locations, double offset, double apart, double weightRange,
       uint64_t seed)
      : D(dims), nd(points), na(locations) {
    fixtures::Random random(seed);
    invs.resize(D);
    for (unsigned d = 0; d < D; ++d) invs[d] = 1 / std::sqrt(2 * (0.3 + 0.2 * d));
    pts.resize(D * nd);
    loc.resize(D * na);
    for (unsigned d = 0; d < D; ++d) {
      for (size_t j = 0; j < nd; ++j) pts[d * nd + j] = offset + apart + 0.4 * random.normal();
      for (size_t i = 0; i < na; ++i) loc[d * na + i] = offset + 0.4 * random.normal();
    }
    // Weights of both signs with magnitudes spread over weightRange.
    double wmax = 0, wmin = INFINITY;
    for (size_t j = 0; j < nd; ++j) {
      const double m = std::pow(weightRange, -random.uniform());
      w.push_back((j % 5 == 2) ? -m : m);
      wmax = std::max(wmax, m);
      wmin = std::min(wmin, m);
    }
    wScale = wmax;
    logSpan = std::log(wmax / wmin) * (1 + 1e-12) + 1e-12;
    for (double v : w) wf.push_back(float(v / wmax));
    centre.assign(D, offset);
    // The reaches from the points themselves, with a margin.
    reachA.assign(D, 0.0);
    reachD.assign(D, 0.0);
    for (unsigned d = 0; d < D; ++d) {
      for (size_t i = 0; i < na; ++i)
        reachA[d] = std::max(reachA[d], std::fabs(loc[d * na + i] - offset) * invs[d] * (1 + 1e-9));
      for (size_t j = 0; j < nd; ++j)
        reachD[d] = std::max(reachD[d], std::fabs(pts[d * nd + j] - offset) * invs[d] * (1 + 1e-9));
    }
  }
  series::FloatPair view() const {
    double weightSum = 0;
    for (double v : w) weightSum += std::fabs(v);
    return {D,  pts.data(), loc.data(), centre.data(), invs.data(), reachA.data(), reachD.data(),          nd,
            na, nd,         na,         wf.data(),     wScale,      logSpan,       weightSum * (1 + 1e-12)};
  }
};

TEST(FloatDirect, SumsWithinTheirBoundFarFromTheOrigin) {
  uint64_t seed = 3;
  for (unsigned D : {1u, 2u, 3u, 5u})
    for (double offset : {0.0, -3.7e4, 1e7})
      for (double apart : {0.0, 1.5, 6.0})
        for (double weightRange : {1.0, 1e6, std::exp(70.0)}) {
          const Pair p(D, 100, 37, offset, apart, weightRange, ++seed);
          const series::FloatPair view = p.view();
          double absPart = -1;
          const double bound = series::floatErrorBound(view, absPart);
          const std::string what = "D " + std::to_string(D) + " offset " + std::to_string(offset) +
                                   " apart " + std::to_string(apart) + " weights " +
                                   std::to_string(weightRange);
          ASSERT_TRUE(std::isfinite(bound)) << what;
          EXPECT_LT(bound, 1e-4) << what;
          // Close pairs with weights of a few decades need no absolute part.
          if (apart == 0 && weightRange < 1e10) {
            EXPECT_EQ(absPart, 0.0) << what;
          }
          EXPECT_GE(absPart, 0.0) << what;
          series::FloatScratch scratch;
          std::vector<double> sums(p.na, 1.0);
          // Twice, the second time with the locations already converted.
          for (int pass = 1; pass <= 2; ++pass) {
            series::floatGaussianSums(view, scratch, sums.data());
            for (size_t i = 0; i < p.na; ++i) {
              long double exact = 0, absolute = 0;
              for (size_t j = 0; j < p.nd; ++j) {
                long double a = 0;
                for (unsigned d = 0; d < D; ++d) {
                  const long double t =
                      (static_cast<long double>(p.loc[d * p.na + i]) - p.pts[d * p.nd + j]) *
                      static_cast<long double>(p.invs[d]);
                  a += t * t;
                }
                exact += p.w[j] * std::exp(-a);
                absolute += std::fabs(p.w[j]) * std::exp(-a);
              }
              const long double expected = 1 + pass * exact;
              ASSERT_LE(std::fabs(sums[i] - expected),
                        pass * (bound * absolute + absPart) + 1e-15L * std::fabs(expected))
                  << what << " pass " << pass << " at " << i;
            }
          }
        }
}

// The gradient sums (positions and the variance derivative's factor) against
// a long double sum over the given doubles, within the bounds they state
// (their relative part against the terms' absolute sum, their part from the
// coordinates against the kernel sum); the variance terms of both signs
// cancel where the pair spans 2 t^2 = 1.
TEST(FloatDirect, GradientSumsWithinTheirBoundFarFromTheOrigin) {
  uint64_t seed = 31;
  const double uf = 0x1p-24;
  for (bool variance : {false, true})
    for (unsigned D : {1u, 3u, 6u})
      for (double offset : {0.0, -3.7e4, 1e7})
        for (double apart : {0.0, 0.8, 4.0})
          for (double weightRange : {1.0, 1e6}) {
            const Pair p(D, 90, 41, offset, apart, weightRange, ++seed);
            const series::FloatPair view = p.view();
            double absPart = -1;
            const double e = series::floatErrorBound(view, absPart);
            const std::string what = std::string(variance ? "variance" : "position") + " D " +
                                     std::to_string(D) + " offset " + std::to_string(offset) + " apart " +
                                     std::to_string(apart) + " weights " + std::to_string(weightRange);
            ASSERT_TRUE(std::isfinite(e)) << what;
            const size_t stride = p.na + 3;
            std::vector<double> grad(D * stride, 0.5);
            series::FloatScratch scratch;
            if (variance)
              series::floatGaussianVarianceSums(view, scratch, grad.data(), stride);
            else
              series::floatGaussianGradientSums(view, scratch, grad.data(), stride);
            for (unsigned d = 0; d < D; ++d) {
              const double rho = p.reachA[d], S = p.reachA[d] + p.reachD[d];
              for (size_t i = 0; i < p.na; ++i) {
                long double exact = 0, absTerms = 0, kernels = 0;
                for (size_t j = 0; j < p.nd; ++j) {
                  long double a = 0;
                  for (unsigned k = 0; k < D; ++k) {
                    const long double t =
                        (static_cast<long double>(p.loc[k * p.na + i]) - p.pts[k * p.nd + j]) *
                        static_cast<long double>(p.invs[k]);
                    a += t * t;
                  }
                  const long double t =
                      (static_cast<long double>(p.loc[d * p.na + i]) - p.pts[d * p.nd + j]) *
                      static_cast<long double>(p.invs[d]);
                  const long double K = p.w[j] * std::exp(-a), f = variance ? 1 - 2 * t * t : t;
                  exact += K * f;
                  absTerms += std::fabs(K * f);
                  kernels += std::fabs(K);
                }
                const double runs = (double(p.nd) / 16 + 2) * 0x1p-51;
                const long double bound =
                    variance ? (e + (22.03 + 2.01 * rho) * uf + runs) * (1 + e) * absTerms +
                                   (5.02 + 6.02 * rho) * uf * (1 + e) * kernels +
                                   absPart * (1 + 2 * S * S) * (1 + 4 * uf)
                             : (e + 19.05 * uf + runs) * (1 + e) * absTerms +
                                   2.02 * uf * rho * (1 + e) * kernels + absPart * S * (1 + 4 * uf);
                const long double got = grad[d * stride + i] - 0.5L;
                ASSERT_LE(std::fabs(got - exact), bound + (0.5L + std::fabs(exact)) * 0x1p-52L)
                    << what << " dimension " << d << " at " << i;
              }
              for (size_t i = p.na; i < stride; ++i) ASSERT_EQ(grad[d * stride + i], 0.5) << what;
            }
          }
}

TEST(FloatDirect, FarPairsTakeAnAbsolutePartAndSpreadWeightsAreRefused) {
  // Far apart (exponents near 100): the terms beyond the relative bound's
  // reach are charged absolutely, a tiny fraction of the weights.
  const Pair far(2, 20, 10, 0.0, 6.0, 1.0, 7);
  double absPart;
  EXPECT_TRUE(std::isfinite(series::floatErrorBound(far.view(), absPart)));
  EXPECT_GT(absPart, 0.0);
  EXPECT_LT(absPart, 1e-20);
  // Weights spanning more than e^80 would leave the normal floats themselves.
  const Pair spread(2, 20, 10, 0.0, 0.0, std::exp(85.0), 8);
  EXPECT_EQ(series::floatErrorBound(spread.view(), absPart), INFINITY);
}

}  // namespace
