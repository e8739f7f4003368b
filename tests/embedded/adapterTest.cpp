// The adapter's readers on structures that were edited after they were built:
// every field that an algorithm would follow out of bounds is checked, with a
// message naming the argument, the field and what was expected.
#include <cmath>
#include <functional>

#include "embedded/pluginTestSupport.h"
#include "host/structures.h"
#include "host/variates.h"

namespace {

using namespace dt_test;
using embedded::Array;

// The position and name that the readers put into their messages, as in "density (argument 1)".
// The expected texts below depend on both.
const host::Arg ARG{1, "density"};

// A copy of the structure with one field replaced (or left out when value is null).
Array edited(const mxArray* s, const char* name, Array value) {
  // Rebuilds the structure field by field in the original order. Only names already present are
  // visited, so a misspelt name gives a plain copy, and the test then fails because no error is
  // raised.
  std::vector<std::string> names = embedded::fieldNames(s);
  // These pointers refer to the strings in names, which must therefore stay alive and unchanged
  // until the new structure is filled.
  std::vector<const char*> kept;
  for (const std::string& n : names)
    if (n != name || value) kept.push_back(n.c_str());
  Array out(mxCreateStructMatrix(1, 1, int(kept.size()), kept.data()));
  for (const char* n : kept) {
    // release hands the array to the structure, which then owns it. Field names are unique, so the
    // replacement is given away once; the other fields get copies, which leaves the source
    // structure intact.
    if (std::string(n) == name)
      mxSetField(out.get(), 0, n, value.release());
    else
      mxSetField(out.get(), 0, n, embedded::copy(mxGetField(s, 0, n)).release());
  }
  return out;
}

// The same structure with entry i of a uint32 field set to v.
Array withLink(const mxArray* s, const char* name, size_t i, uint32_t v) {
  // The entry is changed in a copy, so the fixture's structure stays valid for the next case. The
  // index is zero-based and unchecked: the field must be uint32 and longer than i.
  Array f = embedded::copy(mxGetField(s, 0, name));
  static_cast<uint32_t*>(mxGetData(f.get()))[i] = v;
  return edited(s, name, std::move(f));
}

// Passes only if reading raises a host error with the bad-input identifier and a message
// containing the expected text. Matching a part lets a case quote just the words that matter. Any
// other exception is not caught here and fails the test on its own.
void expectReadError(const mxArray* s, const std::string& expected) {
  try {
    host::readDensity(s, ARG);
  } catch (const embedded::HostError& e) {
    EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    EXPECT_EQ(e.id(), BAD_INPUT);
    return;
  }
  ADD_FAILURE() << "expected an error containing \"" << expected << "\"";
}

// The framework builds a new fixture for each test, so a test may write into these arrays without
// affecting another. The x coordinates are 0, 1, 0, 5 and 6 and all weights are 1, which the
// expected sums and boxes below use.
class AdapterReaders : public ::testing::Test {
 protected:
  // Five 2-D points with per-point bandwidths, and the same with a shared one.
  Array perPoint =
      buildDensity(2, 5, {0, 0, 1, 0, 0, 1, 5, 5, 6, 5}, {1, 1, 1, 1, 1}, std::vector<double>(10, 0.5));
  Array shared = buildDensity(2, 5, {0, 0, 1, 0, 0, 1, 5, 5, 6, 5}, {1, 1, 1, 1, 1}, {0.5, 0.5});
};

TEST_F(AdapterReaders, ReadBuiltStructures) {
  BallTreeDensity a = host::readDensity(perPoint.get(), ARG);
  EXPECT_EQ(a.D, 2u);
  EXPECT_EQ(a.N, 5u);
  EXPECT_EQ(a.variableBandwidth, 1);
  // With per-point bandwidths the field has three blocks of 2N = 10 columns: the values, the upper
  // bounds from column 10 and the lower bounds from column 20. With two rows, the bounds start at
  // offsets 20 and 40.
  EXPECT_EQ(a.bandwidthMax, a.bandwidth + 2 * 5 * 2);  // column 2N of D rows
  EXPECT_EQ(a.bandwidthMin, a.bandwidth + 4 * 5 * 2);
  BallTreeDensity b = host::readDensity(shared.get(), ARG);
  EXPECT_EQ(b.variableBandwidth, 0);
  // A shared bandwidth has no blocks of bounds. Both pointers refer to column N = 5, the first
  // leaf, at offset 10.
  EXPECT_EQ(b.bandwidthMax, b.bandwidth + 5 * 2);
  EXPECT_EQ(b.bandwidthMin, b.bandwidthMax);
  // A density is also a ball tree; an object of the density class reads too.
  BallTree t = host::readBallTree(shared.get(), ARG);
  EXPECT_EQ(t.centers, b.centers);
  Array obj = embedded::object(host::DENSITY_CLASS, embedded::copy(shared.get()));
  EXPECT_EQ(host::readDensity(obj.get(), ARG).N, 5u);
  // The view writes through to the structure's arrays.
  a.weights[7] = 42;
  EXPECT_EQ(embedded::doubles(embedded::field(perPoint.get(), "weights"))[7], 42.0);
}

TEST_F(AdapterReaders, FieldsMissingOrOfTheWrongClassOrSize) {
  const mxArray* s = perPoint.get();
  struct Case {
    const char* field;
    Array value;
    const char* expected;
  };
  std::vector<Case> cases;
  // A null value makes edited drop the field, so this case and the next test missing fields; the
  // later ones replace the field.
  cases.push_back({"means", nullptr, "density (argument 1): density field \"means\" is missing"});
  cases.push_back({"D", nullptr, "field \"D\" is missing"});
  cases.push_back({"perm", embedded::doubleMatrix(1, 10),
                   "field \"perm\" must be a 1 x 10 uint32 array (got 1 x 10 double)"});
  cases.push_back({"centers", embedded::doubleMatrix(2, 9),
                   "field \"centers\" must be a 2 x 10 double array (got 2 x 9 double)"});
  cases.push_back(
      {"weights", embedded::doubleMatrix(1, 9), "field \"weights\" must be a 1 x 10 double array"});
  cases.push_back({"lower", embedded::uint32Matrix(1, 11),
                   "field \"lower\" must be a 1 x 10 uint32 array (got 1 x 11 uint32)"});
  cases.push_back(
      {"ranges", embedded::text("abc"), "field \"ranges\" must be a 2 x 10 double array (got 1 x 3 char)"});
  // Fifteen columns fit neither form of this field, which has 2N = 10 columns when shared and 6N =
  // 30 when per-point. The message states the shared size.
  cases.push_back({"bandwidth", embedded::doubleMatrix(2, 15),
                   "field \"bandwidth\" must be a 2 x 10 double array (got 2 x 15 double)"});
  // D and N fix the expected size of the other fields, so a wrong count is reported through the
  // first array that no longer fits: D = 5 asks for 5 x 10 centers, and N = 2 in the next case for
  // 2 x 4.
  cases.push_back(
      {"D", embedded::scalar(5), "field \"centers\" must be a 5 x 10 double array (got 2 x 10 double)"});
  cases.push_back({"N", embedded::scalar(2), "field \"centers\" must be a 2 x 4 double array"});
  // N = 2^31 fits in 32 bits itself, but 2N = 2^32 does not, so it needs a message of its own
  // instead of a size computed from a wrapped product.
  cases.push_back(
      {"N", embedded::scalar(2147483648.0), "too many points for 2N node slots to fit in 32 bits"});
  cases.push_back({"N", embedded::scalar(-1), "field \"N\" must be a count from 0 to 2^32 - 1"});
  cases.push_back({"D", embedded::scalar(std::nan("")), "field \"D\" must be a count"});
  cases.push_back(
      {"N", embedded::doubleMatrix(1, 2, {5, 5}), "field \"N\" must be a 1 x 1 double (got 1 x 2 double)"});
  cases.push_back({"type", embedded::scalar(std::nan("")), "field \"type\" must hold a kernel type"});
  cases.push_back({"type", embedded::cellRow({}), "field \"type\" must be a 1 x 1 double array"});
  // The reference is not const because each value is moved into the edited structure. A case can
  // be used once only.
  for (Case& c : cases) {
    SCOPED_TRACE(c.field);
    Array bad = edited(s, c.field, std::move(c.value));
    expectReadError(bad.get(), c.expected);
  }
  expectReadError(embedded::scalar(3).get(),
                  "density (argument 1) must be a 1 x 1 density structure (got 1 x 1 double)");
  Array cell = embedded::cellRow({});
  expectReadError(cell.get(), "must be a 1 x 1 density structure (got 1 x 0 cell)");
  // A null pointer is reported as "got nothing" and must not be dereferenced while the message is
  // put together.
  expectReadError(nullptr, "must be a 1 x 1 density structure (got nothing)");
}

TEST_F(AdapterReaders, EditedLinksAreRefused) {
  const mxArray* s = shared.get();
  const uint32_t none = BallTree::NO_CHILD;
  struct Case {
    const char* field;
    size_t index;
    uint32_t value;
    const char* expected;
  };
  // For N = 5 the internal nodes are 0 to 3, slot 4 is unused and the leaves are 5 to 9. A leaf
  // names itself in leftch, lower and upper and has no right child, and perm holds 0 to 4. Each
  // case breaks one such rule: lower[0] = 6, for instance, starts the root's range after leaf 5,
  // which its children still cover.
  const std::vector<Case> cases = {
      {"leftch", 0, 100, "node 0 has a child link out of range"},
      {"rightch", 0, none, "node 0 has a child link out of range"},
      {"leftch", 1, 0, "node 1 has a child link out of range"},  // a cycle back to the root
      {"leftch", 0, 4, "node 0 has a child link out of range"},  // the unused slot N-1
      {"upper", 0, 99, "node 0 has a leaf range out of range"},
      {"lower", 0, 6, "node 0 has children that do not split its leaves"},
      {"perm", 7, 5, "node 7 has a perm entry beyond the number of points"},
      {"rightch", 6, 7, "node 6 is a leaf with a right child"},
      {"leftch", 8, 9, "node 8 is a leaf whose leftch, lower and upper do not name itself"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "[" + std::to_string(c.index) + "]");
    Array bad = withLink(s, c.field, c.index, c.value);
    expectReadError(bad.get(), c.expected);
  }
}

// The same structure with entry i of a double field set to v.
Array withValue(const mxArray* s, const char* name, size_t i, double v) {
  // The counterpart of withLink for double fields, with the same conditions: a zero-based,
  // unchecked index and a copy that leaves the source untouched.
  Array f = embedded::copy(mxGetField(s, 0, name));
  static_cast<double*>(mxGetData(f.get()))[i] = v;
  return edited(s, name, std::move(f));
}

// Values that no build gives: the message names the argument, the field and
// the first node at fault (the library's check finds it; the adapter words it).
TEST_F(AdapterReaders, EditedValuesAreRefusedNamingTheFieldAndTheNode) {
  struct Case {
    const mxArray* s;
    const char* field;
    size_t index;
    double value;
    const char* expected;
  };
  // An index is D * node + row, counted from zero, while messages count rows and columns from one
  // and nodes from zero. So 2 * 6 + 1 is row 2, column 7, node 6. In the per-point bandwidth, 2 *
  // (4 * 5 + 1) + 1 is row 2, column 22, which is node 1 in the block of lower bounds starting at
  // column 20. The root weight of 7 clashes with the five unit weights below it.
  const std::vector<Case> cases = {
      {shared.get(), "centers", 2 * 6 + 1, NAN,
       "density (argument 1): density field \"centers\" holds NaN at row 2, column 7 (node 6); every "
       "coordinate "
       "of a point must be finite"},
      {shared.get(), "weights", 9, -INFINITY,
       "density field \"weights\" holds -Inf at row 1, column 10 (node 9); every weight must be finite"},
      {shared.get(), "bandwidth", 2 * 7, 0,
       "density field \"bandwidth\" holds 0 at row 1, column 8 (node 7); every bandwidth must be positive "
       "and "
       "finite"},
      {perPoint.get(), "bandwidth", 2 * (4 * 5 + 1) + 1, -1,
       "density field \"bandwidth\" holds -1 at row 2, column 22 (node 1); every bandwidth bound must be "
       "positive"},
      {shared.get(), "ranges", 0, 0,
       "density (argument 1): density is not a built tree: node 0 has a box (\"centers\", \"ranges\") that "
       "does "
       "not contain its children's boxes in row 1 (the structure may have been edited)"},
      {shared.get(), "weights", 0, 7, "node 0 has \"weights\" 7 where its children's sum to 5"},
      {shared.get(), "means", 2 * 8, 3,
       "node 8 is a leaf whose \"means\" differ from its point (\"centers\") in row 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "[" + std::to_string(c.index) + "]");
    Array bad = withValue(c.s, c.field, c.index, c.value);
    expectReadError(bad.get(), c.expected);
  }
  // A repeated perm entry, and the chain a build never makes.
  const uint32_t first = static_cast<const uint32_t*>(mxGetData(embedded::field(shared.get(), "perm")))[5];
  Array repeated = withLink(shared.get(), "perm", 6, first);
  expectReadError(repeated.get(),
                  "node 6 has the perm entry of an earlier leaf; perm must name every point once");
}

TEST(AdapterPoints, NonFiniteCoordinatesAndWeightsAndImpossibleBandwidths) {
  // Values are stored column by column, so the fifth one, the NaN, is at row 1, column 3.
  Array points = embedded::doubleMatrix(2, 3, {0, 1, 2, 3, NAN, 5});
  Array good = embedded::doubleMatrix(2, 3, {0, 1, 2, 3, 4, 5});
  // A 3 x 1 column where the valid weights are a 1 x 3 row: the reported position has to follow
  // the array's own shape, row 2, column 1.
  Array weights = embedded::doubleMatrix(3, 1, {1, INFINITY, 1});
  Array ones = embedded::doubleMatrix(1, 3, {1, 1, 1});
  const host::Arg P{1, "points"}, W{2, "weights"}, B{3, "bandwidths"};
  // Does for any reader what expectReadError does for readDensity: the call must raise a bad-input
  // error whose message contains the expected text.
  auto expectBad = [](const std::function<void()>& f, const std::string& expected) {
    try {
      f();
      ADD_FAILURE() << "expected " << expected;
    } catch (const embedded::HostError& e) {
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
      EXPECT_EQ(e.id(), BAD_INPUT);
    }
  };
  expectBad([&] { host::readPointSet(points.get(), P, ones.get(), W); },
            "points (argument 1) holds NaN at row 1, column 3; every coordinate must be finite");
  expectBad([&] { host::readPointSet(good.get(), P, weights.get(), W); },
            "weights (argument 2) holds Inf at row 2, column 1; every weight must be finite");
  const host::PointSet ps = host::readPointSet(good.get(), P, ones.get(), W);
  // Storage supplied by the caller for a scalar that is spread over the dimensions. It needs D
  // entries, two here, and has to outlive the result that points to it.
  double column[2] = {0, 0};
  for (double h : {0.0, -0.5, double(NAN), double(INFINITY)}) {
    // The first entry is valid, so the message has to point at row 2 and not simply at the start
    // of the array.
    Array bw = embedded::doubleMatrix(2, 1, {0.1, h});
    expectBad([&] { host::readBandwidths(bw.get(), B, ps, column); },
              "bandwidths (argument 3) holds " +
                  std::string(std::isnan(h)   ? "NaN"
                              : std::isinf(h) ? "Inf"
                              : h == 0        ? "0"
                                              : "-0.5") +
                  " at row 2, column 1; every bandwidth must be positive and finite");
  }
  // A scalar is the shared bandwidth of every dimension, checked like one.
  Array scalarBw = embedded::scalar(0.3);
  const host::Bandwidths shared = host::readBandwidths(scalarBw.get(), B, ps, column);
  // The result points at the caller's column, not at the input array: the single value 0.3 was
  // written there once for each dimension.
  EXPECT_EQ(shared.values, column);
  EXPECT_EQ(shared.columns, 1u);
  EXPECT_EQ(column[0], 0.3);
  EXPECT_EQ(column[1], 0.3);
  Array negativeBw = embedded::scalar(-2);
  expectBad(
      [&] { host::readBandwidths(negativeBw.get(), B, ps, column); },
      "bandwidths (argument 3) holds -2 at row 1, column 1; every bandwidth must be positive and finite");
  // Negative and zero weights stay allowed.
  Array signs = embedded::doubleMatrix(1, 3, {-1, 0, 2});
  // Weights have to be finite but may have any sign, unlike bandwidths.
  EXPECT_EQ(host::readPointSet(good.get(), P, signs.get(), W).N, 3u);
  Array nanTol = embedded::scalar(NAN), zeroTol = embedded::scalar(0), minus = embedded::scalar(-1);
  expectBad(
      [&] {
        host::toleranceArg(nanTol.get(), {3, "tolerance"});
      },
      "tolerance (argument 3) is NaN; a tolerance must be a number (0 or less asks for exact sums)");
  // The tolerance comes back as it was given, so -1 is not raised to 0; code that uses it has to
  // treat every value of 0 or less as exact.
  EXPECT_EQ(host::toleranceArg(zeroTol.get(), {3, "tolerance"}), 0.0);
  EXPECT_EQ(host::toleranceArg(minus.get(), {3, "tolerance"}), -1.0);
}

TEST(AdapterTrees, OnePointAndEmptyStructuresRead) {
  // One point still gives 2N = 2 slots: the root in slot 0, which has no right child, and the leaf
  // in slot 1.
  Array one = buildBallTree(3, 1, {1, 2, 3}, {1});
  BallTree t = host::readBallTree(one.get(), {2, "locations"});
  EXPECT_EQ(t.N, 1u);
  EXPECT_EQ(t.rightch[0], BallTree::NO_CHILD);
  // A tree without points is valid input, so the reader has to accept arrays with no columns.
  Array none = buildBallTree(3, 0, {}, {});
  EXPECT_EQ(host::readBallTree(none.get(), {2, "locations"}).N, 0u);
  // Makes the root its own child, which would trap a descent in an endless loop. The message must
  // name the argument passed here, locations, and call the structure a ball tree instead of a
  // density.
  Array badRoot = withLink(one.get(), "leftch", 0, 0);
  try {
    host::readBallTree(badRoot.get(), {2, "locations"});
    ADD_FAILURE() << "expected an error";
  } catch (const embedded::HostError& e) {
    EXPECT_NE(std::string(e.what()).find("locations (argument 2): ball tree is not a built tree: node 0"),
              std::string::npos)
        << e.what();
  }
}

TEST(AdapterArguments, CountsAndScalars) {
  const host::Arg arg{2, "Np"};
  // Fractions are cut off towards zero: 2.7 counts as 2, and -1.9 as a signed argument gives -1,
  // not -2. The largest count is 2^32 - 1, and a uint32 scalar is accepted as well as a double.
  EXPECT_EQ(host::countArg(embedded::scalar(2.7).get(), arg), 2u);
  EXPECT_EQ(host::countArg(embedded::scalar(4294967295.0).get(), arg), 4294967295u);
  EXPECT_EQ(host::countArg(embedded::uint32Matrix(1, 1, {7}).get(), arg), 7u);
  EXPECT_EQ(host::signedArg(embedded::scalar(-1.9).get(), arg), -1);
  struct Bad {
    Array value;
    const char* expected;
  };
  std::vector<Bad> bad;
  bad.push_back({embedded::scalar(-1), "Np (argument 2) must not be negative"});
  bad.push_back({embedded::scalar(std::nan("")), "Np (argument 2) must be finite"});
  bad.push_back({embedded::scalar(INFINITY), "Np (argument 2) must be finite"});
  // 2^32 is the first value that no longer fits, one above the largest count accepted earlier in
  // this test.
  bad.push_back({embedded::scalar(4294967296.0), "Np (argument 2) must be below 2^32"});
  bad.push_back({embedded::doubleMatrix(1, 2, {1, 2}),
                 "Np (argument 2) must be a real non-negative scalar (got 1 x 2 double)"});
  bad.push_back({embedded::doubleMatrix(0, 0), "(got 0 x 0 double)"});
  bad.push_back({embedded::text("a"), "(got 1 x 1 char)"});
  for (Bad& b : bad) {
    try {
      host::countArg(b.value.get(), arg);
      ADD_FAILURE() << "expected " << b.expected;
    } catch (const embedded::HostError& e) {
      EXPECT_NE(std::string(e.what()).find(b.expected), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(host::countArg(nullptr, arg), embedded::HostError);
  EXPECT_EQ(host::checkedProduct({3, 5, 7}, "budget"), 105u);
  // A zero factor gives 0 even beside 2^40, which is itself beyond 32 bits. The next line
  // multiplies 2^16 by 2^16, which gives exactly 2^32, and must throw instead of wrapping to 0.
  EXPECT_EQ(host::checkedProduct({0, 1ull << 40}, "budget"), 0u);
  EXPECT_THROW(host::checkedProduct({65536, 65536}, "budget"), embedded::HostError);
  Array emptyCell = embedded::cellRow({});
  // An empty cell and an input that is no cell at all are both refused, so code after this reader
  // can count on at least one density.
  EXPECT_THROW(host::cellColumnsArg(emptyCell.get(), {1, "densities"}), embedded::HostError);
  EXPECT_THROW(host::cellColumnsArg(embedded::scalar(1).get(), {1, "densities"}), embedded::HostError);
}

TEST(AdapterVariates, BlocksComeFromTheHostInOrder) {
  embedded::seedVariates(1);
  // Scripted values replace the generator's output, which makes the draws predictable. Uniform and
  // normal variates are scripted separately, and each block must receive its values in script
  // order.
  embedded::scriptUniform({0.5, 0.25, 0.75});
  embedded::scriptNormal({-1, 2});
  host::VariateSource source;
  host::ScopedArray u = source.uniform(1, 3);
  host::ScopedArray z = source.normal(2, 1);
  EXPECT_EQ(std::vector<double>(u.data(), u.data() + 3), (std::vector<double>{0.5, 0.25, 0.75}));
  EXPECT_EQ(std::vector<double>(z.data(), z.data() + 2), (std::vector<double>{-1, 2}));
  host::ScopedArray sorted = host::sortAscending(u);
  EXPECT_EQ(std::vector<double>(sorted.data(), sorted.data() + 3), (std::vector<double>{0.25, 0.5, 0.75}));
  // A request for no variates must still return an array, of size 1 x 0, although the three
  // scripted uniforms are already used up.
  host::ScopedArray none = source.uniform(1, 0);
  EXPECT_EQ(mxGetN(none.get()), 0u);
}

}  // namespace
