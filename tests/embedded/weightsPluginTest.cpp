// reducedSetWeights through the embedded host: messages and their order, the
// method table, malformed Q and b, and solver failures reported as errors.
#include <cmath>

#include "embedded/pluginTestSupport.h"

namespace {

using namespace dt_test;
using embedded::doubleMatrix;
using embedded::scalar;
using Vec = std::vector<double>;

// A small kernel problem: Q = exp(-(x_i - x_j)^2) for a few points, b = Q's
// row means, whose optimum is spread over every point.
struct Problem {
  // Owns both arrays; the tests pass borrowed pointers from it, so the Problem must outlive the
  // calls.
  Array Q, b;
};
// Q is symmetric with 1 on its diagonal; points -1.0 and -0.2, for example, give exp(-0.64), about
// 0.527. Dividing each term by 5 while summing makes b the row means.
Problem kernelProblem() {
  const Vec x = {-1.0, -0.2, 0.1, 0.9, 1.5};
  Vec Q(25), b(5, 0.0);
  for (size_t i = 0; i < 5; ++i)
    for (size_t j = 0; j < 5; ++j) {
      Q[i + 5 * j] = std::exp(-(x[i] - x[j]) * (x[i] - x[j]));
      b[i] += Q[i + 5 * j] / 5;
    }
  return {doubleMatrix(5, 5, Q), doubleMatrix(5, 1, b)};
}

// Runs one successful call and checks for leaks and for a single output row on the way, so every
// test that uses it gets these checks too. A null method is left out of the inputs, which
// exercises the two-argument form.
Vec weightsOf(const mxArray* Q, const mxArray* b, const mxArray* method = nullptr) {
  embedded::Plugin p("reducedSetWeights");
  std::vector<const mxArray*> in = {Q, b};
  if (method) in.push_back(method);
  auto out = p.call(1, in);
  expectNoLeak();
  EXPECT_EQ(mxGetM(out[0].get()), 1u);
  return embedded::doubles(out[0].get());
}

// The inputs are null on purpose: the count messages can appear only if the counts are checked
// before an input is touched. The last two calls have a valid number of inputs, so the output
// count is what they test.
TEST(ReducedSetWeightsPlugin, CountMessagesBeforeReadingAnyInput) {
  embedded::Plugin p("reducedSetWeights");
  EXPECT_EQ(p.version(), "MATLAB R14 native");
  expectError(p, 1, {nullptr}, "Takes 2-3 input arguments");
  expectError(p, 1, {nullptr, nullptr, nullptr, nullptr}, "Takes 2-3 input arguments");
  expectError(p, 0, {nullptr, nullptr}, "Outputs one result");
  expectError(p, 2, {nullptr, nullptr, nullptr}, "Outputs one result");
}

// The method number is cut to an integer: 2.7 acts as 2 and 1.9 as 1. Leaving it out equals method
// 2, and method 3 gives different weights that also sum to 1.
TEST(ReducedSetWeightsPlugin, MethodsAndTheirTruncation) {
  const Problem pr = kernelProblem();
  const Vec smo = weightsOf(pr.Q.get(), pr.b.get());
  double sum = 0;
  for (double w : smo) sum += w;
  EXPECT_NEAR(sum, 1.0, 1e-12);
  Array two = scalar(2), twoPointSeven = scalar(2.7), three = scalar(3);
  // Exact equality is intended, because the same solver on the same input must repeat its result
  // bit for bit.
  EXPECT_EQ(weightsOf(pr.Q.get(), pr.b.get(), two.get()), smo);
  EXPECT_EQ(weightsOf(pr.Q.get(), pr.b.get(), twoPointSeven.get()), smo);
  const Vec mult = weightsOf(pr.Q.get(), pr.b.get(), three.get());
  sum = 0;
  for (double w : mult) sum += w;
  EXPECT_NEAR(sum, 1.0, 1e-12);
  EXPECT_NE(mult, smo);
  // After truncation these are 0, 4, 0 and 1000000000, none of which names a method. Such a call
  // succeeds and returns five zeros instead of an error.
  for (double m : {0.0, 4.0, 0.5, 1e9}) {
    Array method = scalar(m);
    EXPECT_EQ(weightsOf(pr.Q.get(), pr.b.get(), method.get()), Vec(5, 0.0)) << m;
  }
  // Method 1 fails after the output row has been created (and reclaimed).
  embedded::Plugin p("reducedSetWeights");
  Array one = scalar(1.9);
  expectError(p, 1, {pr.Q.get(), pr.b.get(), one.get()}, "Sorry -- standard QP not implemented in MEX yet.",
              UNSUPPORTED);
  EXPECT_GE(embedded::lastCall().reclaimedOnError, 1u);
}

// A 0 x 0 problem gives an output with one row and no values. With one point the weight is exactly
// 1 whatever b holds, as 0.4 / 0.4 = 1.
TEST(ReducedSetWeightsPlugin, EmptyAndOnePointProblems) {
  Array empty = doubleMatrix(0, 0), noB = doubleMatrix(0, 0);
  Array Q1 = doubleMatrix(1, 1, {3}), b1 = doubleMatrix(1, 1, {0.4});
  for (double m : {2.0, 3.0}) {
    Array method = scalar(m);
    EXPECT_TRUE(weightsOf(empty.get(), noB.get(), method.get()).empty());
    EXPECT_EQ(weightsOf(Q1.get(), b1.get(), method.get()), Vec{1.0});
  }
}

TEST(ReducedSetWeightsPlugin, MalformedInputGetsAClearError) {
  embedded::Plugin p("reducedSetWeights");
  const Problem pr = kernelProblem();
  // The first array has the right type and the wrong shape, the second the right shape and the
  // wrong type, so each check is met separately.
  Array wide = doubleMatrix(5, 6, Vec(30, 1.0)),
        u32 = embedded::uint32Matrix(5, 5, std::vector<uint32_t>(25, 1));
  // b may have any shape with enough values, so the 1 x 4 array is refused for its count. The text
  // has five characters, enough for b, and is refused for its type.
  Array shortB = doubleMatrix(1, 4, Vec(4, 1.0)), chars = embedded::text("abcde");
  // 5e9 lies above 2^32 = 4294967296, whereas the 1e9 used with the method table is still accepted
  // as a number.
  Array nan = scalar(std::nan("")), negative = scalar(-1), huge = scalar(5e9);
  struct Case {
    std::vector<const mxArray*> inputs;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {{wide.get(), pr.b.get()}, "Q (argument 1) must be a real N x N double matrix (got 5 x 6 double)"},
      {{u32.get(), pr.b.get()}, "Q (argument 1) must be a real N x N double matrix (got 5 x 5 uint32)"},
      {{chars.get(), pr.b.get()}, "Q (argument 1)"},
      {{pr.Q.get(), shortB.get()},
       "b (argument 2) must be a real double array of at least 5 values, one per column of Q (got 1 x 4 "
       "double)"},
      {{pr.Q.get(), chars.get()}, "b (argument 2)"},
      {{pr.Q.get(), pr.b.get(), nan.get()}, "method (argument 3) must be finite"},
      {{pr.Q.get(), pr.b.get(), negative.get()}, "method (argument 3) must not be negative"},
      {{pr.Q.get(), pr.b.get(), huge.get()}, "method (argument 3) must be below 2^32"},
      {{pr.Q.get(), pr.b.get(), chars.get()}, "method (argument 3)"},
  };
  for (const Case& c : cases) expectError(p, 1, c.inputs, c.expected, BAD_INPUT);
}

// Covers two stages: finite input whose starting weights cannot be computed, and input refused
// entry by entry. Each is tried with methods 2 and 3.
TEST(ReducedSetWeightsPlugin, SolverFailuresEndTheCallWithAnError) {
  embedded::Plugin p("reducedSetWeights");
  const Problem pr = kernelProblem();
  Array I = doubleMatrix(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1});
  // The zero vector passes the entry checks, but b / sum(b) is then 0 / 0. The skewed vector is
  // valid, so in the calls that use it the fault lies in Q alone.
  Array zeroSum = doubleMatrix(3, 1, {0, 0, 0}), skewed = doubleMatrix(3, 1, {1, 0.01, 0.001});
  Array two = scalar(2), three = scalar(3);
  for (const mxArray* method : {two.get(), three.get()}) {
    expectError(p, 1, {I.get(), zeroSum.get(), method},
                "the starting weights b / sum(b) or their objective are not finite", BAD_INPUT);
    EXPECT_EQ(embedded::lastCall().leakedBlocks, 0u);
  }
  // NaN or Inf in Q or b is refused before any solver runs.
  Array nanQ = doubleMatrix(3, 3, {1, 0, 0, 0, NAN, 0, 0, 0, 1});
  // The negative b still sums to 1.5, so a check of the sum would miss it; the entry itself must
  // be examined.
  Array infB = doubleMatrix(3, 1, {1, INFINITY, 0}), negativeB = doubleMatrix(3, 1, {1, 1, -0.5});
  for (const mxArray* method : {two.get(), three.get()}) {
    expectError(p, 1, {nanQ.get(), skewed.get(), method},
                "Q (argument 1) holds NaN at row 2, column 2; every entry must be finite", BAD_INPUT);
    expectError(p, 1, {I.get(), infB.get(), method},
                "b (argument 2) holds Inf at row 2, column 1; every entry must be finite", BAD_INPUT);
    expectError(p, 1, {I.get(), negativeB.get(), method},
                "b (argument 2) holds -0.5 at row 3, column 1; every entry must be finite and not negative",
                BAD_INPUT);
  }
}

// An optimum at a vertex of the simplex: the update drives one weight to 0,
// where (Q*w)_i is 0 too; both methods return the vertex.
TEST(ReducedSetWeightsPlugin, VertexOptimum) {
  embedded::Plugin p("reducedSetWeights");
  // The start b / sum(b) is about (0.952, 0.048). At the vertex w = (1, 0), Q*w is (1000, 0),
  // which gives the zero entry for the second point.
  Array Q = doubleMatrix(2, 2, {1000, 0, 0, 1000}), b = doubleMatrix(2, 1, {2000, 100});
  Array two = scalar(2), three = scalar(3);
  for (const mxArray* method : {two.get(), three.get()}) {
    auto out = p.call(1, {Q.get(), b.get(), method});
    // Compared exactly: the second weight must reach 0 itself, not a tiny remainder.
    EXPECT_EQ(embedded::doubles(out[0].get()), (std::vector<double>{1, 0}));
  }
}

}  // namespace
