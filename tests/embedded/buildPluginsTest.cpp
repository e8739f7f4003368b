// ballTreeBuild and densityBuild through the embedded host: messages and their
// order, the structures they return, and malformed input.
#include <cmath>

#include "embedded/pluginTestSupport.h"

namespace {

using namespace dt_test;
using embedded::doubleMatrix;
using embedded::scalar;

// The tests compare this whole vector with fieldNames, so the order counts as well as the names.
// The density structure must start with the same fields, so a change here moves the expectation
// for both plug-ins.
const std::vector<std::string> BALL_FIELDS = {"D",     "N",     "centers", "ranges",  "weights",
                                              "lower", "upper", "leftch",  "rightch", "perm"};

TEST(BuildPlugins, ReportTheInterfaceVersion) {
  for (const char* name : {"ballTreeBuild", "densityBuild"}) {
    embedded::Plugin p(name);
    EXPECT_EQ(p.version(), "MATLAB R14 native");
  }
}

TEST(BallTreeBuildPlugin, CountMessagesBeforeReadingAnyInput) {
  embedded::Plugin p("ballTreeBuild");
  // Null inputs: a plug-in that read them before checking the counts would crash.
  expectError(p, 1, {nullptr}, "Takes 2 input arguments");
  expectError(p, 1, {nullptr, nullptr, nullptr}, "Takes 2 input arguments");
  // With two inputs the input count is right, so these calls reach the check on the output count,
  // which must also come before any input is read.
  expectError(p, 0, {nullptr, nullptr}, "Outputs one result (a structure)");
  expectError(p, 2, {nullptr, nullptr}, "Outputs one result (a structure)");
  // Both counts are wrong here, and the message about the inputs must win.
  expectError(p, 0, {nullptr}, "Takes 2 input arguments");
}

// Per-node fields have 2N = 6 slots for N = 3: internal nodes start at slot 0 and leaves at slot
// N. Slot 0 is the root, slot 1 holds the points 1 and 2, slot 2 is unused and reads zero in the
// fields compared below, and slots 3 to 5 are the leaves in ascending order of coordinate.
TEST(BallTreeBuildPlugin, OneDimensionalExample) {
  Array t = buildBallTree(1, 3, {3, 1, 2}, {0.2, 0.3, 0.5});
  expectNoLeak();
  EXPECT_EQ(embedded::fieldNames(t.get()), BALL_FIELDS);
  EXPECT_EQ(embedded::doubles(embedded::field(t.get(), "D")), std::vector<double>{1});
  EXPECT_EQ(embedded::doubles(embedded::field(t.get(), "N")), std::vector<double>{3});
  // A centre is the middle of the node's extent, not its weighted mean. The root spans 1 to 3 and
  // gives 2, where the weighted mean would be 0.2 * 3 + 0.3 * 1 + 0.5 * 2 = 1.9. Slot 1 spans 1 to
  // 2 and gives 1.5.
  EXPECT_EQ(embedded::doubles(embedded::field(t.get(), "centers")),
            (std::vector<double>{2, 1.5, 0, 1, 2, 3}));
  // Half the extent: (3 - 1) / 2 = 1 for the root, (2 - 1) / 2 = 0.5 for slot 1, and 0 for a leaf,
  // which is a single point.
  EXPECT_EQ(embedded::doubles(embedded::field(t.get(), "ranges")), (std::vector<double>{1, 0.5, 0, 0, 0, 0}));
  const auto w = embedded::doubles(embedded::field(t.get(), "weights"));
  // A node's weight is the sum over its leaves, 0.3 + 0.5 = 0.8 for slot 1. Sums depend on
  // rounding, hence the comparison within a few units in the last place instead of an exact one.
  EXPECT_DOUBLE_EQ(w[0], 1.0);
  EXPECT_DOUBLE_EQ(w[1], 0.8);
  // Leaf slots map to zero-based positions in the input: the sorted values 1, 2, 3 stood at
  // positions 1, 2 and 0. The zeros in slots 0 to 2 belong to no leaf and name no point.
  EXPECT_EQ(embedded::uint32s(embedded::field(t.get(), "perm")), (std::vector<uint32_t>{0, 0, 0, 1, 2, 0}));
  // A leaf is its own left child, so slots 3 to 5 hold their own numbers. The root's children are
  // slot 1 and leaf 5; slot 1's are leaves 3 and 4.
  EXPECT_EQ(embedded::uint32s(embedded::field(t.get(), "leftch")), (std::vector<uint32_t>{1, 3, 0, 3, 4, 5}));
  // The largest uint32 marks a missing right child. Zero could not serve, because it is a valid
  // slot number.
  const uint32_t none = 0xFFFFFFFFu;
  EXPECT_EQ(embedded::uint32s(embedded::field(t.get(), "rightch")),
            (std::vector<uint32_t>{5, 4, 0, none, none, none}));
  // These two fields give the first and last leaf slot under a node, both inclusive: 3 to 5 for
  // the root, 3 to 4 for slot 1, and the slot itself for a leaf.
  EXPECT_EQ(embedded::uint32s(embedded::field(t.get(), "lower")), (std::vector<uint32_t>{3, 3, 0, 3, 4, 5}));
  EXPECT_EQ(embedded::uint32s(embedded::field(t.get(), "upper")), (std::vector<uint32_t>{5, 4, 0, 3, 4, 5}));
}

TEST(BallTreeBuildPlugin, FieldClassesAndSizes) {
  // All five points coincide, so the build must also cope with extents of zero. The sizes depend
  // on N alone: 2N = 10 columns, with D = 2 rows for the fields that hold coordinates.
  Array t = buildBallTree(2, 5, std::vector<double>(10, 1.0), std::vector<double>(5, 1.0));
  for (const char* name : {"centers", "ranges"}) {
    const mxArray* f = embedded::field(t.get(), name);
    EXPECT_TRUE(mxIsDouble(f));
    EXPECT_EQ(mxGetM(f), 2u);
    EXPECT_EQ(mxGetN(f), 10u);
  }
  for (const char* name : {"lower", "upper", "leftch", "rightch", "perm"}) {
    const mxArray* f = embedded::field(t.get(), name);
    EXPECT_TRUE(mxIsUint32(f)) << name;
    EXPECT_EQ(mxGetM(f), 1u);
    EXPECT_EQ(mxGetN(f), 10u);
  }
}

TEST(BallTreeBuildPlugin, NoPointsGivesAnUnbuiltEmptyStructure) {
  // With N = 0 the fields have no columns at all, but the centres keep their D = 3 rows.
  Array t = buildBallTree(3, 0, {}, {});
  EXPECT_EQ(mxGetM(embedded::field(t.get(), "centers")), 3u);
  EXPECT_EQ(mxGetN(embedded::field(t.get(), "centers")), 0u);
  EXPECT_EQ(mxGetN(embedded::field(t.get(), "perm")), 0u);
}

TEST(DensityBuildPlugin, CountMessagesBeforeReadingAnyInput) {
  embedded::Plugin p("densityBuild");
  expectError(p, 1, {nullptr, nullptr}, "Takes 3-4 input arguments");
  expectError(p, 1, {nullptr, nullptr, nullptr, nullptr, nullptr}, "Takes 3-4 input arguments");
  // Three and four inputs are both valid counts, so each of these calls gets past the input check
  // and fails on the outputs.
  expectError(p, 0, {nullptr, nullptr, nullptr}, "Outputs one result (a structure)");
  expectError(p, 2, {nullptr, nullptr, nullptr, nullptr}, "Outputs one result (a structure)");
}

TEST(DensityBuildPlugin, KernelTypeIsTruncatedAndStored) {
  struct Case {
    double given;
    double stored;
  };
  // Truncation is towards zero, so 2.9 becomes 2 and -0.5 becomes 0. The range check must
  // therefore apply to the truncated value: -0.5 is accepted, while -1 is refused below.
  for (const Case c : {Case{0, 0}, Case{1.7, 1}, Case{2, 2}, Case{2.9, 2}, Case{-0.5, 0}}) {
    Array d = buildDensity(1, 3, {0, 1, 5}, {1, 1, 1}, {0.5}, c.given);
    EXPECT_EQ(embedded::doubles(embedded::field(d.get(), "type")), std::vector<double>{c.stored}) << c.given;
    // The weights sum to 3, not 1, so the root mean 2 = (0 + 1 + 5) / 3 holds only if they are
    // normalised. It must hold for every kernel type.
    EXPECT_NEAR(embedded::doubles(embedded::field(d.get(), "means"))[0], 2.0, 1e-12);
  }
  // Types no plug-in evaluates are refused, a negative one included (it
  // would be stored wrapped to 2^32 - 1).
  embedded::Plugin build("densityBuild");
  const Array x = doubleMatrix(1, 2, {0, 1}), ones = doubleMatrix(1, 2, {1, 1}), h = doubleMatrix(1, 1, {1});
  // The last two values are the limits of a 32-bit int: they survive a conversion to int and must
  // still be refused by range.
  for (const double t : {-1.0, 3.0, 7.0, -2147483648.0, 2147483647.0}) {
    const Array type = embedded::scalar(t);
    expectError(build, 1, {x.get(), ones.get(), h.get(), type.get()},
                "kernel type (argument 4) must be 0 (Gaussian), 1 (Epanechnikov) or 2 (Laplacian)",
                "densitytrees:badInput");
  }
  // Three inputs: Gaussian.
  embedded::Plugin p("densityBuild");
  Array pts = doubleMatrix(1, 2, {0, 1}), w = doubleMatrix(1, 2, {1, 1}), bw = doubleMatrix(1, 1, {1});
  auto out = p.call(1, {pts.get(), w.get(), bw.get()});
  EXPECT_EQ(embedded::doubles(embedded::field(out[0].get(), "type")), std::vector<double>{0});
  // The density structure appends its own fields after those of the ball tree, in this order.
  std::vector<std::string> names = BALL_FIELDS;
  names.insert(names.end(), {"means", "bandwidth", "type"});
  EXPECT_EQ(embedded::fieldNames(out[0].get()), names);
}

// Every field of two structures, bit for bit.
void expectSameStructure(const mxArray* a, const mxArray* b, const std::string& what) {
  // A failed ASSERT leaves only this helper, not the calling test. It keeps the loop from asking
  // one structure for a field that it lacks.
  ASSERT_EQ(embedded::fieldNames(a), embedded::fieldNames(b)) << what;
  for (const std::string& name : embedded::fieldNames(a)) {
    const mxArray* fa = embedded::field(a, name.c_str());
    const mxArray* fb = embedded::field(b, name.c_str());
    // The class of the first structure's field picks the reader for both. Values are compared
    // without a tolerance, so both builds must do the same arithmetic.
    if (mxIsUint32(fa))
      EXPECT_EQ(embedded::uint32s(fa), embedded::uint32s(fb)) << what << ": " << name;
    else
      EXPECT_EQ(embedded::doubles(fa), embedded::doubles(fb)) << what << ": " << name;
  }
}

// A kernel given by name (any letter case) builds what its number builds; a
// scalar bandwidth what the same value in every dimension builds.
TEST(DensityBuildPlugin, KernelNamesAndScalarBandwidths) {
  embedded::Plugin build("densityBuild");
  const std::vector<double> x = {0, 1, 2, 0.5, -1, 3, 4, 4.5, 0.25, -2};
  const Array pts = doubleMatrix(2, 5, x), w = doubleMatrix(1, 5, {0.1, 0.2, 0.3, 0.25, 0.15});
  // Both hold 0.3, once as a D x 1 column and once as a single number to be spread over the two
  // dimensions.
  const Array column = doubleMatrix(2, 1, {0.3, 0.3}), single = scalar(0.3);
  struct Case {
    const char* name;
    double type;
  };
  for (const Case c : {Case{"gaussian", 0}, Case{"Epanechnikov", 1}, Case{"LAPLACIAN", 2}}) {
    const Array name = embedded::text(c.name), number = scalar(c.type);
    // The result for a numeric type and a full column is the reference for the other two. The move
    // takes the only output out of the temporary vector that call returns.
    Array byNumber = std::move(build.call(1, {pts.get(), w.get(), column.get(), number.get()})[0]);
    Array byName = std::move(build.call(1, {pts.get(), w.get(), column.get(), name.get()})[0]);
    Array scalarByName = std::move(build.call(1, {pts.get(), w.get(), single.get(), name.get()})[0]);
    expectSameStructure(byNumber.get(), byName.get(), c.name);
    expectSameStructure(byNumber.get(), scalarByName.get(), std::string(c.name) + " with a scalar bandwidth");
  }
  Array threeArgs = std::move(build.call(1, {pts.get(), w.get(), single.get()})[0]);
  const Array zero = scalar(0);
  Array byNumber = std::move(build.call(1, {pts.get(), w.get(), column.get(), zero.get()})[0]);
  expectSameStructure(byNumber.get(), threeArgs.get(), "a scalar bandwidth without a kernel type");
  expectNoLeak();

  // The message quotes the text in lower case, 'gauss' for "Gauss". A text also gets a longer list
  // of choices than a number out of range does.
  const Array odd = embedded::text("Gauss"), negative = scalar(-0.3);
  expectError(
      build, 1, {pts.get(), w.get(), column.get(), odd.get()},
      "kernel type (argument 4) must be 0 (Gaussian), 1 (Epanechnikov), 2 (Laplacian) or 'full' (a "
      "Gaussian kernel with the full covariance given as bandwidths), or a kernel's name in any letter "
      "case: 'gaussian', 'epanechnikov' or 'laplacian' (got 'gauss')",
      BAD_INPUT);
  expectError(
      build, 1, {pts.get(), w.get(), negative.get()},
      "bandwidths (argument 3) holds -0.3 at row 1, column 1; every bandwidth must be positive and finite",
      BAD_INPUT);
}

TEST(DensityBuildPlugin, BandwidthLayouts) {
  // Two values for D = 2 are one bandwidth shared by all points, and the field has 2N = 8 columns.
  // Eight values are one per point and dimension, and the field grows to three times that, 24.
  Array shared = buildDensity(2, 4, std::vector<double>(8, 0.5), std::vector<double>(4, 1), {1, 2});
  EXPECT_EQ(mxGetN(embedded::field(shared.get(), "bandwidth")), 8u);
  Array perPoint =
      buildDensity(2, 4, std::vector<double>(8, 0.5), std::vector<double>(4, 1), std::vector<double>(8, 1));
  EXPECT_EQ(mxGetN(embedded::field(perPoint.get(), "bandwidth")), 24u);
  expectNoLeak();
}

TEST(DensityBuildPlugin, TwoPointGaussianRoot) {
  Array d = buildDensity(1, 2, {-1, 3}, {0.5, 0.5}, {0.25});
  const auto means = embedded::doubles(embedded::field(d.get(), "means"));
  const auto bw = embedded::doubles(embedded::field(d.get(), "bandwidth"));
  EXPECT_NEAR(means[0], 1.0, 1e-12);
  // The root's bandwidth is a variance: the kernel's 0.25 plus the spread of the points about
  // their mean 1, which is 0.5 * 2^2 + 0.5 * 2^2 = 4. The sum is 4.25, so the input 0.25 is taken
  // as a variance too.
  EXPECT_NEAR(bw[0], 0.25 + 16.0 / 4, 1e-12);
}

// Malformed inputs: each gets the adapter's error naming the argument.
TEST(BuildPlugins, MalformedInputGetsAClearError) {
  embedded::Plugin ball("ballTreeBuild"), dens("densityBuild");
  Array pts = doubleMatrix(2, 3, {0, 0, 1, 1, 2, 2});
  Array w3 = doubleMatrix(1, 3, {1, 1, 1}), w2 = doubleMatrix(1, 2, {1, 1});
  Array chars = embedded::text("abc");
  Array cell = embedded::cellRow({});
  // For D = 2 and N = 3 the first has the wrong number of rows; the second has two columns,
  // neither one shared nor one per point.
  Array bwGood = doubleMatrix(2, 1, {1, 1}), bwRows = doubleMatrix(3, 1, {1, 1, 1}),
        bwCols = doubleMatrix(2, 2, {1, 1, 1, 1});
  Array nan = scalar(std::nan("")), huge = scalar(1e12),
        u32 = embedded::uint32Matrix(2, 3, {0, 0, 1, 1, 2, 2});
  // The cases hold raw pointers, so the arrays and plug-ins above must outlive the table.
  struct Case {
    embedded::Plugin* plugin;
    std::vector<const mxArray*> inputs;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {&ball,
       {chars.get(), w3.get()},
       "points (argument 1) must be a real D x N double matrix (got 1 x 3 char)"},
      {&ball,
       {u32.get(), w3.get()},
       "points (argument 1) must be a real D x N double matrix (got 2 x 3 uint32)"},
      {&ball, {cell.get(), w3.get()}, "points (argument 1)"},
      {&ball, {pts.get(), w2.get()}, "weights (argument 2) must be a real double array of at least 3 values"},
      {&ball, {pts.get(), chars.get()}, "weights (argument 2)"},
      {&dens, {pts.get(), w2.get(), bwGood.get()}, "weights (argument 2)"},
      {&dens,
       {pts.get(), w3.get(), bwRows.get()},
       "bandwidths (argument 3) must be a real 2 x 1 or 2 x 3 double array (got 3 x 1 double)"},
      {&dens, {pts.get(), w3.get(), bwCols.get()}, "bandwidths (argument 3)"},
      {&dens, {pts.get(), w3.get(), chars.get()}, "bandwidths (argument 3)"},
      {&dens,
       {pts.get(), w3.get(), bwGood.get(), nan.get()},
       "kernel type (argument 4) must be a finite value"},
      {&dens, {pts.get(), w3.get(), bwGood.get(), huge.get()}, "kernel type (argument 4)"},
      {&dens, {pts.get(), w3.get(), bwGood.get(), chars.get()}, "kernel type (argument 4)"},
  };
  for (const Case& c : cases) {
    expectError(*c.plugin, 1, c.inputs, c.expected, BAD_INPUT);
  }
}

}  // namespace
