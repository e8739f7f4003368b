// What a user gets for the mistakes that gave wrong numbers without a word:
// the warnings on weights (more than points, points that look transposed,
// weights that do not sum to 1), the errors that say a tolerance is missing,
// leaving out a point of weight 1 or more, the options of log-densities, the
// checks of a full covariance and of its record in a structure, and the
// plug-ins that refuse a density with a full covariance.
#include <cmath>
#include <string>
#include <vector>

#include "embedded/pluginTestSupport.h"

namespace {

using namespace dt_test;
using embedded::doubleMatrix;
using embedded::scalar;
using embedded::text;
using Vec = std::vector<double>;

// 2-D points in a ring, weights summing to 1.
Vec ring(size_t N) {
  Vec x(2 * N);
  // The angle advances 0.7 rad per point, so a turn takes about nine points (9 * 0.7 = 6.3, just
  // past 2 pi). The 0.1 * (i % 3) lift moves points off the circle by 0, 0.1 or 0.2 in the second
  // coordinate.
  for (size_t i = 0; i < N; ++i) {
    x[2 * i] = std::cos(0.7 * double(i));
    x[2 * i + 1] = std::sin(0.7 * double(i)) + 0.1 * double(i % 3);
  }
  return x;
}

// Builds through the densityBuild plug-in itself, so the result carries the covariance and factor
// fields that the later tests edit. S is positive definite (0.2 * 0.1 - 0.05 * 0.05 = 0.0175), and
// its lower factor starts with sqrt(0.2), about 0.447.
Array fullDensity(size_t N) {
  embedded::Plugin build("densityBuild");
  Array x = doubleMatrix(2, N, ring(N)), w = doubleMatrix(1, N, Vec(N, 1.0 / double(N)));
  Array S = doubleMatrix(2, 2, {0.2, 0.05, 0.05, 0.1}), full = text("full");
  // The output is moved out of the call's temporary result list, so it outlives both that list and
  // the plug-in object.
  return std::move(build.call(1, {x.get(), w.get(), S.get(), full.get()})[0]);
}

// Each case makes one call and compares the complete list of warnings: how many, in which order,
// with which id and which message part. The last two cases have an empty list, so correct input
// must stay silent.
TEST(Refusals, WeightsWarnWhenTheyOutnumberThePointsOrDoNotSumToOne) {
  // Values are column-major, so this is two 3-D points, (0,1,2) and (3,4,5). pointsT holds the
  // same table transposed, three 2-D points.
  const Array points = doubleMatrix(3, 2, {0, 1, 2, 3, 4, 5}), bw3 = doubleMatrix(3, 1, {1, 1, 1});
  const Array pointsT = doubleMatrix(2, 3, {0, 3, 1, 4, 2, 5}), bw2 = doubleMatrix(2, 1, {1, 1});
  // The three weights sum to 1 as a whole, but against two points only 0.2 + 0.3 = 0.5 is used,
  // which is why the first case expects both warnings.
  const Array threeWeights = doubleMatrix(1, 3, {0.2, 0.3, 0.5}), twoWeights = doubleMatrix(1, 2, {0.4, 0.6});
  // The first two of the five weights already sum to 1, so that case expects the count warning
  // alone. Five also differs from the 3 rows, so nothing there suggests transposed points.
  const Array ones = doubleMatrix(1, 2, {1, 1}), fiveWeights = doubleMatrix(1, 5, {0.4, 0.6, 0, 0, 0});
  const Array rule = text("scott");
  // The inputs are borrowed pointers: the arrays behind them must live until the loop over the
  // cases has ended.
  struct Case {
    const char* plugin;
    std::vector<const mxArray*> inputs;
    std::vector<std::string> warnings;  // id: message part, in order
  };
  const std::string count = "densitytrees:weightsCount", sum = "densitytrees:weightsNotNormalised";
  // One array is released from its owner inside this table and is destroyed by hand after the loop
  // through cases[3]. If cases are added or reordered before it, that index has to move with it.
  const std::vector<Case> cases = {
      // N x D given: one weight per row.
      {"densityBuild",
       {points.get(), threeWeights.get(), bw3.get()},
       {count +
            ": weights (argument 2) has 3 values but points (argument 1) has 2 points; the first 2 are "
            "used and the rest ignored. Points are D x N, one column per point: points (argument 1) is 3 x "
            "2 and there is one weight per row, so the points look transposed",
        sum + ": weights (argument 2) sum to 0.5, not 1: the density integrates to 0.5"}},
      {"ballTreeBuild",
       {points.get(), fiveWeights.get()},
       {count + ": weights (argument 2) has 5 values but points (argument 1) has 2 points; the first 2 are "
                "used and the rest ignored. Points are D x N, one column per point"}},
      {"densityBuild",
       {points.get(), ones.get(), bw3.get()},
       {sum + ": weights (argument 2) sum to 2, not 1"}},
      {"densityBandwidth",
       {pointsT.get(), doubleMatrix(1, 3, {1, 1, 1}).release(), rule.get()},
       {sum + ": weights (argument 2) sum to 3, not 1: the bandwidths are those of w / sum(w)"}},
      {"densityBuild", {points.get(), twoWeights.get(), bw3.get()}, {}},
      {"densityBuild", {pointsT.get(), threeWeights.get(), bw2.get()}, {}},
  };
  for (const Case& c : cases) {
    embedded::Plugin p(c.plugin);
    p.call(1, c.inputs);
    const std::vector<embedded::Warning>& got = embedded::warnings();
    // An assertion rather than an expectation, because the loop below indexes c.warnings by the
    // position in got and would run past its end on a longer list.
    ASSERT_EQ(got.size(), c.warnings.size()) << c.plugin;
    for (size_t k = 0; k < got.size(); ++k) {
      // The id itself contains a colon, so the split looks for a colon followed by a space:
      // "densitytrees:weightsCount: weights ..." yields "densitytrees:weightsCount".
      const std::string id = c.warnings[k].substr(0, c.warnings[k].find(": "));
      EXPECT_EQ(got[k].id, id);
      // Skips the id and its two separator characters, then searches for the rest anywhere in the
      // message, so a case may quote just a part of it.
      EXPECT_NE(got[k].message.find(c.warnings[k].substr(id.size() + 2)), std::string::npos)
          << got[k].message;
    }
  }
  // The array made in the table for densityBandwidth.
  mxDestroyArray(const_cast<mxArray*>(cases[3].inputs[1]));
}

TEST(Refusals, NewErrorsNameWhatIsWrong) {
  const size_t N = 30;
  const Array dens = buildDensity(2, N, ring(N), Vec(N, 1.0 / N), {0.1, 0.1});
  const Array heavy = buildDensity(2, N, ring(N), Vec(N, 1.0), {0.1, 0.1});
  Vec signs(N, 1.0 / N);
  signs[4] = -0.5;
  const Array negative = buildDensity(2, N, ring(N), signs, {0.1, 0.1});
  const Array locations = doubleMatrix(2, 3, {0, 0, 1, 1, 2, 2});
  const Array tol = scalar(1e-3), yes = scalar(1), two = scalar(2), pos = text("position");
  const Array method = text("Method"), series = text("series"), log = text("Log"), absTol = text("AbsTol");
  const Array bandwidth = text("bandwidth"), full = fullDensity(N);
  struct Case {
    const char* plugin;
    std::vector<const mxArray*> inputs;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // The tolerance missing, or an option name where it belongs.
      {"densityEvaluate",
       {dens.get(), locations.get()},
       "the tolerance is missing: densityEvaluate(density, locations, tol, ...)"},
      {"densityEvaluate",
       {dens.get(), locations.get(), method.get(), series.get()},
       "the tolerance is missing: densityEvaluate(density, locations, tol, ...)"},
      {"densityEvaluate",
       {dens.get(), method.get(), series.get()},
       "the tolerance is missing: densityEvaluate(density, tol, ...)"},
      {"densityEvaluate",
       {dens.get(), locations.get(), tol.get(), series.get()},
       "'series' (argument 4) is a method: give it after its option name, 'Method', 'series'"},
      {"densityEvaluate", {dens.get(), tol.get(), method.get()}, "option 'Method' (argument 3) has no value"},
      {"densityGradient",
       {dens.get(), locations.get(), tol.get(), pos.get()},
       "the tolerance tolGrad is missing: densityGradient(density, locations, tolEval, tolGrad, kind, ...)"},
      {"densityGradient",
       {dens.get(), locations.get(), pos.get(), method.get(), series.get()},
       "the tolerances are missing: densityGradient(density, locations, tolEval, tolGrad, kind, ...)"},
      {"densityGradient",
       {dens.get(), locations.get(), tol.get(), tol.get()},
       "the kind is missing: densityGradient(density, locations, tolEval, tolGrad, kind, ...)"},
      {"densityGradient",
       {dens.get(), locations.get(), tol.get(), tol.get(), pos.get(), method.get()},
       "option 'Method' (argument 6) has no value"},
      // Fewer inputs than the form takes, the missing one named.
      {"densityGradient",
       {dens.get(), tol.get(), tol.get()},
       "the kind is missing: densityGradient(density, tolEval, tolGrad, kind, ...)"},
      {"densityGradient",
       {dens.get(), tol.get()},
       "the tolerance tolGrad is missing: densityGradient(density, tolEval, tolGrad, kind, ...)"},
      {"densityGradient",
       {dens.get(), locations.get(), tol.get()},
       "the tolerance tolGrad is missing: densityGradient(density, locations, tolEval, tolGrad, kind, ...)"},
      {"squaredDifferenceIntegral",
       {dens.get(), dens.get(), method.get(), series.get()},
       "the tolerance is missing: squaredDifferenceIntegral(p1, p2, tol, ...)"},
      // Leaving out a point of weight 1 or more.
      {"densityEvaluate",
       {heavy.get(), tol.get()},
       "density (argument 1): point 1 has weight 1; leaving each point out divides its value by 1 - its "
       "weight, so every weight must be below 1"},
      {"densityGradient", {heavy.get(), tol.get(), tol.get(), pos.get()}, "point 1 has weight 1"},
      // The log-density's options.
      {"densityEvaluate",
       {dens.get(), locations.get(), tol.get(), log.get(), two.get()},
       "Log (argument 5) must be true or false (got 2)"},
      {"densityEvaluate",
       {dens.get(), tol.get(), log.get(), yes.get(), absTol.get(), tol.get()},
       "'AbsTol' does not apply to 'Log', true"},
      {"densityEvaluate",
       {negative.get(), locations.get(), tol.get(), log.get(), yes.get()},
       "density (argument 1): point 5 has weight -0.5; 'Log', true needs non-negative weights"},
      // A full covariance where it is not taken.
      {"densityGradient",
       {full.get(), locations.get(), tol.get(), tol.get(), bandwidth.get()},
       "kind (argument 5) \"bandwidth\" is the gradient with respect to per-dimension variances; the density "
       "(argument 1) has a full covariance"},
      {"squaredDifferenceIntegral",
       {full.get(), dens.get(), tol.get()},
       "p1 (argument 1) has a full covariance (densityBuild(points, weights, S, 'full')); only "
       "densityEvaluate, "
       "densityGradient, densitySample and densityReduce take such a density"},
      {"ballTreeNearest",
       {full.get(), locations.get(), two.get()},
       "tree (argument 1) has a full covariance"},
      {"veskEntropyDirection", {full.get()}, "density (argument 1) has a full covariance"},
  };
  for (const Case& c : cases) {
    embedded::Plugin p(c.plugin);
    expectError(p, 1, c.inputs, c.expected, BAD_INPUT);
  }
  // The samplers refuse it while wrapping the densities.
  const Array cells = cellOf({dens.get(), full.get()});
  for (const char* sampler : {"gibbsProduct1", "gibbsProductMultiscale2", "productSampleEpsilon"}) {
    embedded::Plugin p(sampler);
    expectError(p, 1, {cells.get(), two.get(), two.get()},
                "2 of densities (argument 1) has a full covariance", BAD_INPUT);
  }
}

TEST(Refusals, AFullCovarianceMustBeSymmetricPositiveDefiniteAndItsRecordUnedited) {
  const size_t N = 20;
  const Array x = doubleMatrix(2, N, ring(N)), w = doubleMatrix(1, N, Vec(N, 1.0 / N)), full = text("full");
  const Array asymmetric = doubleMatrix(2, 2, {0.2, 0.05, 0.06, 0.1});
  const Array singular = doubleMatrix(2, 2, {1, 2, 2, 4}), wrongSize = doubleMatrix(2, 1, {1, 1});
  const Array notFull = text("fool"), subnormal = doubleMatrix(2, 2, {0.2, 0, 0, 1e-310});
  embedded::Plugin build("densityBuild");
  struct BuildCase {
    const mxArray *covariance, *word;
    std::string expected;
  };
  const std::vector<BuildCase> builds = {
      {asymmetric.get(), full.get(),
       "bandwidths (argument 3) is not symmetric: row 2, column 1 holds 0.05 but row 1, column 2 holds 0.06"},
      {singular.get(), full.get(), "bandwidths (argument 3) is not positive definite"},
      {subnormal.get(), full.get(),
       "bandwidths (argument 3) holds 1e-310 at row 2, column 2; every variance (diagonal entry) of a "
       "covariance must be at least 2.2251e-308"},
      {wrongSize.get(), full.get(), "bandwidths (argument 3) must be a real 2 x 2 double matrix with 'full'"},
      {asymmetric.get(), notFull.get(),
       "kernel type (argument 4) must be 0 (Gaussian), 1 (Epanechnikov), 2 (Laplacian) or 'full'"},
  };
  for (const BuildCase& c : builds)
    expectError(build, 1, {x.get(), w.get(), c.covariance, c.word}, c.expected, BAD_INPUT);

  // An edited record is refused wherever the density is read: the transform
  // against itself and against the density it goes with (the Gaussian
  // kernel, bandwidth 1 at every leaf); a record without its factor.
  const Array p = fullDensity(N), tol = scalar(1e-3);
  auto grafted = [&](const Array& density, bool withFactor) {
    Array c = embedded::copy(density.get());
    for (const char* name : {"covariance", "cholesky"}) {
      if (!withFactor && std::string(name) == "cholesky") continue;
      mxAddField(c.get(), name);
      mxSetField(c.get(), 0, name, embedded::copy(mxGetField(p.get(), 0, name)).release());
    }
    return c;
  };
  const Array diagonal = buildDensity(2, N, ring(N), Vec(N, 1.0 / N), {2, 2});
  struct EditCase {
    Array density;
    std::string expected;
  };
  std::vector<EditCase> edits;
  edits.push_back({withValue(p.get(), "covariance", 1, 0.07), "the covariance must be symmetric"});
  edits.push_back({withValue(withValue(p.get(), "covariance", 1, 0.07).get(), "covariance", 2, 0.07),
                   "density fields \"cholesky\" and \"covariance\" disagree at row 2, column 1"});
  edits.push_back({withValue(p.get(), "cholesky", 2, 0.3),
                   "the factor is lower triangular: every entry above the diagonal must be 0"});
  edits.push_back({withValue(p.get(), "cholesky", 0, 0.5), "disagree at row 1, column 1"});
  // Diagonal entries whose squares overflow: L L' is inf there, which a
  // relative comparison would pass.
  for (size_t k : {size_t(0), size_t(3)})
    edits.push_back(
        {withValue(p.get(), "cholesky", k, 1.5e154), "\"cholesky\" times its transpose overflows"});
  edits.push_back({withValue(p.get(), "type", 0, 2), "(the structure may have been edited)"});
  edits.push_back(
      {grafted(diagonal, true),
       "density field \"bandwidth\" holds 2 at row 1, column 21; a density with a full covariance "
       "has bandwidth 1"});
  edits.push_back({grafted(diagonal, false), "density field \"cholesky\" is missing"});
  for (const EditCase& e : edits) {
    embedded::Plugin evaluate("densityEvaluate");
    expectError(evaluate, 1, {e.density.get(), tol.get()}, e.expected, BAD_INPUT);
    embedded::Plugin sample("densitySample");
    expectError(sample, 1, {e.density.get(), tol.get()}, e.expected, BAD_INPUT);
  }
}

// Bandwidths below the smallest normal double (subnormal ones, of few
// digits, whose normalising constants vanish and whose reciprocals overflow,
// giving 0 x inf) are refused at the build, for every kernel, and in an
// edited structure wherever it is read.
TEST(Refusals, SubnormalBandwidths) {
  const size_t N = 20;
  const Array x = doubleMatrix(2, N, ring(N)), w = doubleMatrix(1, N, Vec(N, 1.0 / N));
  const Array tiny = doubleMatrix(2, 1, {0.1, 1e-310}), tol = scalar(1e-3);
  embedded::Plugin build("densityBuild"), evaluate("densityEvaluate");
  for (double type : {0.0, 1.0, 2.0}) {
    const Array kernel = scalar(type);
    expectError(build, 1, {x.get(), w.get(), tiny.get(), kernel.get()},
                "bandwidths (argument 3) holds 1e-310 at row 2, column 1; every bandwidth must be at least "
                "2.2251e-308, the smallest normal double",
                BAD_INPUT);
    // The first leaf's bandwidth (column N, also the shared one) edited.
    const Array p = buildDensity(2, N, ring(N), Vec(N, 1.0 / N), {0.1, 0.1}, type);
    const Array edited = withValue(p.get(), "bandwidth", 2 * N + 1, 1e-310);
    expectError(evaluate, 1, {edited.get(), tol.get()},
                "every bandwidth must be at least 2.2251e-308, the smallest normal double", BAD_INPUT);
  }
}

// densityReduce at weights whose total is beyond the square root of the
// largest double: the squared difference it returns would overflow.
TEST(Refusals, ReductionWhoseSquaredDifferenceOverflows) {
  const size_t N = 20;
  embedded::Plugin build("densityBuild"), reduce("densityReduce");
  const Array x = doubleMatrix(2, N, ring(N)), bw = doubleMatrix(2, 1, {0.1, 0.1});
  const Array huge = doubleMatrix(1, N, Vec(N, 1e300)), m = scalar(3);
  const Array p = std::move(build.call(1, {x.get(), huge.get(), bw.get()})[0]);
  expectError(reduce, 2, {p.get(), m.get()},
              "density (argument 1): its weights sum to 2e+301, at which the integrated squared difference",
              BAD_INPUT);
}

}  // namespace
