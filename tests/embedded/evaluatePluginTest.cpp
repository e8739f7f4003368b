// densityEvaluate through the embedded host: messages and their order, values
// against a brute-force sum in the caller's order, leave-one-out, and
// malformed input.
#include <cmath>

#include "embedded/pluginTestSupport.h"
#include "fixtures.h"
#include "treecore/referenceKernels.h"

namespace {

using namespace dt_test;
using embedded::doubleMatrix;
using embedded::scalar;

// Holds one random two-dimensional density twice over: as the plain vectors the brute-force
// reference sums, and, through density() and locationTree(), as the host arrays the plug-in takes.
// Both sides are built from the same vectors, so a difference in the results comes from the
// evaluation and not from the data.
struct Fixture {
  reference::Density ref;
  // Coordinates in the caller's order, two per location: location i occupies entries 2i and 2i +
  // 1, which is why the tests pass &locations[2 * i] to the reference.
  std::vector<double> locations;
  size_t M = 0;

  Fixture(unsigned type, bool perPoint, size_t N, size_t Mlocs) : M(Mlocs) {
    // The seed depends on the kernel type alone, and points and weights are drawn before the
    // bandwidths. For one type and N, the shared and per-point layouts therefore have the same
    // points and weights.
    fixtures::Random random(17 + type);
    ref.D = 2;
    ref.N = N;
    ref.type = type;
    ref.points = random.uniforms(2 * N);
    // The leave-one-out expectations divide by 1 - weight, which is the remaining mass only if the
    // weights sum to 1.
    ref.weights = fixtures::normalisedWeights(random, N);
    ref.bandwidths =
        fixtures::bandwidths(random, 2, N, perPoint, fixtures::KernelWidths{0.01, 0.2, 0.2}.of(type));
    locations.resize(2 * M);
    // Stretches the unit interval to [-0.1, 1.1], for example 0 to -0.1 and 0.5 to 0.5, so some
    // locations can fall outside the unit square.
    for (double& x : locations) x = 1.2 * random.uniform() - 0.1;
  }
  Array density() const { return buildDensity(2, ref.N, ref.points, ref.weights, ref.bandwidths, ref.type); }
  Array locationTree() const { return buildBallTree(2, M, locations, std::vector<double>(M, 1.0)); }
};

// Bounds each entry by its own exact value, not by the largest one: with relative 1e-3, an exact
// value of 2 may be off by 0.002. The exact values must not be negative, and an exact 0 must be
// matched by exactly 0. A NaN fails too, since its comparison is false.
void expectClose(const std::vector<double>& got, const std::vector<double>& exact, double relative) {
  // Stops before the loop could index past the shorter vector. It leaves this helper only; the
  // calling test carries on.
  ASSERT_EQ(got.size(), exact.size());
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_LE(std::fabs(got[i] - exact[i]), relative * exact[i]) << "entry " << i;
}

// Null inputs show how far the plug-in gets: a count message means that it stopped before using
// them, while the four-input call passes the count check and fails on its first argument.
TEST(DensityEvaluatePlugin, CountMessagesBeforeReadingAnyInput) {
  embedded::Plugin p("densityEvaluate");
  EXPECT_EQ(p.version(), "MATLAB R14 native");
  expectError(p, 1, {nullptr}, "Takes 2-3 input arguments");
  // Four or more inputs are name-value options after the two or three.
  expectError(p, 1, {nullptr, nullptr, nullptr, nullptr}, "density (argument 1)", BAD_INPUT);
  // Both counts are wrong here, and the input count is the one reported. The next two calls have a
  // valid input count, so the output message appears.
  expectError(p, 2, {nullptr}, "Takes 2-3 input arguments");
  expectError(p, 2, {nullptr, nullptr}, "Outputs 1 results");
  expectError(p, 3, {nullptr, nullptr, nullptr}, "Outputs 1 results");
}

TEST(DensityEvaluatePlugin, ValuesAtLocationsInTheCallersOrder) {
  embedded::Plugin p("densityEvaluate");
  for (unsigned type : {0u, 1u, 2u}) {
    for (bool perPoint : {false, true}) {
      SCOPED_TRACE(testing::Message() << "type " << type << " perPoint " << perPoint);
      Fixture f(type, perPoint, 80, 30);
      Array dens = f.density(), locs = f.locationTree();
      std::vector<double> exact(f.M);
      // The reference sums over the points directly, without a tree, so exact[i] belongs to the
      // i-th location as the caller gave it. A result left in tree order would fail the
      // comparison.
      for (size_t i = 0; i < f.M; ++i) exact[i] = f.ref.at(&f.locations[2 * i]);
      for (double tol : {0.0, 1e-3}) {
        Array t = scalar(tol);
        // No output requested: the row still comes back in output 1.
        auto out = p.call(0, {dens.get(), locs.get(), t.get()});
        expectNoLeak();
        ASSERT_EQ(mxGetM(out[0].get()), 1u);
        ASSERT_EQ(mxGetN(out[0].get()), f.M);
        // Tolerance 0 asks for the full sum, so just rounding is allowed for, 1e-11 relative.
        // Otherwise the requested tolerance is itself the bound.
        expectClose(embedded::doubles(out[0].get()), exact, tol > 0 ? tol : 1e-11);
      }
    }
  }
}

TEST(DensityEvaluatePlugin, TwoInputsLeaveEachPointOutThreeInputsDoNot) {
  embedded::Plugin p("densityEvaluate");
  // No separate locations are needed, because the density is evaluated at its own points. The
  // unequal weights make the divisor below differ from point to point.
  Fixture f(0, true, 120, 0);
  Array dens = f.density();
  std::vector<double> leaveOut(f.ref.N), full(f.ref.N);
  for (size_t i = 0; i < f.ref.N; ++i) {
    // The reference leaves out point i, and the division rescales what remains to unit mass: a
    // point of weight 0.25 has the sum over the others divided by 0.75.
    leaveOut[i] = f.ref.at(&f.ref.points[2 * i], i) / (1 - f.ref.weights[i]);
    full[i] = f.ref.at(&f.ref.points[2 * i]);
  }
  Array t = scalar(0);
  auto own = p.call(1, {dens.get(), t.get()});
  // Passing the density again as the locations asks for the same places, but now each point's own
  // kernel counts.
  auto again = p.call(1, {dens.get(), dens.get(), t.get()});
  expectClose(embedded::doubles(own[0].get()), leaveOut, 1e-11);
  expectClose(embedded::doubles(again[0].get()), full, 1e-11);
}

// Locations as a plain D x M matrix: the same bits as the tree that
// ballTreeBuild(locations, ones(1, M)) builds, for every kernel and layout,
// and the tree built for the call is gone when it returns.
TEST(DensityEvaluatePlugin, MatrixLocationsGiveTheBitsOfTheirTree) {
  embedded::Plugin p("densityEvaluate");
  for (unsigned type : {0u, 1u, 2u}) {
    for (bool perPoint : {false, true}) {
      SCOPED_TRACE(testing::Message() << "type " << type << " perPoint " << perPoint);
      Fixture f(type, perPoint, 150, 70);
      Array dens = f.density(), locs = f.locationTree();
      Array matrix = doubleMatrix(2, f.M, f.locations);
      for (double tol : {0.0, 1e-3}) {
        Array t = scalar(tol);
        auto fromTree = p.call(1, {dens.get(), locs.get(), t.get()});
        auto fromMatrix = p.call(1, {dens.get(), matrix.get(), t.get()});
        expectNoLeak();
        // Exact equality is demanded even at tolerance 1e-3, where two differently built trees
        // could both be within tolerance and still differ in their last digits.
        EXPECT_EQ(embedded::doubles(fromMatrix[0].get()), embedded::doubles(fromTree[0].get()));
      }
    }
  }
}

TEST(DensityEvaluatePlugin, MalformedInputIsReportedNotEvaluated) {
  embedded::Plugin p("densityEvaluate");
  Fixture f(0, false, 20, 10);
  Array dens = f.density(), locs = f.locationTree();
  // Each array below departs from a usable input in one respect, so that the expected message can
  // be tied to that respect.
  Array empty = buildDensity(2, 0, {}, {}, {0.1, 0.1});
  Array emptyLocs = buildBallTree(2, 0, {}, {});
  Array locs3 = buildBallTree(3, 2, {0, 0, 0, 1, 1, 1}, {1, 1});
  Array oddType = buildDensity(2, 3, {0, 0, 1, 1, 2, 2}, {1, 1, 1}, {0.1, 0.1}, 5);
  // The edit goes into a copy because later cases still need dens intact. With 20 points the field
  // should have 40 columns, and it gets 3.
  Array broken = embedded::copy(dens.get());
  mxSetField(broken.get(), 0, "centers", mxCreateDoubleMatrix(2, 3, mxREAL));
  Array notTree = doubleMatrix(2, 2, {0, 1, 2, 3});
  Array matrix3 = doubleMatrix(3, 2, {0, 1, 2, 3, 4, 5}), matrix0 = doubleMatrix(2, 0);
  // Storage runs down the columns, so the third value is the first row of column 2, the column the
  // message must name, counting from 1.
  Array matrixNaN = doubleMatrix(2, 2, {0, 1, std::nan(""), 3});
  Array tol = scalar(1e-3), text = embedded::text("tight");
  // The pointers are borrowed from the arrays above, which must outlive the table. The expected
  // text may be a fragment of the message: the three-dimensional locations appear once with the
  // long sentence and once with a short piece of it.
  struct Case {
    std::vector<const mxArray*> inputs;
    std::string expected;
  } cases[] = {
      {{empty.get(), tol.get()}, "density (argument 1) has no points"},
      {{empty.get(), locs.get(), tol.get()}, "density (argument 1) has no points"},
      {{dens.get(), emptyLocs.get(), tol.get()}, "locations (argument 2) has no points"},
      {{dens.get(), locs3.get(), tol.get()},
       "locations (argument 2) are 3-dimensional but the density (argument 1) is 2-dimensional"},
      {{oddType.get(), tol.get()}, "density (argument 1) has kernel type 5"},
      {{notTree.get(), tol.get()}, "density (argument 1) must be a 1 x 1 density structure"},
      {{broken.get(), tol.get()},
       "density field \"centers\" must be a 2 x 40 double array (got 2 x 3 double)"},
      {{dens.get(), text.get(), tol.get()}, "locations (argument 2) must be a 1 x 1 ball tree structure"},
      {{dens.get(), locs3.get(), tol.get()}, "are 3-dimensional"},
      {{dens.get(), matrix3.get(), tol.get()},
       "locations (argument 2) must be a ball-tree structure or a real 2 x M double matrix"},
      {{dens.get(), matrix0.get(), tol.get()},
       "locations (argument 2) must be a ball-tree structure or a real 2 x M double matrix (M >= 1)"},
      {{dens.get(), matrixNaN.get(), tol.get()},
       "locations (argument 2) must be finite (column 2 holds NaN)"},
      {{dens.get(), text.get()}, "tolerance (argument 2)"},
      {{dens.get(), locs.get(), text.get()}, "tolerance (argument 3)"},
      {{dens.get(), locs.get(), nullptr}, "tolerance (argument 3)"},
  };
  for (const Case& c : cases) expectError(p, 1, c.inputs, c.expected, BAD_INPUT);
}

}  // namespace

namespace {

// The name-value options: 'Method' and 'AbsTol' in any letter case, with and
// without locations; unknown names, names without values and bad values are
// input errors naming them.
TEST(DensityEvaluatePlugin, MethodAndAbsTolOptions) {
  embedded::Plugin p("densityEvaluate");
  Fixture f(0, false, 300, 40);
  Array dens = f.density(), locs = f.locationTree();
  Array tol = scalar(1e-3);
  // The odd capitals test the matching and also the messages, which must quote the name as the
  // caller typed it.
  Array methodName = embedded::text("mEtHoD"), series = embedded::text("Series"),
        bounds = embedded::text("bounds"), absName = embedded::text("AbsTol"), absValue = scalar(1e-4);
  std::vector<double> exact(f.M), exactLoo(f.ref.N);
  for (size_t i = 0; i < f.M; ++i) exact[i] = f.ref.at(&f.locations[2 * i]);
  for (size_t i = 0; i < f.ref.N; ++i)
    exactLoo[i] = f.ref.at(&f.ref.points[2 * i], i) / (1 - f.ref.weights[i]);
  auto values = [](const Array& a) {
    const double* v = mxGetPr(a.get());
    return std::vector<double>(v, v + mxGetN(a.get()));
  };

  auto viaSeries = p.call(1, {dens.get(), locs.get(), tol.get(), methodName.get(), series.get()});
  expectNoLeak();
  expectClose(values(viaSeries[0]), exact, 1e-3);
  // Without locations the options begin at argument 3 instead of 4, and the values are the
  // leave-one-out ones.
  auto looSeries = p.call(1, {dens.get(), tol.get(), methodName.get(), series.get()});
  expectClose(values(looSeries[0]), exactLoo, 1e-3);

  // 'bounds' with AbsTol 0 is the default method, bit for bit.
  Array zero = scalar(0);
  auto plain = p.call(1, {dens.get(), locs.get(), tol.get()});
  auto named = p.call(
      1, {dens.get(), locs.get(), tol.get(), methodName.get(), bounds.get(), absName.get(), zero.get()});
  EXPECT_EQ(values(plain[0]), values(named[0]));
  // AbsTol loosens both methods by at most that much.
  for (const Array* m : {&bounds, &series}) {
    // The options come in the opposite order from the call above, so neither may depend on its
    // position.
    auto loose = p.call(
        1, {dens.get(), locs.get(), tol.get(), absName.get(), absValue.get(), methodName.get(), m->get()});
    const std::vector<double> v = values(loose[0]);
    // The relative and absolute allowances add up: an exact value of 0.5 may be off by 0.0005 +
    // 0.0001 = 0.0006.
    for (size_t i = 0; i < f.M; ++i) EXPECT_LE(std::fabs(v[i] - exact[i]), 1e-3 * exact[i] + 1e-4) << i;
  }

  Array bogus = embedded::text("Tolerance"), fast = embedded::text("fast"), negative = scalar(-1);
  expectError(p, 1, {dens.get(), locs.get(), tol.get(), bogus.get(), series.get()},
              "unknown option 'Tolerance'", BAD_INPUT);
  expectError(p, 1, {dens.get(), locs.get(), tol.get(), methodName.get()},
              "'mEtHoD' (argument 4) has no value", BAD_INPUT);
  // Five inputs also make a complete call when locations are given. Here the second is the
  // tolerance, so the fifth is a name left without its value.
  expectError(p, 1, {dens.get(), tol.get(), methodName.get(), series.get(), absName.get()},
              "'AbsTol' (argument 5) has no value", BAD_INPUT);
  expectError(p, 1, {dens.get(), locs.get(), tol.get(), methodName.get(), fast.get()},
              "Method (argument 5) must be 'bounds', 'series', 'grid' or 'auto'", BAD_INPUT);
  expectError(p, 1, {dens.get(), tol.get(), absName.get(), negative.get()},
              "AbsTol (argument 4) must be a finite non-negative scalar", BAD_INPUT);
  expectError(p, 1, {dens.get(), tol.get(), tol.get(), series.get()}, "option name (argument 3)", BAD_INPUT);
}

}  // namespace

namespace {

// Reads a host string of up to 127 characters plus the terminator. mxGetString returns nonzero
// when the text does not fit, which is recorded as a test failure. The buffer is copied into the
// returned string before it goes out of scope.
std::string textOf(const mxArray* a) {
  char buffer[128];
  EXPECT_EQ(mxGetString(a, buffer, sizeof buffer), 0);
  return buffer;
}

// The statistics output: in the name-value form only, a structure saying
// which method ran and what the grid did, the values the same bits as
// without it; three outputs are refused.
TEST(DensityEvaluatePlugin, StatisticsOutputInTheNameValueForm) {
  embedded::Plugin p("densityEvaluate");
  Fixture f(0, false, 300, 40);
  Array dens = f.density(), locs = f.locationTree(), tol = scalar(1e-3),
        methodName = embedded::text("Method");
  // Separates the method asked for from the one that ran, since 'auto' is resolved by the plug-in.
  // In these rows no reason is expected, not even for 'auto'.
  struct Row {
    const char* method;
    bool locations;
    const char* ran;
    const char* reason;
  } rows[] = {
      {"bounds", true, "bounds", ""},
      {"series", false, "series", ""},
      {"grid", true, "grid", ""},
      {"grid", false, "grid", ""},
      // 300 points at 40 locations: the grid costs less than 'series' with its set-up.
      {"auto", true, "grid", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.method) + (r.locations ? " at locations" : " leaving one out"));
    Array method = embedded::text(r.method);
    std::vector<const mxArray*> in{dens.get(), locs.get(), tol.get(), methodName.get(), method.get()};
    // Removing the second input turns the call into the leave-one-out form, and the option pair
    // moves up by one place.
    if (!r.locations) in.erase(in.begin() + 1);
    auto one = p.call(1, in);
    auto two = p.call(2, in);
    expectNoLeak();
    EXPECT_EQ(embedded::doubles(one[0].get()), embedded::doubles(two[0].get()));
    const mxArray* info = two[1].get();
    EXPECT_EQ(embedded::fieldNames(info),
              (std::vector<std::string>{"method", "requested", "reason", "certified", "uncertified",
                                        "gridNodes", "spacing", "order"}));
    EXPECT_EQ(textOf(embedded::field(info, "method")), r.ran);
    EXPECT_EQ(textOf(embedded::field(info, "requested")), r.method);
    EXPECT_EQ(textOf(embedded::field(info, "reason")), r.reason);
    const double certified = embedded::doubles(embedded::field(info, "certified"))[0],
                 uncertified = embedded::doubles(embedded::field(info, "uncertified"))[0],
                 nodes = embedded::doubles(embedded::field(info, "gridNodes"))[0];
    // One value is returned per location, 40 here, or one per density point, 300, when leaving one
    // out.
    const double M = r.locations ? double(f.M) : double(f.ref.N);
    // Tests the method that ran, not the requested one, so the 'auto' row has to satisfy the
    // grid's checks as well.
    if (std::string(r.ran) == "grid") {
      // Each value must be counted exactly once, as certified or as uncertified. How they divide
      // is left open.
      EXPECT_EQ(certified + uncertified, M);
      EXPECT_GT(nodes, 0);
      EXPECT_EQ(embedded::doubles(embedded::field(info, "order"))[0], 8);
    } else {
      EXPECT_EQ(certified + uncertified + nodes, 0);
    }
    expectError(p, 3, in, "Outputs 2 results at most");
  }
  // Without options the count stays the defined one.
  expectError(p, 2, {dens.get(), locs.get(), tol.get()}, "Outputs 1 results");
}

}  // namespace
