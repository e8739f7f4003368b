// densityBandwidth through the embedded host: its messages and their order,
// the two rules of thumb against their formulas in each kernel's units, the
// likelihood rule's factor on a case whose answer is known, and malformed
// input.
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>

#include "embedded/pluginTestSupport.h"
#include "fixtures.h"

namespace {

using namespace dt_test;
using embedded::doubleMatrix;
using embedded::scalar;
using embedded::text;
using Vec = std::vector<double>;

TEST(DensityBandwidthPlugin, CountMessagesBeforeReadingAnyInput) {
  embedded::Plugin p("densityBandwidth");
  EXPECT_EQ(p.version(), "MATLAB R14 native");
  expectError(p, 1, {nullptr, nullptr}, "Takes 3-4 input arguments");
  // Seven inputs exceed even the longest valid call, which has six: three required, a kernel type,
  // and an option name with its value.
  expectError(p, 1, std::vector<const mxArray*>(7, nullptr), "Takes 3-4 input arguments");
  // The input and output counts are both wrong, and the inputs are reported first.
  expectError(p, 2, {nullptr, nullptr}, "Takes 3-4 input arguments");
  expectError(p, 2, {nullptr, nullptr, nullptr}, "Outputs 1 result");
}

// h_d = s_d n^(-1/(D+4)) (Scott) and s_d (4/((D+2) n))^(1/(D+4)) (Silverman),
// s_d the weighted standard deviation and n the effective sample size, as a
// variance, sqrt(5) h and h / sqrt(2) for the three kernels.
TEST(DensityBandwidthPlugin, RulesOfThumbFollowTheirFormulas) {
  embedded::Plugin p("densityBandwidth");
  fixtures::Random random(41);
  // One dimension and several are both needed: D enters the exponent and Silverman's constant, and
  // mixed-up rows and columns would not show with D = 1.
  for (const size_t D : {1u, 3u}) {
    const size_t N = 120;
    Vec x(D * N), w(N);
    // Points are stored one after another, so element i belongs to dimension i % D. The differing
    // argument gives each dimension its own spread, and a result in the wrong row then fails.
    for (size_t i = 0; i < x.size(); ++i) x[i] = random.normal(1.0 + double(i % D));
    for (double& v : w) v = random.uniform(0, 3);
    w[5] = 0;  // a point of zero weight counts for nothing
    double W = 0, W2 = 0;
    for (double v : w) {
      W += v;
      W2 += v * v;
    }
    // Equal weights give n = N, unequal ones less: weights 1, 1, 2 give 16 / 6, about 2.67.
    // Scaling all weights leaves n unchanged.
    const double n = W * W / W2;
    Vec s(D);
    for (size_t d = 0; d < D; ++d) {
      // The variance divides by the total weight, without a correction for small samples. The mean
      // needs its own complete pass before the deviations can be summed.
      double mean = 0, var = 0;
      for (size_t i = 0; i < N; ++i) mean += w[i] / W * x[i * D + d];
      for (size_t i = 0; i < N; ++i) var += w[i] / W * (x[i * D + d] - mean) * (x[i * D + d] - mean);
      s[d] = std::sqrt(var);
    }
    Array points = doubleMatrix(D, N, x), weights = doubleMatrix(1, N, w);
    for (const char* rule : {"scott", "Silverman"}) {
      // The first letter decides, and only because "Silverman" is written with a capital. In lower
      // case it would be checked against Scott's formula. The mixed case also shows that rule
      // names ignore case.
      const bool scott = rule[0] == 's';
      // For D = 1 and n = 100, Scott's factor is 100^(-1/5), about 0.398, and Silverman's is (4 /
      // 300)^(1/5), about 0.422.
      const double factor = scott ? std::pow(n, -1.0 / double(D + 4))
                                  : std::pow(4.0 / (double(D + 2) * n), 1.0 / double(D + 4));
      for (const unsigned type : {0u, 1u, 2u}) {
        SCOPED_TRACE(testing::Message() << "D " << D << " " << rule << " type " << type);
        Array r = text(rule), t = scalar(type);
        // Type 0 is left out of the call, which checks that the Gaussian is the default.
        auto out = type == 0 ? p.call(1, {points.get(), weights.get(), r.get()})
                             : p.call(1, {points.get(), weights.get(), r.get(), t.get()});
        expectNoLeak();
        ASSERT_EQ(mxGetM(out[0].get()), D);
        ASSERT_EQ(mxGetN(out[0].get()), 1u);
        const Vec got = embedded::doubles(out[0].get());
        for (size_t d = 0; d < D; ++d) {
          const double h = s[d] * factor;
          // The three units describe kernels of equal standard deviation h: an Epanechnikov kernel
          // of half-width a has variance a^2 / 5, a Laplacian of scale b has 2 b^2. For h = 0.4
          // the expected values are 0.16, about 0.894 and about 0.283.
          const double expected = type == 0 ? h * h : (type == 1 ? std::sqrt(5.0) * h : h / std::sqrt(2.0));
          EXPECT_NEAR(got[d], expected, 1e-12 * expected) << "dimension " << d;
        }
      }
    }
  }
}

// Two equal clusters far apart (a distance 1000 times their spread): Scott's
// rule sees the spread of the whole set and is far too wide, so the
// likelihood's choice is much narrower, near the clusters' own width.
TEST(DensityBandwidthPlugin, LikelihoodNarrowsAnOversmoothedRule) {
  embedded::Plugin p("densityBandwidth");
  fixtures::Random random(43);
  const size_t N = 400;
  Vec x(N);
  // Odd and even points alternate between the clusters, 200 in each, so the whole set has a
  // standard deviation close to 10.
  for (size_t i = 0; i < N; ++i) x[i] = (i % 2 ? 10.0 : -10.0) + random.normal(0.05);
  Array points = doubleMatrix(1, N, x), weights = doubleMatrix(1, N, Vec(N, 1.0));
  Array scott = text("scott"), likelihood = text("likelihood");
  // The Gaussian result is a variance; the root brings it back to a width that can be compared
  // with h.
  const double hs =
      std::sqrt(embedded::doubles(p.call(1, {points.get(), weights.get(), scott.get()})[0].get())[0]);
  const double hl =
      std::sqrt(embedded::doubles(p.call(1, {points.get(), weights.get(), likelihood.get()})[0].get())[0]);
  expectNoLeak();
  // 400^(-0.2) is about 0.302, so Scott's width is about 3.02, some 60 times the upper limit set
  // for the likelihood's choice below.
  EXPECT_NEAR(hs, 10.0 * std::pow(400.0, -0.2), 0.01);
  EXPECT_GT(hl, 0.01);
  EXPECT_LT(hl, 0.05);
}

// 'Verbose', true: one line per leave-one-out evaluation, each with the
// bandwidth and the likelihood there (against a brute-force sum), the
// result the best of them; nothing printed without it or for a rule of
// thumb; a bad option named.
TEST(DensityBandwidthPlugin, VerboseLikelihoodPrintsEachEvaluation) {
  embedded::Plugin p("densityBandwidth");
  fixtures::Random random(47);
  const size_t N = 80;
  Vec x(N);
  for (size_t i = 0; i < N; ++i) x[i] = (i % 2 ? 3.0 : 0.0) + random.normal();
  const Array points = doubleMatrix(1, N, x), weights = doubleMatrix(1, N, Vec(N, 1.0 / N));
  const Array likelihood = text("likelihood"), scott = text("scott"), verbose = text("Verbose");
  const Array yes = scalar(1), no = scalar(0), two = scalar(2), quiet = text("Quiet"), gaussian = scalar(0);
  // sum_i w_i log p_-i(x_i) for a Gaussian of variance v, equal weights.
  auto leaveOneOut = [&](double v) {
    double L = 0;
    for (size_t i = 0; i < N; ++i) {
      double sum = 0;
      // A point's own kernel is left out. Its term would grow like 1 / sqrt(v) as v shrinks, and
      // the narrowest bandwidth would always win.
      for (size_t j = 0; j < N; ++j)
        if (j != i) sum += std::exp(-(x[i] - x[j]) * (x[i] - x[j]) / (2 * v));
      // The remaining N - 1 points share the full weight, hence the division by N - 1. The outer 1
      // / N is the weight of point i.
      L += std::log(sum / ((N - 1) * std::sqrt(2 * M_PI * v))) / N;
    }
    return L;
  };

  // Googletest allows one capture of stdout at a time, so each capture has to be read, which also
  // ends it, before the next one starts.
  testing::internal::CaptureStdout();
  const auto out =
      p.call(1, {points.get(), weights.get(), likelihood.get(), gaussian.get(), verbose.get(), yes.get()});
  std::istringstream printed(testing::internal::GetCapturedStdout());
  const double chosen = embedded::doubles(out[0].get())[0];
  std::string line;
  unsigned lines = 0;
  double bestL = -HUGE_VAL, bestV = 0;
  while (std::getline(printed, line)) {
    unsigned k = 0;
    double c = 0, v = 0, L = 0;
    // sscanf returns the number of values converted, so 4 means that the line matched up to the
    // likelihood. The brackets take a single number because D = 1.
    ASSERT_EQ(std::sscanf(line.c_str(),
                          "densityBandwidth: evaluation %u, c = %lf, bandwidth [%lf], log-likelihood %lf", &k,
                          &c, &v, &L),
              4)
        << line;
    // Evaluations are numbered from 1 without gaps.
    EXPECT_EQ(k, ++lines);
    // The printed bandwidth is a variance, as leaveOneOut expects. The tolerance covers the
    // rounding of both printed numbers.
    EXPECT_NEAR(L, leaveOneOut(v), 1e-5) << line;
    if (L > bestL) bestL = L, bestV = v;
  }
  EXPECT_GE(lines, 5u);
  EXPECT_LT(lines, 30u);
  // The result must be the best bandwidth tried, not merely the last. It is compared with a
  // printed value, hence the loose relative tolerance.
  EXPECT_NEAR(chosen, bestV, 1e-5 * bestV);

  // The option may directly follow the rule, with no kernel type between them. The first call
  // switches it off; the second switches it on for a rule that evaluates no likelihood.
  for (const auto& inputs : std::vector<std::vector<const mxArray*>>{
           {points.get(), weights.get(), likelihood.get(), verbose.get(), no.get()},
           {points.get(), weights.get(), scott.get(), verbose.get(), yes.get()}}) {
    testing::internal::CaptureStdout();
    const auto quietOut = p.call(1, inputs);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
  expectError(p, 1, {points.get(), weights.get(), likelihood.get(), verbose.get(), two.get()},
              "Verbose (argument 5) must be true or false (got 2)", BAD_INPUT);
  // With a value after it, an unknown text in argument 4 is reported as an option name. As the
  // last input it is reported as a kernel name, as 'normal' is in the next test.
  expectError(p, 1, {points.get(), weights.get(), likelihood.get(), quiet.get(), yes.get()},
              "option name (argument 4) must be 'Verbose' (got 'Quiet')", BAD_INPUT);
  expectError(p, 1, {points.get(), weights.get(), likelihood.get(), gaussian.get(), verbose.get()},
              "option 'Verbose' (argument 5) has no value", BAD_INPUT);
  expectNoLeak();
}

// A kernel given by name (any letter case) gets the bandwidths its number
// gets, every rule.
TEST(DensityBandwidthPlugin, KernelNamesGiveTheNumbersBandwidths) {
  embedded::Plugin p("densityBandwidth");
  // The six points are distinct. If each had a twin, the likelihood rule would find no maximum and
  // raise an error.
  const Array x = doubleMatrix(2, 6, {0, 1, 2, 0.5, -1, 3, 4, 4.5, 0.25, -2, 1, 1.5});
  const Array w = doubleMatrix(1, 6, {1, 1, 1, 1, 1, 1});
  for (const char* rule : {"scott", "likelihood"}) {
    const Array r = text(rule);
    // The first element spells out std::pair to fix the list's element type; the braced ones are
    // then converted to it.
    for (const auto& [name, type] : {std::pair{"Gaussian", 0.0}, {"epanechnikov", 1.0}, {"LAPLACIAN", 2.0}}) {
      const Array byName = text(name), byNumber = scalar(type);
      const auto a = p.call(1, {x.get(), w.get(), r.get(), byName.get()});
      const auto b = p.call(1, {x.get(), w.get(), r.get(), byNumber.get()});
      // Exact equality is intended: a name must select the very same computation as its number.
      EXPECT_EQ(embedded::doubles(a[0].get()), embedded::doubles(b[0].get())) << rule << " " << name;
    }
  }
  const Array scott = text("scott"), odd = text("normal");
  expectError(
      p, 1, {x.get(), w.get(), scott.get(), odd.get()},
      "kernel type (argument 4) must be 0 (Gaussian), 1 (Epanechnikov), 2 (Laplacian) or 'full' (the full "
      "covariance of a Gaussian kernel), or a kernel's name in any letter case: 'gaussian', "
      "'epanechnikov' or 'laplacian' (got 'normal')",
      BAD_INPUT);
}

TEST(DensityBandwidthPlugin, MalformedInputGetsAClearError) {
  embedded::Plugin p("densityBandwidth");
  Array good = doubleMatrix(2, 3, {0, 0, 1, 2, 3, 1}), ones = doubleMatrix(1, 3, {1, 1, 1});
  // The first array repeats the point (1, 2). In the second the points differ, but the second
  // coordinate is 5 throughout, so that dimension has no spread to derive a bandwidth from.
  Array same = doubleMatrix(2, 3, {1, 2, 1, 2, 1, 2}), flat = doubleMatrix(2, 3, {0, 5, 1, 5, 2, 5});
  Array withNaN = doubleMatrix(2, 3, {0, 0, std::nan(""), 1, 2, 2});
  // With weights 0, 1, 0 only one point counts. The points themselves differ, yet the error must
  // be the one for too few distinct points.
  Array oneHeavy = doubleMatrix(1, 3, {0, 1, 0}), negative = doubleMatrix(1, 3, {1, -1, 1});
  Array zeros = doubleMatrix(1, 3, {0, 0, 0}), infWeight = doubleMatrix(1, 3, {1, HUGE_VAL, 1});
  // Each point has another at distance zero, whose kernel term grows without limit as the
  // bandwidth shrinks.
  Array twins = doubleMatrix(1, 4, {0, 0, 1, 1}), fourOnes = doubleMatrix(1, 4, {1, 1, 1, 1});
  Array scott = text("scott"), likelihood = text("likelihood"), odd = text("nrd0"), number = scalar(1);
  Array type3 = scalar(3), typeNeg = scalar(-1), twoWeights = doubleMatrix(1, 2, {1, 1});
  // Rows and columns in the expected messages count from 1. The inputs are raw pointers into the
  // arrays above, which must stay alive until the loop has finished.
  struct Case {
    std::vector<const mxArray*> inputs;
    std::string expected;
  } cases[] = {
      {{same.get(), ones.get(), scott.get()}, "points (argument 1) must hold at least two distinct points"},
      {{good.get(), oneHeavy.get(), scott.get()},
       "points (argument 1) must hold at least two distinct points"},
      {{flat.get(), ones.get(), scott.get()}, "points (argument 1): coordinate 2 has the same value"},
      {{withNaN.get(), ones.get(), scott.get()}, "points (argument 1) holds NaN at row 1, column 2"},
      {{good.get(), negative.get(), scott.get()}, "weights (argument 2) must be finite and non-negative"},
      {{good.get(), infWeight.get(), scott.get()}, "weights (argument 2) holds Inf at row 1, column 2"},
      {{good.get(), zeros.get(), scott.get()}, "weights (argument 2) must have a positive, finite sum"},
      {{good.get(), twoWeights.get(), scott.get()}, "weights (argument 2) must be a real double"},
      {{good.get(), ones.get(), odd.get()},
       "rule (argument 3) must be \"scott\", \"silverman\" or \"likelihood\" (got \"nrd0\")"},
      {{good.get(), ones.get(), number.get()}, "rule (argument 3) must be a text"},
      {{good.get(), ones.get(), scott.get(), type3.get()}, "kernel type (argument 4) must be 0 (Gaussian)"},
      {{good.get(), ones.get(), scott.get(), typeNeg.get()}, "kernel type (argument 4) must be 0 (Gaussian)"},
      // Every point has a twin: the likelihood grows without bound as the
      // bandwidth shrinks.
      {{twins.get(), fourOnes.get(), likelihood.get()}, "the leave-one-out likelihood has no maximum"},
  };
  for (const Case& c : cases) expectError(p, 1, c.inputs, c.expected, BAD_INPUT);
}

}  // namespace
