// Input that would give silent garbage, through every plug-in that reads it:
// non-finite numbers, impossible bandwidths, NaN tolerances, edited and
// over-deep structures; the warnings on column cell arrays and an invalid
// thread cap; calls too large for the machine; and interrupts.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <thread>

#include "embedded/pluginTestSupport.h"
#include "host/variates.h"
#include "treecore/chainTree.h"
#include "treecore/trees/BallTreeDensity.h"

namespace {

using namespace dt_test;
using embedded::doubleMatrix;
using embedded::scalar;
using Vec = std::vector<double>;

// The error identifiers the calls below must end with. A test passes one of them, or BAD_INPUT, to
// expectError along with the text, so the right message under the wrong identifier still counts as
// a failure.
const std::string INTERRUPTED = "densitytrees:interrupted";
const std::string OUT_OF_MEMORY = "densitytrees:outOfMemory";

// Makes the input densities without a random generator: the same N, seed and D give the same
// density on every run. The weights are 1/N each and so sum to one, and every dimension gets
// bandwidth 0.2.
Array gaussian(size_t N, unsigned seed, size_t D = 1) {
  Vec x(D * N), w(N, 1.0 / double(N));
  // The index runs over all D * N coordinates, so the values lie in [-1, 1] without an evident
  // order. With D = 1 and seed 1 the points are sin(1), sin(8), sin(15) and so on.
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(double(i * 7 + seed));
  return buildDensity(D, N, x, w, Vec(D, 0.2));
}

// Each plug-in must refuse the bad value with BAD_INPUT and say which argument holds it, and for
// most arrays also where. Arrays are stored column by column and the messages count from one,
// which is how the positions in the expected texts follow from the literals below.
TEST(Integrity, NonFiniteAndImpossibleValuesGetTheirErrors) {
  const Array p = gaussian(6, 1), q = gaussian(6, 2);
  // Element 3 of a 2-row matrix is row 2, column 2: the columns are (0, 1), (2, Inf) and (4, 5).
  const Array nanPoints = doubleMatrix(2, 3, {0, 1, 2, INFINITY, 4, 5});
  const Array points = doubleMatrix(2, 3, {0, 1, 2, 3, 4, 5});
  const Array weights = doubleMatrix(1, 3, {1, 1, 1}), nanWeights = doubleMatrix(1, 3, {1, NAN, 1});
  const Array bw = doubleMatrix(2, 1, {0.1, 0.2}), zeroBw = doubleMatrix(2, 1, {0.1, 0});
  // A full 2 x 3 matrix gives one bandwidth per coordinate of each point, while the 2 x 1 forms
  // give one per dimension. The -2 is element 3 again, so the error must name row 2, column 2.
  const Array negativeBw = doubleMatrix(2, 3, {0.1, 0.1, 0.1, -2, 0.1, 0.1});
  const Array infBw = doubleMatrix(2, 1, {INFINITY, 0.1});
  const Array tol = scalar(1e-3), nan = scalar(NAN), three = scalar(3), ten = scalar(10), one = scalar(1);
  // With D = 1 the element index equals the node number, so index 7 is reported as column 8 (node
  // 7), and index 9 below as column 10 (node 9). The densities p and q themselves must stay
  // finite, because other cases pass them as good arguments.
  const Array nanLocations = withValue(q.get(), "centers", 7, NAN);  // leaf 7 of N = 6
  const Array nanDensity = withValue(p.get(), "weights", 9, INFINITY);
  const Array queries = doubleMatrix(1, 2, {0.5, NAN});
  const Array Q = doubleMatrix(2, 2, {1, 0, 0, -INFINITY}), b = doubleMatrix(2, 1, {1, 1});
  const Array position = embedded::text("position");
  const Array goodCells = cellOf({p.get()});
  // The first cell is good, so the error appears only if the check goes on to the second one, and
  // the message must count it as cell 2.
  const Array badCells = cellOf({p.get(), nanDensity.get()});
  // The inputs are plain pointers borrowed from the arrays above, which must therefore outlive the
  // table. The expected text may be just a part of the message, as the shortened entries show.
  struct Case {
    const char* plugin;
    int nlhs;
    std::vector<const mxArray*> inputs;
    const char* expected;
  };
  // Nearly every row has a single bad argument, so the error can have only one cause. The
  // exception is the second ballTreeNearest row, where both the tree and the queries hold NaN: the
  // error must be about the tree, the earlier argument. Several plug-ins appear with and without
  // the optional locations, because that moves the tolerance from argument 2 to argument 3.
  const std::vector<Case> cases = {
      {"ballTreeBuild",
       1,
       {nanPoints.get(), weights.get()},
       "points (argument 1) holds Inf at row 2, column 2"},
      {"ballTreeBuild",
       1,
       {points.get(), nanWeights.get()},
       "weights (argument 2) holds NaN at row 1, column 2"},
      {"densityBuild", 1, {nanPoints.get(), weights.get(), bw.get()}, "points (argument 1) holds Inf"},
      {"densityBuild", 1, {points.get(), nanWeights.get(), bw.get()}, "weights (argument 2) holds NaN"},
      {"densityBuild",
       1,
       {points.get(), weights.get(), zeroBw.get()},
       "bandwidths (argument 3) holds 0 at row 2, column 1; every bandwidth must be positive and finite"},
      {"densityBuild",
       1,
       {points.get(), weights.get(), negativeBw.get()},
       "bandwidths (argument 3) holds -2 at row 2, column 2"},
      {"densityBuild", 1, {points.get(), weights.get(), infBw.get()}, "bandwidths (argument 3) holds Inf"},
      {"densityEvaluate",
       1,
       {p.get(), nanLocations.get(), tol.get()},
       "locations (argument 2): ball tree field \"centers\" holds NaN at row 1, column 8 (node 7)"},
      {"densityEvaluate",
       1,
       {nanDensity.get(), tol.get()},
       "density (argument 1): density field \"weights\" holds Inf at row 1, column 10 (node 9)"},
      {"densityEvaluate", 1, {p.get(), nan.get()}, "tolerance (argument 2) is NaN"},
      {"densityEvaluate", 1, {p.get(), q.get(), nan.get()}, "tolerance (argument 3) is NaN"},
      {"densityGradient", 1, {p.get(), nan.get(), tol.get(), position.get()}, "tolEval (argument 2) is NaN"},
      {"densityGradient",
       1,
       {p.get(), q.get(), tol.get(), nan.get(), position.get()},
       "tolGrad (argument 4) is NaN"},
      {"densityGradient",
       1,
       {p.get(), nanLocations.get(), tol.get(), tol.get(), position.get()},
       "locations (argument 2): ball tree field \"centers\" holds NaN"},
      {"squaredDifferenceIntegral", 1, {p.get(), q.get(), nan.get()}, "tolerance (argument 3) is NaN"},
      {"squaredDifferenceIntegral",
       1,
       {p.get(), nanDensity.get(), tol.get()},
       "p2 (argument 2): density field"},
      {"productSampleEpsilon", 2, {goodCells.get(), ten.get(), nan.get()}, "tolerance (argument 3) is NaN"},
      {"productSampleEpsilon",
       2,
       {badCells.get(), ten.get(), tol.get()},
       "cell 2 of densities (argument 1): density field \"weights\" holds Inf"},
      {"productSampleExact",
       2,
       {badCells.get(), ten.get()},
       "cell 2 of densities (argument 1): density field"},
      {"ballTreeNearest",
       1,
       {p.get(), queries.get(), three.get()},
       "queries (argument 2) holds NaN at row 1, column 2; every coordinate must be finite"},
      {"ballTreeNearest",
       1,
       {nanLocations.get(), queries.get(), three.get()},
       "tree (argument 1): ball tree field"},
      {"reducedSetWeights", 1, {Q.get(), b.get()}, "Q (argument 1) holds -Inf at row 2, column 2"},
  };
  for (const Case& c : cases) {
    embedded::Plugin plugin(c.plugin);
    expectError(plugin, c.nlhs, c.inputs, c.expected, BAD_INPUT);
  }
  // These four get a loop of their own because their message says "density 2 of densities" where
  // the productSample plug-ins say "cell 2 of densities".
  for (const char* sampler :
       {"gibbsProduct1", "gibbsProduct2", "gibbsProductMultiscale1", "gibbsProductMultiscale2"}) {
    embedded::Plugin plugin(sampler);
    expectError(plugin, 2, {badCells.get(), ten.get(), one.get()},
                "density 2 of densities (argument 1): density field \"weights\" holds Inf", BAD_INPUT);
  }
  // The bad density is wrapped in an object here, and the check must still find it inside. The
  // object receives a copy, so nanDensity keeps its own owner.
  const Array object = embedded::object("vesk", embedded::copy(nanDensity.get()));
  embedded::Plugin entropy("entropyDirection");
  expectError(entropy, 1, {object.get()}, "density (argument 1): density field \"weights\" holds Inf",
              BAD_INPUT);
}

// A cell array of several rows: the first cells in linear order, one per
// column, are the densities (as defined); a warning says how many others
// were ignored. A row gives no warning.
TEST(Integrity, ColumnCellArraysWarnAndKeepTheirResult) {
  // The two densities differ in size and values, and the third cell is no density at all, so a
  // plug-in that used more than the first cell could hardly give the same result as the row
  // holding p alone.
  const Array p = gaussian(5, 3), q = gaussian(4, 4);
  Array column(mxCreateCellMatrix(3, 1));
  // The cell array takes ownership of what is put into it and frees it with itself, hence the
  // release: otherwise the copy would be freed twice.
  mxSetCell(column.get(), 0, embedded::copy(p.get()).release());
  mxSetCell(column.get(), 1, embedded::copy(q.get()).release());
  mxSetCell(column.get(), 2, scalar(7).release());  // never read
  const Array row = cellOf({p.get()});
  const Array np = scalar(6), it = scalar(2), tol = scalar(0);
  struct Case {
    const char* plugin;
    std::vector<const mxArray*> rest;
  };
  const std::vector<Case> cases = {{"gibbsProduct1", {np.get(), it.get()}},
                                   {"gibbsProductMultiscale2", {np.get(), it.get()}},
                                   {"productSampleEpsilon", {np.get(), tol.get()}},
                                   {"productSampleExact", {np.get()}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plugin);
    embedded::Plugin plugin(c.plugin);
    std::vector<const mxArray*> inputs = {column.get()};
    inputs.insert(inputs.end(), c.rest.begin(), c.rest.end());
    // Both calls start from the same seed and so draw the same variates. Without this the outputs
    // of the column and the row could not be compared for exact equality.
    embedded::seedVariates(5);
    auto fromColumn = plugin.call(2, inputs);
    // An assertion that ends the test, because the lines below index the first warning. The list
    // covers the latest call alone: after the row call it must be empty again.
    ASSERT_EQ(embedded::warnings().size(), 1u);
    EXPECT_EQ(embedded::warnings()[0].id, "densitytrees:cellShape");
    EXPECT_NE(embedded::warnings()[0].message.find(
                  "densities (argument 1) is a 3 x 1 cell array: its first cell in "
                  "linear order (one per column) is the density and the other 2 "
                  "cells are ignored"),
              std::string::npos)
        << embedded::warnings()[0].message;
    // Only the first argument changes between the two calls; the sample count and the other
    // settings stay the same.
    inputs[0] = row.get();
    embedded::seedVariates(5);
    auto fromRow = plugin.call(2, inputs);
    EXPECT_TRUE(embedded::warnings().empty());
    for (size_t k = 0; k < 2; ++k)
      EXPECT_EQ(embedded::doubles(fromColumn[0].get()), embedded::doubles(fromRow[0].get()));
    EXPECT_EQ(embedded::uint32s(fromColumn[1].get()), embedded::uint32s(fromRow[1].get()));
  }
}

// The steps depend on their order, since the plug-in remembers each invalid value it has warned
// about and not just the last one. "abc" warns at first, then stays silent both on direct
// repetition and after the valid "2" in between; "0" likewise. "1x" warns because a number
// followed by other characters is not accepted as 1.
TEST(Integrity, AnInvalidThreadCapWarnsOncePerValue) {
  const Array p = gaussian(20, 5), tol = scalar(1e-3);
  // One plug-in object serves all the steps, so that what it remembers from one call is still
  // there in the next.
  embedded::Plugin plugin("densityEvaluate");
  struct Step {
    const char* value;
    bool warns;
  };
  const std::vector<Step> steps = {{"abc", true}, {"abc", false}, {"0", true},  {"-3", true},
                                   {"2", false},  {"abc", false}, {"0", false}, {"1x", true}};
  for (const Step& s : steps) {
    // The last argument makes setenv replace the value left by the previous step.
    setenv("DENSITYTREES_THREADS", s.value, 1);
    auto out = plugin.call(1, {p.get(), tol.get()});
    ASSERT_EQ(embedded::warnings().size(), s.warns ? 1u : 0u) << s.value;
    if (s.warns) {
      EXPECT_EQ(embedded::warnings()[0].id, "densitytrees:threads");
      EXPECT_NE(embedded::warnings()[0].message.find(std::string("DENSITYTREES_THREADS is \"") + s.value +
                                                     "\", which is not a positive integer"),
                std::string::npos);
    }
  }
  // The environment belongs to the whole process, so the last value would otherwise carry over
  // into later tests.
  unsetenv("DENSITYTREES_THREADS");
}

// Requests within the 32-bit limits whose outputs and variates exceed the
// machine's memory end at once, before the host is asked for anything.
TEST(Integrity, CallsLargerThanTheMachineAreRefusedBeforeAllocating) {
  // Computed in double so that the product of page count and page size cannot overflow an integer
  // type.
  const double memory = double(sysconf(_SC_PHYS_PAGES)) * double(sysconf(_SC_PAGESIZE));
  // On a larger machine the calls would not be refused but would really run. For scale, 2e9 values
  // of type double alone take 16e9 bytes, before any indices or variates.
  if (memory > 60e9) GTEST_SKIP() << "the requests below fit in this machine's memory";
  const Array p = gaussian(4, 6), cells = cellOf({p.get()});
  const Array two = cellOf({p.get(), p.get()});
  // The limit is 2^31 - 1, the largest signed 32-bit integer, so the request passes the range
  // check on the count and has to be stopped by the memory check.
  const Array huge = scalar(2e9), zero = scalar(0), limit = scalar(2147483647.0), tol = scalar(1e-3);
  struct Case {
    const char* plugin;
    std::vector<const mxArray*> inputs;
  };
  const std::vector<Case> cases = {{"gibbsProduct1", {cells.get(), huge.get(), zero.get()}},
                                   {"gibbsProduct2", {cells.get(), huge.get(), zero.get()}},
                                   {"productSampleEpsilon", {two.get(), limit.get(), tol.get()}},
                                   {"productSampleExact", {two.get(), limit.get()}}};
  for (const Case& c : cases) {
    embedded::Plugin plugin(c.plugin);
    // Just the start of the message is compared, as the amounts that follow depend on the plug-in
    // and the machine.
    expectError(plugin, 2, c.inputs, "this call needs ", OUT_OF_MEMORY);
    // An empty callback list shows that no variates were requested, and the zero count below that
    // the host had no arrays to reclaim after the error. Together they place the refusal ahead of
    // all the work.
    EXPECT_TRUE(embedded::callbacks().empty()) << c.plugin << ": the host was asked for variates";
    EXPECT_EQ(embedded::lastCall().reclaimedOnError, 0u) << c.plugin << ": something was allocated";
  }
}

// The calls that can run long stop when the host reports an interrupt: the
// first poll reports it here, and the call ends with its error, leaving
// nothing behind; the next call runs as usual.
TEST(Integrity, InterruptedCallsEndWithTheirError) {
  const Array p = gaussian(40, 7, 2), q = gaussian(30, 8, 2);
  const Array cells = cellOf({p.get(), q.get()});
  const Array tol = scalar(1e-3), np = scalar(5), it = scalar(2), k = scalar(3);
  const Array points = doubleMatrix(2, 4, {0, 0, 1, 1, 2, 2, 3, 3}),
              weights = doubleMatrix(1, 4, {1, 1, 1, 1});
  const Array bw = doubleMatrix(2, 1, {0.1, 0.1}), queries = doubleMatrix(2, 2, {0, 0, 1, 1});
  const Array position = embedded::text("position"),
              object = embedded::object("vesk", embedded::copy(p.get()));
  const Array Q = doubleMatrix(2, 2, {1, 0.5, 0.5, 1}), b = doubleMatrix(2, 1, {0.7, 0.6});
  // The large density and the zero tolerance go together in the densityEvaluate case below: a call
  // on small inputs could finish before it reaches its first poll, and then no interrupt would be
  // seen.
  const Array two = scalar(2), three = scalar(3), big = gaussian(2000, 12, 2), exact = scalar(0);
  const Array scott = embedded::text("scott"), likelihood = embedded::text("likelihood");
  struct Case {
    const char* plugin;
    int nlhs;
    std::vector<const mxArray*> inputs;
  };
  // reducedSetWeights and densityBandwidth appear twice with a different last argument, which
  // selects the method, so that each of these methods must poll as well.
  const std::vector<Case> cases = {
      {"ballTreeBuild", 1, {points.get(), weights.get()}},
      {"densityBuild", 1, {points.get(), weights.get(), bw.get()}},
      {"densityEvaluate", 1, {big.get(), big.get(), exact.get()}},  // polled every few hundred node pairs
      {"densityGradient", 1, {p.get(), tol.get(), tol.get(), position.get()}},
      {"gibbsProduct1", 2, {cells.get(), np.get(), it.get()}},
      {"gibbsProduct2", 2, {cells.get(), np.get(), it.get()}},
      {"gibbsProductMultiscale1", 2, {cells.get(), np.get(), it.get()}},
      {"gibbsProductMultiscale2", 2, {cells.get(), np.get(), it.get()}},
      {"squaredDifferenceIntegral", 1, {p.get(), q.get(), tol.get()}},
      {"productSampleEpsilon", 2, {cells.get(), np.get(), tol.get()}},
      {"productSampleExact", 2, {cells.get(), np.get()}},
      {"entropyDirection", 1, {object.get()}},
      {"ballTreeNearest", 2, {p.get(), queries.get(), k.get()}},
      {"reducedSetWeights", 1, {Q.get(), b.get(), two.get()}},
      {"reducedSetWeights", 1, {Q.get(), b.get(), three.get()}},
      {"densitySample", 2, {p.get(), np.get()}},
      {"densityBandwidth", 1, {points.get(), weights.get(), scott.get()}},
      {"densityBandwidth", 1, {points.get(), weights.get(), likelihood.get()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plugin);
    embedded::Plugin plugin(c.plugin);
    // Has to be set anew for each case, because it is switched off again before the second call.
    embedded::interruptAfterPolls(1);
    expectError(plugin, c.nlhs, c.inputs, "interrupted by the user (Ctrl-C)", INTERRUPTED);
    // Shows that the plug-in did ask the host, so the error came by way of a poll.
    EXPECT_GE(embedded::interruptPolls(), 1u);
    // Both the poll trigger and the pending flag must be cleared, or the repeated call would be
    // interrupted too.
    embedded::interruptAfterPolls(0);
    embedded::setInterruptPending(false);
    // A host error is thrown as an exception, so this call needs no check of its own: a failure
    // ends the test. Its outputs are dropped at the end of the statement, before the leak check
    // looks at what is left.
    plugin.call(c.nlhs, c.inputs);
    expectNoLeak();
  }
}

// An interrupt that arrives while worker threads compute: the calling thread,
// which waits for them, still notices it and stops them.
TEST(Integrity, AnInterruptStopsTheWorkersOfAParallelCall) {
  // The standard library may return 0 when the number is unknown; that also skips the test.
  const unsigned hardware = std::thread::hardware_concurrency();
  if (hardware < 2) GTEST_SKIP() << "one hardware thread";
  setenv("DENSITYTREES_THREADS", "4", 1);
  // The work must last well beyond the 50 ms delay below, or the call would finish before the
  // interrupt arrives. Evaluating 60000 points in three dimensions against themselves at a tight
  // tolerance provides it.
  const Array p = gaussian(60000, 9, 3), tol = scalar(1e-6);
  embedded::Plugin plugin("densityEvaluate");
  embedded::setInterruptPending(false);
  // Plays the user: it raises the flag from a second thread while this one is inside the plug-in
  // call.
  std::thread user([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    embedded::setInterruptPending(true);
  });
  expectError(plugin, 1, {p.get(), p.get(), tol.get()}, "interrupted by the user", INTERRUPTED);
  // The join must come before the flag is cleared, since a late thread could otherwise set it
  // again for the tests that follow. A std::thread that is destroyed without being joined would
  // also end the program.
  user.join();
  embedded::setInterruptPending(false);
  unsetenv("DENSITYTREES_THREADS");
}

// Large variate blocks come from the host in parts, with the interrupt
// polled between them (the host's own generator does not answer Ctrl-C while
// it fills one array): an interrupt ends the call after the first part.
TEST(Integrity, LargeVariateBlocksAreFetchedInPartsThatAnInterruptStops) {
  // Five more than one part, so that each block needs exactly two fetches: a full one and a
  // remainder of 5.
  const Array p = gaussian(10, 3, 1), n = scalar(double(host::FETCH_PART) + 5);
  embedded::Plugin plugin("densitySample");
  embedded::seedVariates(7);
  plugin.call(2, {p.get(), n.get()});
  std::vector<std::string> calls;
  for (const embedded::CallRecord& c : embedded::callbacks())
    calls.push_back(c.name + " " + std::to_string(c.m) + "x" + std::to_string(c.n));
  // Each block is made whole without the host's "zeros" (which would fill it
  // first, without a look at the interrupt) and filled part by part; the
  // outputs likewise.
  const std::string part = std::to_string(host::FETCH_PART);
  // With D = 1 each block has a single row. The uniform block is fetched completely before the
  // normal one starts, which gives four requests in this fixed order.
  EXPECT_EQ(calls, (std::vector<std::string>{"rand 1x" + part, "rand 1x5", "randn 1x" + part, "randn 1x5"}));
  // The flag is already set when the call begins, so the first poll that follows a fetch must end
  // it.
  embedded::setInterruptPending(true);
  expectError(plugin, 2, {p.get(), n.get()}, "interrupted by the user (Ctrl-C)", INTERRUPTED);
  embedded::setInterruptPending(false);
  // Ends the test if the list is empty, because back() on an empty list is undefined. The list
  // holds the failed call's requests only, so the four from before do not count.
  ASSERT_GE(embedded::callbacks().size(), 1u);
  EXPECT_EQ(embedded::callbacks().back().name, "rand");
  EXPECT_EQ(embedded::callbacks().size(), 1u);  // one part
  expectNoLeak();
}

// Makes density structure s a chain (see chainTree.h), in place.
void makeChain(mxArray* s) {
  // A view on the structure: its pointers are set to the data of the fields in s, so what relink
  // writes through them changes s itself. The structure must have all the fields named here with
  // these element types, as nothing is checked.
  BallTreeDensity d;
  d.D = static_cast<uint32_t>(mxGetScalar(mxGetField(s, 0, "D")));
  d.N = static_cast<uint32_t>(mxGetScalar(mxGetField(s, 0, "N")));
  auto doubles = [&](const char* name) { return static_cast<double*>(mxGetData(mxGetField(s, 0, name))); };
  auto links = [&](const char* name) { return static_cast<uint32_t*>(mxGetData(mxGetField(s, 0, name))); };
  d.centers = doubles("centers");
  d.ranges = doubles("ranges");
  d.weights = doubles("weights");
  d.means = doubles("means");
  d.bandwidth = doubles("bandwidth");
  d.lower = links("lower");
  d.upper = links("upper");
  d.leftch = links("leftch");
  d.rightch = links("rightch");
  d.perm = links("perm");
  d.setBandwidthBounds();
  chain_tree::relink(d);
}

// The chain through every plug-in that walks trees, in a child process so
// that a crash is seen as one: each call must end with an error naming the
// split, never with a crash or a value.
TEST(Integrity, AChainOfAHundredThousandNodesIsRefusedByEveryPlugin) {
  Array chain = gaussian(100000, 10);
  // Must come before the cell array and the object are made, because the object receives a copy
  // and would otherwise hold the intact tree.
  makeChain(chain.get());
  const Array p = gaussian(50, 11), tol = scalar(1e-3), ten = scalar(10), one = scalar(1), k = scalar(3);
  const Array queries = doubleMatrix(1, 2, {0, 0.5}), position = embedded::text("position");
  const Array cells = cellOf({chain.get(), p.get()});
  const Array object = embedded::object("vesk", embedded::copy(chain.get()));
  struct Case {
    const char* plugin;
    int nlhs;
    std::vector<const mxArray*> inputs;
  };
  // The chain stands in each tree position that matters: as density, as locations, inside a cell
  // array next to a good density, and inside an object. A walk that recursed once per level could
  // exhaust the stack on it.
  const std::vector<Case> cases = {
      {"densityEvaluate", 1, {chain.get(), tol.get()}},
      {"densityEvaluate", 1, {p.get(), chain.get(), tol.get()}},
      {"densityGradient", 1, {chain.get(), tol.get(), tol.get(), position.get()}},
      {"gibbsProduct1", 2, {cells.get(), ten.get(), one.get()}},
      {"gibbsProduct2", 2, {cells.get(), ten.get(), one.get()}},
      {"gibbsProductMultiscale1", 2, {cells.get(), ten.get(), one.get()}},
      {"gibbsProductMultiscale2", 2, {cells.get(), ten.get(), one.get()}},
      {"squaredDifferenceIntegral", 1, {chain.get(), chain.get(), tol.get()}},
      {"productSampleEpsilon", 2, {cells.get(), ten.get(), tol.get()}},
      {"productSampleExact", 2, {cells.get(), ten.get()}},
      {"entropyDirection", 1, {object.get()}},
      {"ballTreeNearest", 2, {chain.get(), queries.get(), k.get()}},
  };
  // Everything was built before the fork, so the child finds the same arrays at the same addresses
  // in its own copy of the memory.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child reports through its exit status and stderr, since test failures recorded in its
    // copy of the memory would never reach the parent. It goes on after a failure, so one run
    // lists every plug-in that misbehaves.
    int status = 0;
    for (const Case& c : cases) {
      embedded::Plugin plugin(c.plugin);
      try {
        plugin.call(c.nlhs, c.inputs);
        std::fprintf(stderr, "%s accepted the chain\n", c.plugin);
        status = 1;
      } catch (const embedded::HostError& e) {
        // Both the identifier and the text must match. An error for some other reason would not
        // show that the uneven split was noticed, here already at node 0.
        if (e.id() != BAD_INPUT ||
            std::string(e.what()).find("node 0 has children that do not split its leaves in "
                                       "half") == std::string::npos) {
          std::fprintf(stderr, "%s: %s\n", c.plugin, e.what());
          status = 1;
        }
      }
    }
    // Leaves at once, without exit handlers or static destructors, so the child neither goes on
    // with the remaining tests nor repeats the parent's cleanup.
    _exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // WTERMSIG has a meaning only if the child was ended by a signal, which is the case in which
  // this message is printed.
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
