// The vector exp and the block kernel sums of every instruction set this machine runs, against long
// double references computed here, with the error bounds the header states.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "treecore/kernels/VectorMath.h"

namespace {

using dt::VectorTarget;

std::vector<VectorTarget> supportedTargets() {
  std::vector<VectorTarget> out;
  for (VectorTarget t : {VectorTarget::Generic, VectorTarget::Avx2, VectorTarget::Avx512})
    if (dt::vectorTargetSupported(t)) out.push_back(t);
  return out;
}

// How far a computed exp may be from the long double one: relative where the result is a normal double,
// plus the smallest subnormal below; an overflowing result must be +inf (or the largest double, when
// the exact value is within the relative bound of it).
::testing::AssertionResult expWithinBound(double x, double got) {
  const long double exact = std::exp(static_cast<long double>(x));
  bool ok;
  if (std::isnan(x))
    ok = std::isnan(got);
  else if (exact > static_cast<long double>(DBL_MAX))
    ok = std::isinf(got) ||
         (got == DBL_MAX && exact <= static_cast<long double>(DBL_MAX) * (1 + dt::kVexpMaxRelError));
  else
    ok = std::fabs(static_cast<long double>(got) - exact) <=
         dt::kVexpMaxRelError * exact + static_cast<long double>(std::numeric_limits<double>::denorm_min());
  if (ok) return ::testing::AssertionSuccess();
  char text[200];
  std::snprintf(text, sizeof text, "exp(%.17g): got %.17g, exact %.20Lg (relative error %.3Lg)", x, got,
                exact, std::fabs((static_cast<long double>(got) - exact) / exact));
  return ::testing::AssertionFailure() << text;
}

TEST(VectorMath, ExpWithinItsBoundOverEveryRange) {
  struct Range {
    double lo, hi;
  };
  // From total underflow through the subnormal results to overflow, and the tiny arguments either
  // side of 0.
  const Range ranges[] = {{-800, -745.2},  {-745.2, -708.4}, {-708.4, -100},  {-100, -1},  {-1, -1e-3},
                          {-1e-3, -1e-12}, {-1e-12, 1e-12},  {1e-12, 1e-3},   {1e-3, 1},   {1, 100},
                          {100, 700},      {700, 709.78},    {709.78, 709.8}, {709.8, 1e3}};
  std::mt19937_64 gen(11);
  for (VectorTarget t : supportedTargets()) {
    SCOPED_TRACE(dt::vectorTargetName(t));
    const auto vexp = dt::vectorKernels(t).vexp;
    double worst = 0;
    for (const Range& r : ranges) {
      std::uniform_real_distribution<double> u(r.lo, r.hi);
      std::vector<double> x(100003), y(x.size());
      for (double& v : x) v = u(gen);
      vexp(x.data(), y.data(), x.size());
      for (size_t i = 0; i < x.size(); ++i) {
        ASSERT_TRUE(expWithinBound(x[i], y[i]));
        const long double exact = std::exp(static_cast<long double>(x[i]));
        if (exact >= DBL_MIN && exact <= DBL_MAX)
          worst = std::max(worst, double(std::fabs((y[i] - exact) / exact)));
      }
    }
    // Where the reduced argument is largest: halfway between multiples of ln 2.
    std::vector<double> x, y;
    for (int k = -1070; k <= 1020; ++k)
      for (double nudge : {-1e-12, 0.0, 1e-12}) x.push_back((k + 0.5) * 0.69314718055994530942 + nudge);
    y.resize(x.size());
    vexp(x.data(), y.data(), x.size());
    for (size_t i = 0; i < x.size(); ++i) ASSERT_TRUE(expWithinBound(x[i], y[i]));
    std::printf("[ %s ] largest relative error of exp over normal results: %.3g\n", dt::vectorTargetName(t),
                worst);
  }
}

TEST(VectorMath, ExpSpecialArgumentsAndEveryTailLength) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const double sub = std::numeric_limits<double>::denorm_min();
  const std::vector<double> special = {0.0,    -0.0, sub,     -sub,   DBL_MIN, -DBL_MIN, 1e-300, -1e-300,
                                       1.0,    -1.0, 709.782, 709.79, 710,     1e300,    inf,    -745.13,
                                       -745.2, -746, -1e300,  -inf,   nan,     -nan};
  for (VectorTarget t : supportedTargets()) {
    SCOPED_TRACE(dt::vectorTargetName(t));
    const auto vexp = dt::vectorKernels(t).vexp;
    // Every count up to a few vectors, so that each tail length is met, and in place.
    for (size_t n = 0; n <= special.size(); ++n) {
      std::vector<double> y(n + 1, 42.0);
      vexp(special.data(), y.data(), n);
      for (size_t i = 0; i < n; ++i) ASSERT_TRUE(expWithinBound(special[i], y[i])) << "n = " << n;
      EXPECT_EQ(y[n], 42.0) << "written past n = " << n;
      std::vector<double> inPlace(special.begin(), special.begin() + long(n));
      vexp(inPlace.data(), inPlace.data(), n);
      for (size_t i = 0; i < n; ++i)
        EXPECT_TRUE(std::memcmp(&inPlace[i], &y[i], sizeof(double)) == 0) << "in place, n = " << n;
    }
    std::vector<double> y(special.size());
    vexp(special.data(), y.data(), special.size());
    EXPECT_EQ(y[0], 1.0);
    EXPECT_EQ(y[1], 1.0);
    EXPECT_TRUE(std::isinf(y[11]) && std::isinf(y[12]) && std::isinf(y[13]) && std::isinf(y[14]));
    EXPECT_EQ(y[15], std::numeric_limits<double>::denorm_min()) << "exp(-745.13) rounds up to the smallest";
    EXPECT_EQ(y[18], 0.0);
    EXPECT_EQ(y[19], 0.0);
    EXPECT_TRUE(std::isnan(y[20]) && std::isnan(y[21]));
  }
}

enum class Kernel { Gaussian, Laplacian, Epanechnikov };

const char* kernelName(Kernel k) {
  return k == Kernel::Gaussian ? "Gaussian" : k == Kernel::Laplacian ? "Laplacian" : "Epanechnikov";
}

decltype(dt::VectorKernels::gaussian) kernelOf(const dt::VectorKernels& ks, Kernel k) {
  return k == Kernel::Gaussian ? ks.gaussian : k == Kernel::Laplacian ? ks.laplacian : ks.epanechnikov;
}

// One block-sum problem in the strided layout of the interface, with its brute-force sums in long
// double and the error bound the header states for each location.
struct Problem {
  size_t D, nPts, nLoc, ptsStride, locStride, scaleStride;
  std::vector<double> pts, w, scale, loc, initial;

  double ptsAt(size_t d, size_t j) const { return pts[d * ptsStride + j]; }
  double scaleAt(size_t d, size_t j) const { return scaleStride ? scale[d * scaleStride + j] : scale[d]; }

  // The exact sum at location i and the bound on the error of the computed one.
  void reference(Kernel kernel, size_t i, long double& sum, long double& bound) const {
    const long double u = dt::kBlockSumMaxRelError, tiny = std::numeric_limits<double>::denorm_min();
    const long double dims = static_cast<long double>(D);
    sum = 0;
    long double exponential = 0, weights = 0;
    for (size_t j = 0; j < nPts; ++j) {
      long double a = 0, k = 1;
      for (size_t d = 0; d < D; ++d) {
        const long double t = static_cast<long double>(loc[d * locStride + i]) - ptsAt(d, j);
        const long double s = scaleAt(d, j);
        if (kernel == Kernel::Gaussian) a += t * t * s;
        if (kernel == Kernel::Laplacian) a += std::fabs(t) * s;
        if (kernel == Kernel::Epanechnikov) k *= std::max(0.0L, 1 - t * t * s);
      }
      if (kernel != Kernel::Epanechnikov) k = std::exp(-a);
      const long double wj = w[j];
      sum += wj * k;
      weights += std::fabs(wj);
      exponential += u * std::fabs(wj * k) * (1 + dims * std::fabs(a)) + tiny * (1 + std::fabs(wj));
    }
    bound = kernel == Kernel::Epanechnikov ? u * std::max(dims, 1.0L) * weights : exponential;
  }
};

Problem makeProblem(size_t D, size_t nPts, size_t nLoc, bool perPoint, bool far, fixtures::Random& random) {
  Problem p{D, nPts, nLoc, nPts + 5, nLoc + 3, perPoint ? nPts + 2 : 0, {}, {}, {}, {}, {}};
  // Strides beyond the counts: the gaps hold NaN, which must never be read.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  p.pts.assign(D * p.ptsStride + 1, nan);
  p.loc.assign(D * p.locStride + 1, nan);
  p.scale.assign(perPoint ? D * p.scaleStride + 1 : D, nan);
  for (size_t d = 0; d < D; ++d) {
    // Far: points close together and locations far from them, every kernel value deep in the
    // subnormal range (exponent about 740).
    for (size_t j = 0; j < nPts; ++j) p.pts[d * p.ptsStride + j] = random.normal(far ? 0.01 : 1.0);
    for (size_t i = 0; i < nLoc; ++i)
      p.loc[d * p.locStride + i] = far ? 40.0 + random.normal(0.01) : random.normal(1.5);
    for (size_t j = 0; j < (perPoint ? nPts : 1); ++j)
      p.scale[perPoint ? d * p.scaleStride + j : d] =
          far ? 740.0 / (1600.0 * double(D)) : 1.0 / random.uniform(0.05, 2.0);
  }
  p.w.resize(nPts);
  for (double& v : p.w) v = random.uniform(-0.5, 1.0);
  p.initial.resize(nLoc + 1);
  for (size_t i = 0; i <= nLoc; ++i) p.initial[i] = 0.25 * double(i);
  return p;
}

// Runs the block sum of one target and checks every location against the reference.
void checkProblem(const Problem& p, Kernel kernel, VectorTarget t) {
  std::vector<double> sums = p.initial;
  kernelOf(dt::vectorKernels(t), kernel)(p.D, p.pts.data(), p.ptsStride, p.w.data(), p.nPts, p.scale.data(),
                                         p.scaleStride, p.loc.data(), p.locStride, p.nLoc, sums.data());
  for (size_t i = 0; i < p.nLoc; ++i) {
    long double sum, bound;
    p.reference(kernel, i, sum, bound);
    const long double expected = p.initial[i] + sum;
    // The sum's own bound, and the one rounding that adds it to what sums held.
    const long double allowed = bound + std::fabs(expected) * DBL_EPSILON / 2;
    ASSERT_LE(std::fabs(sums[i] - expected), allowed)
        << "location " << i << ": got " << sums[i] << ", exact " << double(expected);
  }
  EXPECT_EQ(sums[p.nLoc], p.initial[p.nLoc]) << "written past nLoc";
}

TEST(VectorMath, BlockSumsMatchLongDoubleBruteForce) {
  const size_t sizes[] = {0, 1, 3, 7, 64, 257};
  fixtures::Random random(23);
  for (VectorTarget t : supportedTargets()) {
    for (Kernel kernel : {Kernel::Gaussian, Kernel::Laplacian, Kernel::Epanechnikov}) {
      // 0 and 11 take the path whose dimension is known only at run time.
      for (size_t D : {0u, 1u, 2u, 3u, 5u, 8u, 11u}) {
        for (bool perPoint : {false, true}) {
          for (size_t nPts : sizes) {
            for (size_t nLoc : sizes) {
              SCOPED_TRACE(std::string(dt::vectorTargetName(t)) + " " + kernelName(kernel) + " D " +
                           std::to_string(D) + (perPoint ? " per-point" : " shared") + " nPts " +
                           std::to_string(nPts) + " nLoc " + std::to_string(nLoc));
              checkProblem(makeProblem(D, nPts, nLoc, perPoint, false, random), kernel, t);
            }
          }
        }
      }
    }
  }
}

decltype(dt::VectorKernels::gaussianRuns) runsOf(const dt::VectorKernels& ks, Kernel k) {
  return k == Kernel::Gaussian    ? ks.gaussianRuns
         : k == Kernel::Laplacian ? ks.laplacianRuns
                                  : ks.epanechnikovRuns;
}

TEST(VectorMath, BlockSumRunsAreEachRunsBlockSum) {
  // Each run's sums the same bits as blockSum over that run alone, onto what the outputs held, for
  // blocks that fill whole vectors, leave lanes spare, take two location vectors at a time or are too
  // large to copy (11 x 200 doubles), and for a run without points.
  struct Shape {
    size_t nPts, nFirst, nLoc;
  };
  const Shape shapes[] = {{1, 1, 1},  {2, 1, 3},   {12, 6, 12}, {12, 7, 8},   {9, 0, 17},
                          {9, 9, 16}, {25, 4, 33}, {7, 3, 200}, {100, 50, 1}, {40, 13, 100}};
  fixtures::Random random(59);
  for (VectorTarget t : supportedTargets())
    for (Kernel kernel : {Kernel::Gaussian, Kernel::Laplacian, Kernel::Epanechnikov})
      for (size_t D : {0u, 1u, 3u, 5u, 11u})
        for (bool perPoint : {false, true})
          for (const Shape& shape : shapes) {
            SCOPED_TRACE(std::string(dt::vectorTargetName(t)) + " " + kernelName(kernel) + " D " +
                         std::to_string(D) + (perPoint ? " per-point" : " shared") + " nPts " +
                         std::to_string(shape.nPts) + " nFirst " + std::to_string(shape.nFirst) + " nLoc " +
                         std::to_string(shape.nLoc));
            const Problem p = makeProblem(D, shape.nPts, shape.nLoc, perPoint, false, random);
            const dt::VectorKernels& ks = dt::vectorKernels(t);
            std::vector<double> first = p.initial, second = p.initial, oneFirst = p.initial,
                                oneSecond = p.initial;
            second[shape.nLoc] = oneSecond[shape.nLoc] = -1.0;
            runsOf(ks, kernel)(p.D, p.pts.data(), p.ptsStride, p.w.data(), p.nPts, shape.nFirst,
                               p.scale.data(), p.scaleStride, p.loc.data(), p.locStride, p.nLoc, first.data(),
                               second.data());
            const size_t rest = p.nPts - shape.nFirst;
            kernelOf(ks, kernel)(p.D, p.pts.data(), p.ptsStride, p.w.data(), shape.nFirst, p.scale.data(),
                                 p.scaleStride, p.loc.data(), p.locStride, p.nLoc, oneFirst.data());
            kernelOf(ks, kernel)(p.D, p.pts.data() + shape.nFirst, p.ptsStride, p.w.data() + shape.nFirst,
                                 rest, p.scale.data() + (perPoint ? shape.nFirst : 0), p.scaleStride,
                                 p.loc.data(), p.locStride, p.nLoc, oneSecond.data());
            ASSERT_TRUE(std::memcmp(first.data(), oneFirst.data(), first.size() * sizeof(double)) == 0)
                << "the first run's sums";
            ASSERT_TRUE(std::memcmp(second.data(), oneSecond.data(), second.size() * sizeof(double)) == 0)
                << "the second run's sums";
          }
}

TEST(VectorMath, BlockSumsAcrossTilesOfPointsAndLocations) {
  // More points than one tile and more locations than one block of running sums hold.
  fixtures::Random random(37);
  for (VectorTarget t : supportedTargets())
    for (Kernel kernel : {Kernel::Gaussian, Kernel::Laplacian, Kernel::Epanechnikov})
      for (bool perPoint : {false, true}) {
        SCOPED_TRACE(std::string(dt::vectorTargetName(t)) + " " + kernelName(kernel) +
                     (perPoint ? " per-point" : " shared"));
        checkProblem(makeProblem(3, 4500, 301, perPoint, false, random), kernel, t);
      }
}

// The Gaussian gradient sums of one target against the long double brute force, and its kernel sums
// against blockSumGaussian's bits.
// The gradient sums (or, with `variance`, the variance derivative's sums) against long double sums
// of their terms, within their stated bounds; the kernel sums the same bits as blockSumGaussian's.
void checkGradient(const Problem& p, VectorTarget target, bool variance = false) {
  const dt::VectorKernels& ks = dt::vectorKernels(target);
  const size_t gradStride = p.nLoc + 2;
  std::vector<double> sums = p.initial, plain = p.initial, grad(p.D * gradStride + 1);
  for (size_t l = 0; l < grad.size(); ++l) grad[l] = 0.5 - 0.125 * double(l % 7);
  const std::vector<double> gradBefore = grad;
  (variance ? ks.gaussianVarianceGradient : ks.gaussianGradient)(
      p.D, p.pts.data(), p.ptsStride, p.w.data(), p.nPts, p.scale.data(), p.scaleStride, p.loc.data(),
      p.locStride, p.nLoc, sums.data(), grad.data(), gradStride);
  ks.gaussian(p.D, p.pts.data(), p.ptsStride, p.w.data(), p.nPts, p.scale.data(), p.scaleStride, p.loc.data(),
              p.locStride, p.nLoc, plain.data());
  ASSERT_TRUE(std::memcmp(sums.data(), plain.data(), sums.size() * sizeof(double)) == 0)
      << "the kernel sums differ from blockSumGaussian's";
  const long double u = dt::kBlockSumMaxRelError, tiny = std::numeric_limits<double>::denorm_min();
  std::vector<long double> g(p.D), bound(p.D), t(p.D);
  for (size_t i = 0; i < p.nLoc; ++i) {
    std::fill(g.begin(), g.end(), 0.0L);
    std::fill(bound.begin(), bound.end(), 0.0L);
    for (size_t j = 0; j < p.nPts; ++j) {
      long double a = 0;
      for (size_t d = 0; d < p.D; ++d) {
        t[d] = static_cast<long double>(p.loc[d * p.locStride + i]) - p.ptsAt(d, j);
        a += t[d] * t[d] * p.scaleAt(d, j);
      }
      const long double wK = p.w[j] * std::exp(-a);
      for (size_t d = 0; d < p.D; ++d) {
        const long double s = p.scaleAt(d, j);
        if (variance) {
          // s (1 - 2 s t^2), its rounding relative to s (1 + 2 s t^2).
          const long double s2 = 2 * s * t[d] * t[d];
          g[d] += wK * s * (1 - s2);
          bound[d] += u * std::fabs(wK * s * (1 + s2)) * (4 + static_cast<long double>(p.D) * a) +
                      tiny * (1 + std::fabs(p.w[j] * s));
        } else {
          const long double term = wK * s * t[d];
          g[d] += term;
          bound[d] += u * std::fabs(term) * (3 + static_cast<long double>(p.D) * a) +
                      tiny * (1 + std::fabs(p.w[j] * s * t[d]));
        }
      }
    }
    for (size_t d = 0; d < p.D; ++d) {
      const long double expected = gradBefore[d * gradStride + i] + g[d];
      ASSERT_LE(std::fabs(grad[d * gradStride + i] - expected),
                bound[d] + std::fabs(expected) * DBL_EPSILON / 2)
          << "dimension " << d << ", location " << i;
    }
  }
  for (size_t d = 0; d < p.D; ++d)
    for (size_t l = p.nLoc; l < gradStride; ++l)
      ASSERT_EQ(grad[d * gradStride + l], gradBefore[d * gradStride + l]) << "written past nLoc";
}

TEST(VectorMath, GaussianGradientSumsMatchLongDoubleBruteForce) {
  fixtures::Random random(41);
  const size_t sizes[] = {0, 1, 7, 64, 257};
  for (VectorTarget t : supportedTargets()) {
    // 11 and 19 dimensions take two and three passes over the points.
    for (size_t D : {0u, 1u, 2u, 3u, 5u, 8u, 11u, 19u}) {
      for (bool perPoint : {false, true}) {
        for (size_t nPts : sizes) {
          for (size_t nLoc : sizes) {
            SCOPED_TRACE(std::string(dt::vectorTargetName(t)) + " D " + std::to_string(D) +
                         (perPoint ? " per-point" : " shared") + " nPts " + std::to_string(nPts) + " nLoc " +
                         std::to_string(nLoc));
            const Problem problem = makeProblem(D, nPts, nLoc, perPoint, false, random);
            checkGradient(problem, t);
            checkGradient(problem, t, true);
          }
        }
      }
    }
    for (size_t D : {3u, 11u}) {
      SCOPED_TRACE(std::string(dt::vectorTargetName(t)) + " across tiles, D " + std::to_string(D));
      const Problem problem = makeProblem(D, 2500, 150, true, false, random);
      checkGradient(problem, t);
      checkGradient(problem, t, true);
    }
  }
}

TEST(VectorMath, BlockSumsOfSubnormalTermsUnderflowGradually) {
  // Every term near 1e-321: flushing them to zero would be off by far more than the bound allows.
  fixtures::Random random(29);
  for (VectorTarget t : supportedTargets())
    for (Kernel kernel : {Kernel::Gaussian, Kernel::Laplacian})
      for (size_t D : {1u, 3u, 11u}) {
        SCOPED_TRACE(std::string(dt::vectorTargetName(t)) + " " + kernelName(kernel) + " D " +
                     std::to_string(D));
        Problem p = makeProblem(D, 300, 37, false, true, random);
        if (kernel == Kernel::Laplacian)
          for (double& s : p.scale) s = 740.0 / (40.0 * double(D));
        for (double& v : p.initial) v = 0;
        for (double& v : p.w) v = 1;
        checkProblem(p, kernel, t);
        std::vector<double> sums(p.nLoc, 0.0);
        kernelOf(dt::vectorKernels(t), kernel)(p.D, p.pts.data(), p.ptsStride, p.w.data(), p.nPts,
                                               p.scale.data(), 0, p.loc.data(), p.locStride, p.nLoc,
                                               sums.data());
        EXPECT_GT(sums[0], 0.0);
      }
}

TEST(VectorMath, BlockSumErrorDoesNotGrowWithThePointCount) {
  // A million equal terms 0.1 (K = 1): summed one after another they would drift by about 1e-11.
  const size_t n = 1000000;
  const std::vector<double> pts(n, 0.5), w(n, 0.1), scale = {1.0}, loc = {0.5};
  const long double exact = static_cast<long double>(0.1) * n;
  for (VectorTarget t : supportedTargets()) {
    SCOPED_TRACE(dt::vectorTargetName(t));
    for (Kernel kernel : {Kernel::Gaussian, Kernel::Laplacian, Kernel::Epanechnikov}) {
      double sum = 0;
      kernelOf(dt::vectorKernels(t), kernel)(1, pts.data(), n, w.data(), n, scale.data(), 0, loc.data(), 1, 1,
                                             &sum);
      EXPECT_LE(std::fabs(sum - exact), dt::kBlockSumMaxRelError * exact) << kernelName(kernel);
    }
  }
}

TEST(VectorMath, TargetsAgree) {
  // Each location's sum is the same whether it is computed alone or among others; the targets with
  // FMA agree bit for bit, and the dispatched functions run the widest supported target.
  fixtures::Random random(31);
  const std::vector<VectorTarget> targets = supportedTargets();
  for (Kernel kernel : {Kernel::Gaussian, Kernel::Laplacian, Kernel::Epanechnikov}) {
    for (size_t D : {1u, 3u, 5u, 11u}) {
      SCOPED_TRACE(std::string(kernelName(kernel)) + " D " + std::to_string(D));
      const Problem p = makeProblem(D, 300, 77, true, false, random);
      std::vector<std::vector<double>> results;
      for (VectorTarget t : targets) {
        const auto f = kernelOf(dt::vectorKernels(t), kernel);
        std::vector<double> all(p.nLoc, 0.0), alone(p.nLoc, 0.0);
        f(D, p.pts.data(), p.ptsStride, p.w.data(), p.nPts, p.scale.data(), p.scaleStride, p.loc.data(),
          p.locStride, p.nLoc, all.data());
        for (size_t i = 0; i < p.nLoc; ++i)
          f(D, p.pts.data(), p.ptsStride, p.w.data(), p.nPts, p.scale.data(), p.scaleStride, p.loc.data() + i,
            p.locStride, 1, &alone[i]);
        EXPECT_TRUE(std::memcmp(all.data(), alone.data(), all.size() * sizeof(double)) == 0)
            << dt::vectorTargetName(t);
        results.push_back(all);
      }
      for (size_t k = 1; k < targets.size(); ++k) {
        if (targets[k] == VectorTarget::Generic || targets[k - 1] == VectorTarget::Generic) continue;
        EXPECT_TRUE(std::memcmp(results[k].data(), results[k - 1].data(), p.nLoc * sizeof(double)) == 0)
            << dt::vectorTargetName(targets[k]) << " and " << dt::vectorTargetName(targets[k - 1]);
      }
      if (kernel == Kernel::Gaussian && targets.size() == 3) {
        std::vector<double> s2(p.nLoc, 0.0), s3(p.nLoc, 0.0), g2(D * p.nLoc, 0.0), g3(D * p.nLoc, 0.0);
        dt::vectorKernels(VectorTarget::Avx2)
            .gaussianGradient(D, p.pts.data(), p.ptsStride, p.w.data(), p.nPts, p.scale.data(), p.scaleStride,
                              p.loc.data(), p.locStride, p.nLoc, s2.data(), g2.data(), p.nLoc);
        dt::vectorKernels(VectorTarget::Avx512)
            .gaussianGradient(D, p.pts.data(), p.ptsStride, p.w.data(), p.nPts, p.scale.data(), p.scaleStride,
                              p.loc.data(), p.locStride, p.nLoc, s3.data(), g3.data(), p.nLoc);
        EXPECT_TRUE(std::memcmp(g2.data(), g3.data(), g2.size() * sizeof(double)) == 0) << "gradient sums";
      }
      std::vector<double> dispatched(p.nLoc, 0.0);
      const auto entry = kernel == Kernel::Gaussian    ? dt::blockSumGaussian
                         : kernel == Kernel::Laplacian ? dt::blockSumLaplacian
                                                       : dt::blockSumEpanechnikov;
      entry(D, p.pts.data(), p.ptsStride, p.w.data(), p.nPts, p.scale.data(), p.scaleStride, p.loc.data(),
            p.locStride, p.nLoc, dispatched.data());
      EXPECT_TRUE(std::memcmp(dispatched.data(), results.back().data(), p.nLoc * sizeof(double)) == 0);
    }
  }
  EXPECT_EQ(dt::activeVectorTarget(), dt::vectorTargetCappedAt(std::getenv("DENSITYTREES_VECTOR")));
  std::printf("[ dispatch ] active target: %s\n", dt::vectorTargetName(dt::activeVectorTarget()));
}

// DENSITYTREES_VECTOR caps the dispatch at the target it names, never above what the processor runs;
// anything else leaves the widest. (CTest runs the next test again with the variable set.)
TEST(VectorMath, DispatchCapNamesTheWidestTargetAllowed) {
  const std::vector<VectorTarget> targets = supportedTargets();
  const VectorTarget widest = targets.back();
  auto atMost = [&](VectorTarget cap) {
    VectorTarget best = VectorTarget::Generic;
    for (VectorTarget t : targets)
      if (t <= cap) best = t;
    return best;
  };
  const struct {
    const char* cap;
    VectorTarget expected;
  } cases[] = {{nullptr, widest},
               {"", widest},
               {"AVX2", widest},  // names are lower case
               {"avx2 ", widest},
               {"sse", widest},
               {"generic", VectorTarget::Generic},
               {"avx2", atMost(VectorTarget::Avx2)},
               {"avx512", atMost(VectorTarget::Avx512)}};
  for (const auto& c : cases)
    EXPECT_EQ(dt::vectorTargetCappedAt(c.cap), c.expected) << (c.cap ? c.cap : "(unset)");
}

TEST(VectorMath, DispatchFollowsTheCap) {
  const VectorTarget active = dt::activeVectorTarget();
  EXPECT_EQ(active, dt::vectorTargetCappedAt(std::getenv("DENSITYTREES_VECTOR")));
  // The dispatched sums are the active target's bits.
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> u(-2, 2);
  const size_t D = 3, n = 64;
  std::vector<double> pts(D * n), loc(D * n), w(n, 0.25), scale = {0.7, 1.3, 0.4};
  for (double& v : pts) v = u(gen);
  for (double& v : loc) v = u(gen);
  std::vector<double> viaDispatch(n, 0.0), viaTarget(n, 0.0);
  dt::blockSumGaussian(D, pts.data(), n, w.data(), n, scale.data(), 0, loc.data(), n, n, viaDispatch.data());
  dt::vectorKernels(active).gaussian(D, pts.data(), n, w.data(), n, scale.data(), 0, loc.data(), n, n,
                                     viaTarget.data());
  EXPECT_TRUE(std::memcmp(viaDispatch.data(), viaTarget.data(), n * sizeof(double)) == 0)
      << dt::vectorTargetName(active);
}

TEST(VectorMath, NotANumberReachesOnlyTheSumsItEnters) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Point 1 has a NaN coordinate: every sum is NaN. Location 2 has one: only its sum is.
  const std::vector<double> pts = {0.0, nan, 1.0}, w = {1, 1, 1}, scale = {0.5}, loc = {0.0, 1.0, nan, 2.0};
  const std::vector<double> cleanPts = {0.0, 2.0, 1.0};
  for (VectorTarget t : supportedTargets())
    for (Kernel kernel : {Kernel::Gaussian, Kernel::Laplacian, Kernel::Epanechnikov}) {
      SCOPED_TRACE(std::string(dt::vectorTargetName(t)) + " " + kernelName(kernel));
      const auto f = kernelOf(dt::vectorKernels(t), kernel);
      std::vector<double> sums(4, 0.0);
      f(1, pts.data(), 3, w.data(), 3, scale.data(), 0, loc.data(), 4, 4, sums.data());
      for (double s : sums) EXPECT_TRUE(std::isnan(s));
      std::fill(sums.begin(), sums.end(), 0.0);
      f(1, cleanPts.data(), 3, w.data(), 3, scale.data(), 0, loc.data(), 4, 4, sums.data());
      EXPECT_TRUE(std::isnan(sums[2]));
      EXPECT_FALSE(std::isnan(sums[0]) || std::isnan(sums[1]) || std::isnan(sums[3]));
    }
}

}  // namespace

// The single-precision Gaussian sums of every target against a long double sum over the floats as
// given, within the bound the header states: per term expm1((D + 2.01) u_f a + exp error + 1.01 u_f),
// the runs' float sums 15.01 u_f, the double sums of the runs, 2^-126 per term that may leave the
// normal floats, and exp(-86) per term beyond a = 86.
namespace floatsums {

struct Problem {
  size_t D, nPts, nLoc, ptsStride, locStride;
  std::vector<float> pts, loc, w;
};

void check(const Problem& p, VectorTarget target) {
  std::vector<double> sums(p.nLoc + 1);
  for (size_t i = 0; i <= p.nLoc; ++i) sums[i] = 0.5 * double(i);
  const std::vector<double> before = sums;
  dt::vectorKernels(target).gaussianFloat(p.D, p.pts.data(), p.ptsStride, p.w.data(), p.nPts, p.loc.data(),
                                          p.locStride, p.nLoc, sums.data());
  const long double uf = dt::kFloatUnitRoundoff;
  for (size_t i = 0; i < p.nLoc; ++i) {
    long double exact = 0, bound = 0;
    for (size_t j = 0; j < p.nPts; ++j) {
      long double a = 0;
      for (size_t d = 0; d < p.D; ++d) {
        const long double t =
            static_cast<long double>(p.loc[d * p.locStride + i]) - p.pts[d * p.ptsStride + j];
        a += t * t;
      }
      const long double term = p.w[j] * std::exp(-a);
      const long double e = std::expm1((p.D + 2.01L) * uf * a + dt::kFloatExpMaxRelError + 1.01L * uf);
      exact += term;
      bound += std::fabs(term) * (e + 15.01L * uf * (1 + e) + (p.nPts / 16.0L + 2) * 0x1p-52L) + 0x1p-126L;
      // Beyond a = 86 the kernel is held at exp(-86).
      if (a > 86) bound += std::fabs(p.w[j]) * std::exp(-86.0L) * (1 + 40 * uf);
    }
    const long double expected = before[i] + exact;
    ASSERT_LE(std::fabs(sums[i] - expected), bound + std::fabs(expected) * 0x1p-53L)
        << "location " << i << ": got " << sums[i] << ", exact " << double(expected);
  }
  EXPECT_EQ(sums[p.nLoc], before[p.nLoc]) << "written past nLoc";
}

// The single-precision gradient sums (D at most 6) against long double sums of their terms (the
// floats taken as exact), within the bound blockSumGaussianGradientFloat states; with `variance` the
// sums of the variance derivative's factor within the bound blockSumGaussianVarianceGradientFloat
// states, beside the same kernel sums as the position kernel's.
void checkGradient(const Problem& p, VectorTarget target, bool variance = false) {
  const size_t gradStride = p.nLoc + 2;
  std::vector<double> sums(p.nLoc + 1, 0.0), grad(p.D * gradStride + 1);
  for (size_t l = 0; l < grad.size(); ++l) grad[l] = 0.25 * double(l % 5);
  const std::vector<double> before = grad;
  const dt::VectorKernels& kernels = dt::vectorKernels(target);
  (variance ? kernels.gaussianVarianceGradientFloat : kernels.gaussianGradientFloat)(
      p.D, p.pts.data(), p.ptsStride, p.w.data(), p.nPts, p.loc.data(), p.locStride, p.nLoc, sums.data(),
      grad.data(), gradStride);
  if (variance) {
    std::vector<double> positionSums(p.nLoc + 1, 0.0), positionGrad(grad.size(), 0.0);
    kernels.gaussianGradientFloat(p.D, p.pts.data(), p.ptsStride, p.w.data(), p.nPts, p.loc.data(),
                                  p.locStride, p.nLoc, positionSums.data(), positionGrad.data(), gradStride);
    EXPECT_EQ(sums, positionSums);
  }
  const long double uf = dt::kFloatUnitRoundoff;
  for (size_t i = 0; i < p.nLoc; ++i)
    for (size_t d = 0; d < p.D; ++d) {
      long double exact = 0, bound = 0;
      for (size_t j = 0; j < p.nPts; ++j) {
        long double a = 0;
        for (size_t k = 0; k < p.D; ++k) {
          const long double t =
              static_cast<long double>(p.loc[k * p.locStride + i]) - p.pts[k * p.ptsStride + j];
          a += t * t;
        }
        const long double t =
            static_cast<long double>(p.loc[d * p.locStride + i]) - p.pts[d * p.ptsStride + j];
        // The term's factor: the difference, or the variance factor 1 - 2 t^2.
        const long double f = variance ? 1 - 2 * t * t : t;
        const long double term = p.w[j] * std::exp(-a) * f;
        const long double e = std::expm1((p.D + 2.01L) * uf * a + dt::kFloatExpMaxRelError + 1.01L * uf);
        const long double runs = (p.nPts / 16.0L + 2) * 0x1p-52L;
        exact += term;
        if (variance)
          bound += std::fabs(term) * (e + 17.03L * uf + 2 * runs) * (1 + e) +
                   std::fabs(p.w[j]) * std::exp(-a) * 6.02L * uf * t * t;
        else
          bound += std::fabs(term) * (e + 1.01L * uf + 15.01L * uf * (1 + e) + runs);
        const long double factor = std::fabs(f) * (variance ? 1 + 3.1L * uf : 1);
        bound += 0x1p-126L * factor;
        if (a > 86) bound += std::fabs(p.w[j]) * std::exp(-86.0L) * (1 + 40 * uf) * factor;
      }
      const long double expected = before[d * gradStride + i] + exact;
      ASSERT_LE(std::fabs(grad[d * gradStride + i] - expected), bound + std::fabs(expected) * 0x1p-53L)
          << "dimension " << d << ", location " << i;
    }
  for (size_t d = 0; d < p.D; ++d)
    for (size_t l = p.nLoc; l < gradStride; ++l)
      ASSERT_EQ(grad[d * gradStride + l], before[d * gradStride + l]) << "written past nLoc";
}

}  // namespace floatsums

TEST(VectorMath, FloatGaussianSumsWithinTheirStatedBound) {
  std::mt19937_64 gen(41);
  std::normal_distribution<float> z(0, 1.5f);
  std::uniform_real_distribution<float> weight(-0.5f, 1.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (VectorTarget t : supportedTargets())
    for (size_t D : {0u, 1u, 2u, 3u, 5u, 8u})
      for (size_t nPts : {0u, 1u, 17u, 40u})
        for (size_t nLoc : {0u, 1u, 5u, 16u, 33u, 70u}) {
          SCOPED_TRACE(std::string(dt::vectorTargetName(t)) + " D " + std::to_string(D) + " nPts " +
                       std::to_string(nPts) + " nLoc " + std::to_string(nLoc));
          // Strides beyond the counts, the gaps holding NaN, which must never be read.
          floatsums::Problem p{D, nPts, nLoc, nPts + 3, nLoc + 5, {}, {}, {}};
          p.pts.assign(D * p.ptsStride + 1, nan);
          p.loc.assign(D * p.locStride + 1, nan);
          for (size_t d = 0; d < D; ++d) {
            for (size_t j = 0; j < nPts; ++j) p.pts[d * p.ptsStride + j] = z(gen);
            for (size_t i = 0; i < nLoc; ++i) p.loc[d * p.locStride + i] = z(gen);
          }
          for (size_t j = 0; j < nPts; ++j) p.w.push_back(weight(gen));
          floatsums::check(p, t);
          if (D >= 1 && D <= 6) {
            floatsums::checkGradient(p, t);
            floatsums::checkGradient(p, t, true);
          }
        }
}

TEST(VectorMath, FloatGaussianSumsOverTheWholeRangeOfTheExponent) {
  // One point at 0 of weight 1 and locations at sqrt(a) for a from 0 to 86, where the kernel's exp
  // must hold its bound; and weights that take the products below the normal floats.
  floatsums::Problem p{1, 1, 0, 1, 0, {0.0f}, {}, {1.0f}};
  for (double a = 0; a <= 86.0; a += 0.0137) p.loc.push_back(float(std::sqrt(a)));
  p.nLoc = p.locStride = p.loc.size();
  floatsums::Problem tiny = p;
  tiny.w = {1e-30f};
  for (VectorTarget t : supportedTargets()) {
    SCOPED_TRACE(dt::vectorTargetName(t));
    floatsums::check(p, t);
    floatsums::check(tiny, t);
    floatsums::checkGradient(p, t, true);
    floatsums::checkGradient(tiny, t, true);
  }
}

TEST(VectorMath, FloatGaussianSumsAgreeAcrossGroupingsAndFmaTargets) {
  // A location's sum is the same bits alone or among others, and on AVX2 and AVX-512, so that the
  // series method's results do not depend on the split over threads or on the machine's vector width.
  std::mt19937_64 gen(43);
  std::normal_distribution<float> z(0, 1.5f);
  // Few locations at a time share a vector's lanes among several points (of a partial run at the end
  // too): groups of every size up to two vectors, and point counts that leave partial steps.
  for (size_t D : {1u, 3u, 5u})
    for (size_t nPts : {1u, 37u, 300u}) {
      SCOPED_TRACE("D " + std::to_string(D) + " nPts " + std::to_string(nPts));
      const size_t nLoc = 77;
      std::vector<float> pts(D * nPts), loc(D * nLoc), w(nPts);
      for (float& x : pts) x = z(gen);
      for (float& x : loc) x = z(gen);
      for (float& x : w) x = 0.1f + std::fabs(z(gen));
      for (VectorTarget t : supportedTargets()) {
        const auto f = dt::vectorKernels(t).gaussianFloat;
        std::vector<double> all(nLoc, 0.0);
        f(D, pts.data(), nPts, w.data(), nPts, loc.data(), nLoc, nLoc, all.data());
        for (size_t group = 1; group <= 33; ++group) {
          std::vector<double> grouped(nLoc, 0.0);
          for (size_t i = 0; i < nLoc; i += group)
            f(D, pts.data(), nPts, w.data(), nPts, loc.data() + i, nLoc, std::min(group, nLoc - i),
              &grouped[i]);
          ASSERT_TRUE(std::memcmp(all.data(), grouped.data(), nLoc * sizeof(double)) == 0)
              << dt::vectorTargetName(t) << " groups of " << group;
        }
      }
    }
  for (size_t D : {1u, 3u, 5u}) {
    const size_t nPts = 300, nLoc = 77;
    std::vector<float> pts(D * nPts), loc(D * nLoc), w(nPts);
    for (float& x : pts) x = z(gen);
    for (float& x : loc) x = z(gen);
    for (float& x : w) x = 0.1f + std::fabs(z(gen));
    std::vector<std::vector<double>> results;
    std::vector<VectorTarget> fma;
    for (VectorTarget t : supportedTargets()) {
      const auto f = dt::vectorKernels(t).gaussianFloat;
      std::vector<double> all(nLoc, 0.0), alone(nLoc, 0.0);
      f(D, pts.data(), nPts, w.data(), nPts, loc.data(), nLoc, nLoc, all.data());
      for (size_t i = 0; i < nLoc; ++i)
        f(D, pts.data(), nPts, w.data(), nPts, loc.data() + i, nLoc, 1, &alone[i]);
      EXPECT_TRUE(std::memcmp(all.data(), alone.data(), nLoc * sizeof(double)) == 0)
          << dt::vectorTargetName(t) << " D " << D;
      // The variance factor's sums likewise, appended to the kernel sums.
      const auto v = dt::vectorKernels(t).gaussianVarianceGradientFloat;
      std::vector<double> sums(nLoc, 0.0), grad(D * nLoc, 0.0), gradAlone(D * nLoc, 0.0);
      v(D, pts.data(), nPts, w.data(), nPts, loc.data(), nLoc, nLoc, sums.data(), grad.data(), nLoc);
      for (size_t i = 0; i < nLoc; ++i)
        v(D, pts.data(), nPts, w.data(), nPts, loc.data() + i, nLoc, 1, &sums[i], &gradAlone[i], nLoc);
      EXPECT_EQ(grad, gradAlone) << dt::vectorTargetName(t) << " D " << D;
      all.insert(all.end(), grad.begin(), grad.end());
      if (t != VectorTarget::Generic) {
        results.push_back(all);
        fma.push_back(t);
      }
    }
    for (size_t k = 1; k < results.size(); ++k)
      EXPECT_TRUE(std::memcmp(results[k].data(), results[0].data(), results[0].size() * sizeof(double)) == 0)
          << dt::vectorTargetName(fma[k]) << " D " << D;
  }
}

// The gradient's pair terms (gradientPairTerms) of every target against long double sums written here
// from the formulas of the header, for the three kernels and the three kinds, shared and per-point
// scales, either side the larger one (lanes on the points or on the locations), tiles of lanes, and the
// own pairs left out.
namespace pairterms {

using dt::GradientPairKernel;
using dt::GradientPairTerm;

// One block of point pairs in the strided layout of the interface (the gaps hold NaN, which must never
// be read), and its terms in long double.
struct Block {
  size_t D, nPts, nLoc, ptsStride, locStride, scaleStride;
  std::vector<double> pts, w, scale, loc, r;

  // The term of dimension k of pair (i, j); in scale, what its rounding is relative to: its own
  // magnitude, or for the Epanechnikov kernel, whose factors 1 - t^2 s are differences of numbers near
  // 1 at the edge of the support, its magnitude with every factor taken as 1.
  long double term(GradientPairKernel kernel, GradientPairTerm kind, size_t i, size_t j, size_t k,
                   long double& scaleOfTerm) const {
    std::vector<long double> t(D), s(D), f(D);
    long double a = 0;
    for (size_t d = 0; d < D; ++d) {
      t[d] = static_cast<long double>(loc[d * locStride + i]) - pts[d * ptsStride + j];
      s[d] = scaleStride ? scale[d * scaleStride + j] : scale[d];
      a += kernel == GradientPairKernel::Gaussian ? t[d] * t[d] * s[d] : std::fabs(t[d]) * s[d];
      f[d] = std::max(0.0L, 1 - t[d] * t[d] * s[d]);
    }
    const long double e = std::exp(-a);
    auto others = [&](size_t m) {
      long double p = 1;
      for (size_t d = 0; d < D; ++d)
        if (d != m) p *= f[d];
      return p;
    };
    const long double sign = t[k] > 0 ? 1 : (t[k] < 0 ? -1 : 0);
    scaleOfTerm = 0;
    switch (kernel) {
      case GradientPairKernel::Gaussian:
        if (kind == GradientPairTerm::Position) return -2 * s[k] * t[k] * e;
        if (kind == GradientPairTerm::Bandwidth) return s[k] * (1 - 2 * s[k] * t[k] * t[k]) * e;
        return -e;
      case GradientPairKernel::Laplacian:
        if (kind == GradientPairTerm::Position) return -sign * s[k] * e;
        if (kind == GradientPairTerm::Bandwidth) return s[k] * (1 - sign * sign * s[k]) * e / 2;
        return -e;
      default:
        scaleOfTerm = kind == GradientPairTerm::Position    ? 2 * s[k] * std::fabs(t[k])
                      : kind == GradientPairTerm::Bandwidth ? s[k]
                                                            : 2;
        if (kind == GradientPairTerm::Position) return f[k] > 0 ? -2 * s[k] * t[k] * others(k) : 0;
        if (kind == GradientPairTerm::Bandwidth) return s[k] * others(k) * f[k];
        return f[0] > 0 ? -2 * others(0) : 0;
    }
  }
};

Block makeBlock(size_t D, size_t nPts, size_t nLoc, bool perPoint, fixtures::Random& random) {
  Block b{D, nPts, nLoc, nPts + 3, nLoc + 5, perPoint ? nPts + 1 : 0, {}, {}, {}, {}, {}};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  b.pts.assign(D * b.ptsStride + 1, nan);
  b.loc.assign(D * b.locStride + 1, nan);
  b.scale.assign(perPoint ? D * b.scaleStride + 1 : D, nan);
  for (size_t d = 0; d < D; ++d) {
    for (size_t j = 0; j < nPts; ++j) b.pts[d * b.ptsStride + j] = random.normal(1.0);
    for (size_t i = 0; i < nLoc; ++i) b.loc[d * b.locStride + i] = random.normal(1.2);
    // Scales that put a good share of the Epanechnikov pairs inside and outside the support.
    for (size_t j = 0; j < (perPoint ? nPts : 1); ++j)
      b.scale[perPoint ? d * b.scaleStride + j : d] = 1.0 / random.uniform(0.5, 6.0);
  }
  b.w = random.uniforms(nPts, -0.5, 1.0);
  b.r = random.uniforms(nLoc, 0.0, 2.0);
  return b;
}

struct Sums {
  std::vector<double> loc, pts;
};

Sums run(const dt::VectorKernels& ks, const Block& b, GradientPairKernel kernel, GradientPairTerm kind,
         std::ptrdiff_t own, bool skipOwn, bool locationSide = true, bool pointSide = true) {
  const size_t rows = kind == GradientPairTerm::Weight ? 1 : b.D;
  // Starting values the sums are added to; strides beyond the counts.
  Sums s{std::vector<double>(rows * (b.nLoc + 2), 0.5), std::vector<double>(rows * (b.nPts + 1), -0.25)};
  const dt::GradientPairs p{kernel,        kind,
                            b.D,           b.pts.data(),
                            b.ptsStride,   b.w.data(),
                            b.nPts,        b.scale.data(),
                            b.scaleStride, b.loc.data(),
                            b.locStride,   b.r.data(),
                            b.nLoc,        own,
                            skipOwn,       locationSide ? s.loc.data() : nullptr,
                            b.nLoc + 2,    pointSide ? s.pts.data() : nullptr,
                            b.nPts + 1};
  ks.gradientPairTerms(p);
  return s;
}

const char* kernelName(GradientPairKernel k) {
  return k == GradientPairKernel::Gaussian    ? "Gaussian"
         : k == GradientPairKernel::Laplacian ? "Laplacian"
                                              : "Epanechnikov";
}

TEST(GradientPairTerms, MatchLongDoubleSumsOfTheirTerms) {
  struct Shape {
    size_t D, nPts, nLoc;
    bool perPoint;
    std::ptrdiff_t own;  // the own pair of location i is point i + own
    bool skipOwn;
  };
  // Points the larger side and the locations, partial groups of lanes, more lanes than one tile, every
  // specialised dimension and one beyond them, own pairs inside and partly outside the block.
  const Shape shapes[] = {
      {1, 7, 3, false, 0, false},  {2, 3, 11, true, 0, true},   {3, 9, 9, false, 0, true},
      {4, 100, 1, true, 0, false}, {5, 1, 70, false, -2, true}, {3, 13, 6, true, 4, true},
      {7, 20, 17, true, -3, true}, {3, 130, 2, false, 1, true}, {2, 5, 5, false, 0, false}};
  fixtures::Random random(29);
  for (const Shape& sh : shapes) {
    const Block b = makeBlock(sh.D, sh.nPts, sh.nLoc, sh.perPoint, random);
    for (GradientPairKernel kernel :
         {GradientPairKernel::Gaussian, GradientPairKernel::Laplacian, GradientPairKernel::Epanechnikov})
      for (GradientPairTerm kind :
           {GradientPairTerm::Position, GradientPairTerm::Bandwidth, GradientPairTerm::Weight})
        for (VectorTarget t : supportedTargets()) {
          SCOPED_TRACE(testing::Message()
                       << dt::vectorTargetName(t) << " " << kernelName(kernel) << " kind " << int(kind)
                       << " D " << sh.D << " " << sh.nPts << " x " << sh.nLoc);
          const Sums got = run(dt::vectorKernels(t), b, kernel, kind, sh.own, sh.skipOwn);
          const size_t rows = kind == GradientPairTerm::Weight ? 1 : sh.D;
          for (size_t k = 0; k < rows; ++k) {
            std::vector<long double> locSum(sh.nLoc, 0), locAbs(sh.nLoc, 0), ptsSum(sh.nPts, 0),
                ptsAbs(sh.nPts, 0);
            for (size_t i = 0; i < sh.nLoc; ++i)
              for (size_t j = 0; j < sh.nPts; ++j) {
                if (sh.skipOwn && std::ptrdiff_t(j) == std::ptrdiff_t(i) + sh.own) continue;
                long double scaleOfTerm;
                const long double g = b.term(kernel, kind, i, j, k, scaleOfTerm);
                const long double magnitude = std::max(std::fabs(g), scaleOfTerm);
                locSum[i] += b.w[j] * g;
                locAbs[i] += std::fabs(b.w[j]) * magnitude;
                ptsSum[j] += b.r[i] * g;
                ptsAbs[j] += std::fabs(b.r[i]) * magnitude;
              }
            // A plain sum of n terms, each within a few roundings (and the exp's error) of its own.
            auto allowed = [&](long double absSum, size_t n, long double start) {
              return (double(n) + 8 * double(sh.D) + 16) * DBL_EPSILON / 2 * absSum +
                     std::fabs(start) * DBL_EPSILON;
            };
            for (size_t i = 0; i < sh.nLoc; ++i) {
              const long double expected = 0.5L + locSum[i];
              EXPECT_LE(std::fabs(got.loc[k * (sh.nLoc + 2) + i] - expected),
                        allowed(locAbs[i], sh.nPts, expected))
                  << "location " << i << " entry " << k;
            }
            for (size_t j = 0; j < sh.nPts; ++j) {
              const long double expected = -0.25L + ptsSum[j];
              EXPECT_LE(std::fabs(got.pts[k * (sh.nPts + 1) + j] - expected),
                        allowed(ptsAbs[j], sh.nLoc, expected))
                  << "point " << j << " entry " << k;
            }
          }
          // The strides' gaps and the rows beyond the kind's are left alone.
          for (size_t k = 0; k < rows; ++k) {
            EXPECT_EQ(got.loc[k * (sh.nLoc + 2) + sh.nLoc], 0.5);
            EXPECT_EQ(got.pts[k * (sh.nPts + 1) + sh.nPts], -0.25);
          }
          for (size_t e = rows * (sh.nLoc + 2); e < got.loc.size(); ++e) EXPECT_EQ(got.loc[e], 0.5);
        }
  }
}

// The FMA targets agree bit for bit, and each side's sums are the same bits whether or not the other
// side is asked for (so one pass per side on several threads gives the bits of one pass for both).
TEST(GradientPairTerms, TargetsAgreeAndEachSideStandsAlone) {
  const std::vector<VectorTarget> targets = supportedTargets();
  fixtures::Random random(31);
  for (size_t D : {1u, 3u, 6u})
    for (bool perPoint : {false, true})
      for (const auto& [nPts, nLoc] : {std::pair<size_t, size_t>{6, 9}, {23, 4}, {70, 70}}) {
        const Block b = makeBlock(D, nPts, nLoc, perPoint, random);
        for (GradientPairKernel kernel :
             {GradientPairKernel::Gaussian, GradientPairKernel::Laplacian, GradientPairKernel::Epanechnikov})
          for (GradientPairTerm kind :
               {GradientPairTerm::Position, GradientPairTerm::Bandwidth, GradientPairTerm::Weight}) {
            SCOPED_TRACE(testing::Message() << kernelName(kernel) << " kind " << int(kind) << " D " << D
                                            << " " << nPts << " x " << nLoc);
            std::vector<Sums> fma;
            for (VectorTarget t : targets) {
              const dt::VectorKernels& ks = dt::vectorKernels(t);
              const Sums both = run(ks, b, kernel, kind, 1, true);
              const Sums locOnly = run(ks, b, kernel, kind, 1, true, true, false);
              const Sums ptsOnly = run(ks, b, kernel, kind, 1, true, false, true);
              EXPECT_EQ(0,
                        std::memcmp(both.loc.data(), locOnly.loc.data(), both.loc.size() * sizeof(double)));
              EXPECT_EQ(0,
                        std::memcmp(both.pts.data(), ptsOnly.pts.data(), both.pts.size() * sizeof(double)));
              if (t != VectorTarget::Generic) fma.push_back(both);
            }
            for (size_t n = 1; n < fma.size(); ++n) {
              EXPECT_EQ(
                  0, std::memcmp(fma[0].loc.data(), fma[n].loc.data(), fma[0].loc.size() * sizeof(double)));
              EXPECT_EQ(
                  0, std::memcmp(fma[0].pts.data(), fma[n].pts.data(), fma[0].pts.size() * sizeof(double)));
            }
          }
      }
}

}  // namespace pairterms
