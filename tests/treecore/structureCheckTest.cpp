// The structure checks on trees a build made (every one must pass, whatever
// its size, kernel, bandwidth layout or weights) and on the same trees with one
// entry edited (each must name the field and the first node at fault).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "chainTree.h"
#include "fixtures.h"
#include "treecore/trees/StructureCheck.h"
#include "treecore/trees/TreeStorage.h"

namespace {

using index = BallTree::index;
using structure::Problem;

// Builds small and large trees from seeded random input, damages one or two entries in a copy or a
// fresh build, and compares the reported kind, field and node with what the order of the checks
// implies. Each edit test first requires the untouched tree to pass, so a later report can only
// come from the edit. Edits are written to the storage, and the check reads them through a view
// taken afterwards. The last tests require the same report whatever the thread count, and after an
// earlier pass was remembered.
DensityStorage randomDensity(index D, index N, bool perPoint, uint32_t type, unsigned seed,
                             double lowestWeight = 0.1) {
  fixtures::Random random(seed);
  const std::vector<double> points = random.uniforms(size_t(D) * N, -2, 2),
                            weights = random.uniforms(N, lowestWeight, 1),
                            bw = random.uniforms(size_t(D) * (perPoint ? N : 1), 0.05, 0.5);
  return DensityStorage::build(D, N, points.data(), weights.data(), bw.data(), perPoint ? N : 1, type);
}

TEST(StructureCheck, EveryBuiltTreePasses) {
  // Zero dimensions and zero points are included, so empty arrays have to pass too. With N = 0 the
  // per-point layout also has no bandwidth column at all.
  for (index D : {0u, 1u, 3u})
    for (index N : {0u, 1u, 2u, 3u, 5u, 17u, 200u})
      for (bool perPoint : {false, true})
        for (uint32_t type : {0u, 1u, 2u, 7u})
          for (double lowestWeight : {0.1, -1.0}) {  // negative weights are allowed
            SCOPED_TRACE("D " + std::to_string(D) + " N " + std::to_string(N) + " type " +
                         std::to_string(type) + (perPoint ? " per point" : " shared") + " lowest weight " +
                         std::to_string(lowestWeight));
            // The seed depends on N and D only, and points are drawn before weights and
            // bandwidths. The same points therefore come back for each kernel type and bandwidth
            // layout, and a failure in just one of them is not due to different points.
            DensityStorage s = randomDensity(D, N, perPoint, type, 11 * N + D, lowestWeight);
            const Problem p = structure::checkDensity(s.view());
            EXPECT_FALSE(p) << p.field << " node " << p.node << ": " << p.detail;
            EXPECT_FALSE(structure::checkTree(s.view()));
          }
}

TEST(StructureCheck, DuplicatePointsZeroWeightsAndLargeSpreadsPass) {
  // Twenty equal points in 2-D give internal boxes of no extent, and the zero weights give every
  // node a total of 0, which no mean can be divided by.
  const std::vector<double> same(40, 1.5), zeros(20, 0.0);
  const std::vector<double> bw = {0.1, 0.2};
  for (uint32_t type : {0u, 1u, 2u}) {
    DensityStorage s = DensityStorage::build(2, 20, same.data(), zeros.data(), bw.data(), 1, type);
    EXPECT_FALSE(structure::checkDensity(s.view()));
  }
  // Points far apart and near each other at once: rounding in the moments.
  std::vector<double> points = {1e8, 1e8 + 1e-3, -1e8, 3, 3 + 1e-9, 1e-300};
  // Squares near 1e16 have neighbouring doubles 2 apart, so a bandwidth of 1e-4 added to one
  // vanishes. The check has to accept rounding of that size.
  std::vector<double> w = {0.3, 0.2, 0.1, 0.15, 0.15, 0.1}, h = {1e-4};
  for (uint32_t type : {0u, 1u, 2u}) {
    DensityStorage s = DensityStorage::build(1, 6, points.data(), w.data(), h.data(), 1, type);
    const Problem p = structure::checkDensity(s.view());
    EXPECT_FALSE(p) << p.field << " node " << p.node << ": " << p.detail;
  }
}

// One fault and the exact report it must cause. An edit may upset several nodes or rules at once;
// the expected values then say which of them the check reaches first.
struct Edit {
  const char* what;
  std::function<void(DensityStorage&)> apply;
  Problem::Kind kind;
  const char* field;
  index node;  // the first node at fault
};

// One tree of 8 points in 2-D, its internal nodes 0 .. 6 and leaves 8 .. 15.
TEST(StructureCheck, EachEditedFieldIsNamedAtTheFirstNodeAtFault) {
  const index N = 8, D = 2;
  const auto leftOf = [](DensityStorage& s, index i) { return s.leftch[i]; };
  // Entries are stored by node, at D * node + dimension, so 2 * 10 + 1 is the second coordinate of
  // node 10. The expected nodes also pin the order of the checks. An infinite leaf weight spoils
  // the sums above it, yet it is reported as a bad entry at the leaf. A doubled weight at node 2
  // upsets its parent's sum as well, yet node 2 is named, because children are compared before
  // their parents.
  const std::vector<Edit> edits = {
      {"a leaf coordinate NaN", [](DensityStorage& s) { s.centers[2 * 10 + 1] = NAN; }, Problem::Entry,
       "centers", 10},
      {"a leaf weight Inf", [](DensityStorage& s) { s.weights[12] = INFINITY; }, Problem::Entry, "weights",
       12},
      {"a leaf with a box", [](DensityStorage& s) { s.ranges[2 * 9] = 0.1; }, Problem::Mismatch, "ranges", 9},
      {"an internal box set to 0", [](DensityStorage& s) { s.ranges[2 * 3] = s.ranges[2 * 3 + 1] = 0; },
       Problem::Mismatch, "ranges", 3},
      {"an internal centre moved", [](DensityStorage& s) { s.centers[2 * 1] += 1; }, Problem::Mismatch,
       "ranges", 1},
      {"an internal weight doubled", [](DensityStorage& s) { s.weights[2] *= 2; }, Problem::Mismatch,
       "weights", 2},
      {"perm repeated", [](DensityStorage& s) { s.perm[13] = s.perm[11]; }, Problem::Link, "perm", 13},
      {"a leaf mean moved",
       [&](DensityStorage& s) {
         // Three steps to the left lead from the root of an 8-point tree to a leaf, halving 8 to
         // 4, 2 and 1. The expected report relies on this being slot 8, the first leaf.
         const index leaf = leftOf(s, leftOf(s, leftOf(s, 0)));  // the first leaf of the tree
         s.means[2 * leaf] += 1e-6;
       },
       Problem::Mismatch, "means", 8},
      {"an internal mean moved", [](DensityStorage& s) { s.means[2 * 4 + 1] += 0.01; }, Problem::Mismatch,
       "means", 4},
      {"a leaf bandwidth 0", [](DensityStorage& s) { s.bandwidth[2 * 14] = 0; }, Problem::Entry, "bandwidth",
       14},
      {"a leaf bandwidth negative", [](DensityStorage& s) { s.bandwidth[2 * 9 + 1] = -0.1; }, Problem::Entry,
       "bandwidth", 9},
      {"a leaf's shared bandwidth changed", [](DensityStorage& s) { s.bandwidth[2 * 11] *= 1.5; },
       Problem::Mismatch, "bandwidth", 11},
      {"an internal bandwidth changed", [](DensityStorage& s) { s.bandwidth[2 * 5] *= 1.01; },
       Problem::Mismatch, "bandwidth", 5},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.what);
    // Rebuilt from the same seed for each edit, so faults do not pile up and the node numbers in
    // the table keep their meaning.
    DensityStorage s = randomDensity(D, N, false, 0, 5);
    ASSERT_FALSE(structure::checkDensity(s.view()));
    e.apply(s);
    const Problem p = structure::checkDensity(s.view());
    EXPECT_EQ(p.kind, e.kind) << p.detail;
    EXPECT_STREQ(p.field, e.field) << p.detail;
    EXPECT_EQ(p.node, e.node) << p.detail;
    EXPECT_FALSE(p.detail.empty());
  }
}

TEST(StructureCheck, EditedPerPointBandwidthBlocks) {
  const index N = 8, D = 2;
  // Here half is 32. The first block holds the bandwidths themselves, the second the largest below
  // each node and the third the smallest. Node 10's largest starts at 32 + 20 = 52, and node 15's
  // second smallest is 64 + 31 = 95, the last entry of the array.
  const size_t half = 2 * size_t(N) * D;  // one block of D x 2N
  // A leaf's two bounds must equal its own bandwidth, so a factor of 2 is already a fault there.
  // An internal bound only has to enclose its children's. Bandwidths are drawn from 0.05 to 0.5,
  // so a largest of 1e-3 and a smallest of 10 are wrong whichever values came up.
  const std::vector<Edit> edits = {
      {"a leaf's largest bandwidth not its own", [&](DensityStorage& s) { s.bandwidth[half + 2 * 10] *= 2; },
       Problem::Mismatch, "bandwidth", 10},
      {"a leaf's smallest bandwidth not its own",
       [&](DensityStorage& s) { s.bandwidth[2 * half + 2 * 15 + 1] /= 2; }, Problem::Mismatch, "bandwidth",
       15},
      {"an internal largest bandwidth below a child's",
       [&](DensityStorage& s) { s.bandwidth[half + 2 * 0] = 1e-3; }, Problem::Mismatch, "bandwidth", 0},
      {"an internal smallest bandwidth above a child's",
       [&](DensityStorage& s) { s.bandwidth[2 * half + 2 * 3] = 10; }, Problem::Mismatch, "bandwidth", 3},
      {"an internal smallest bandwidth 0", [&](DensityStorage& s) { s.bandwidth[2 * half + 2 * 2 + 1] = 0; },
       Problem::Entry, "bandwidth", 2},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.what);
    DensityStorage s = randomDensity(D, N, true, 0, 6);
    ASSERT_FALSE(structure::checkDensity(s.view()));
    e.apply(s);
    const Problem p = structure::checkDensity(s.view());
    EXPECT_EQ(p.kind, e.kind) << p.detail;
    EXPECT_STREQ(p.field, e.field) << p.detail;
    EXPECT_EQ(p.node, e.node) << p.detail;
  }
  // Looser bounds than the build's are still bounds.
  DensityStorage s = randomDensity(D, N, true, 0, 6);
  // The root has no parent whose bounds could be upset, so its own can be widened alone: the
  // largest of dimension 0 goes up and the smallest of dimension 1 goes down.
  s.bandwidth[half + 0] *= 2;
  s.bandwidth[2 * half + 1] /= 2;
  EXPECT_FALSE(structure::checkDensity(s.view()));
}

DensityStorage chain(index N) {
  DensityStorage s = randomDensity(1, N, false, 0, 9);
  BallTreeDensity d = s.view();
  // The relinking goes through a view that is gone on return, so the test depends on its changes
  // reaching the arrays of s.
  chain_tree::relink(d);
  return s;
}

TEST(StructureCheck, TreesDeeperThanABuildAreRefused) {
  for (index N : {3u, 8u, 1000u}) {
    DensityStorage s = chain(N);
    const Problem p = structure::checkDensity(s.view());
    EXPECT_EQ(p.kind, Problem::Link);
    EXPECT_STREQ(p.field, "upper");
    EXPECT_EQ(p.node, 0u);
    // Other broken links could also be reported as a Link fault, so the wording is matched to make
    // sure the uneven split is the reason given.
    EXPECT_NE(p.detail.find("in half"), std::string::npos) << p.detail;
  }
}

TEST(StructureCheck, BallTreesAreCheckedWithoutTheirKernels) {
  std::vector<double> points = {3, 1, 2, 8}, w = {0.2, 0.3, 0.5, 1};
  BallTreeStorage s = BallTreeStorage::build(1, 4, points.data(), w.data());
  EXPECT_FALSE(structure::checkTree(s.view()));
  s.weights[0] = 0;  // the root
  const Problem p = structure::checkTree(s.view());
  EXPECT_EQ(p.kind, Problem::Mismatch);
  EXPECT_STREQ(p.field, "weights");
  EXPECT_EQ(p.node, 0u);
  // The weights 0.2, 0.3, 0.5 and 1 add up to 2. Only the start of the number is matched, so
  // digits printed after it do no harm.
  EXPECT_NE(p.detail.find("where its children's sum to 2"), std::string::npos) << p.detail;
}

// A tree large enough for the check to split each step over threads: with
// two faults, one early in its step's order and one in an earlier chunk but
// later in that order (or in a later step), every thread count names the
// first, as one thread does.
TEST(StructureCheck, ThreadsNameTheSameFirstProblem) {
  const index N = 200000, D = 2;
  // Leaves fill slots N to 2N - 1 and internal nodes 0 to N - 2, so these are 399999 and 199998.
  // Slot N - 1 belongs to neither.
  const index lastLeaf = 2 * N - 1, lastInternal = N - 2;
  struct TwoFaults {
    const char* what;
    std::function<void(DensityStorage&)> apply;
    const char* field;
    index node;
  };
  const std::vector<TwoFaults> cases = {
      {"two leaves repeating a perm entry",
       [&](DensityStorage& s) {
         // Both edits create a repeat. The later slot of a pair is the one at fault, and of the
         // two, N + 1000 comes before the last leaf.
         s.perm[lastLeaf] = s.perm[N];
         s.perm[N + 1000] = s.perm[N + 5];
       },
       "perm", N + 1000},
      {"a late leaf's perm beyond N, an early internal link",
       [&](DensityStorage& s) {
         // Valid entries are 0 to N - 1. The perm step comes before the internal links, so the
         // last leaf is named although node 1 has the lower number.
         s.perm[lastLeaf] = N;
         s.leftch[1] = 0;
       },
       "perm", lastLeaf},
      {"a late leaf's coordinate NaN, an early leaf's weight NaN",
       [&](DensityStorage& s) {
         // Coordinates of all the leaves are checked before any weight, so the last leaf is
         // reported ahead of the first.
         s.centers[size_t(D) * lastLeaf + 1] = NAN;
         s.weights[N] = NAN;
       },
       "centers", lastLeaf},
      {"two internal weights doubled",
       [&](DensityStorage& s) {
         // Internal nodes are compared from the highest number down, so N - 2 comes before node 1.
         s.weights[1] *= 2;
         s.weights[lastInternal] *= 2;
       },
       "weights", lastInternal},
      {"an early internal bandwidth, a late leaf's mean",
       [&](DensityStorage& s) {
         // Means are compared before bandwidths, which puts the last leaf ahead of internal node
         // 1.
         s.bandwidth[size_t(D) * 1] *= 1.01;
         s.means[size_t(D) * lastLeaf] += 1e-6;
       },
       "means", lastLeaf},
      {"two internal means moved",
       [&](DensityStorage& s) {
         s.means[size_t(D) * 2] += 0.01;
         s.means[size_t(D) * (lastInternal - 1)] += 0.01;
       },
       "means", lastInternal - 1},
  };
  DensityStorage built = randomDensity(D, N, false, 0, 12);
  for (unsigned threads : {1u, 4u}) EXPECT_FALSE(structure::checkDensity(built.view(), threads));
  for (const TwoFaults& c : cases) {
    SCOPED_TRACE(c.what);
    // The edits must stay in this copy. If they reached the shared build, later cases would start
    // with the faults of earlier ones.
    DensityStorage s = built;
    c.apply(s);
    const Problem one = structure::checkDensity(s.view(), 1);
    EXPECT_STREQ(one.field, c.field) << one.detail;
    EXPECT_EQ(one.node, c.node) << one.detail;
    // The one-thread report, already held against the table, is the reference here, down to its
    // text. Seven threads cannot share 200000 nodes evenly, so their chunks end in other places
    // than those of 2 or 4.
    for (unsigned threads : {2u, 4u, 7u}) {
      const Problem p = structure::checkDensity(s.view(), threads);
      EXPECT_EQ(p.kind, one.kind);
      EXPECT_STREQ(p.field, one.field);
      EXPECT_EQ(p.node, one.node);
      EXPECT_EQ(p.detail, one.detail);
    }
  }
}

// The check kept by content key: a density that passed passes again without
// its checks, and an edit to any array the check reads after that is found
// as the check finds it, whichever array it is in.
TEST(StructureCheck, KeyedCheckFindsEveryEditAfterAPass) {
  // Tied to the constant, so the test keeps its place just above it if the constant changes.
  const index N = structure::KEYED_POINTS + 5, D = 2;
  for (bool perPoint : {false, true}) {
    SCOPED_TRACE(perPoint ? "per point" : "shared");
    DensityStorage built = randomDensity(D, N, perPoint, 0, 13);
    // This pass has to come first: the edits below are meant to meet a check that already
    // remembers the unedited density. The next call uses another thread count, which must not
    // matter to the result.
    ASSERT_FALSE(structure::checkDensityKeyed(built.view(), 3));
    ASSERT_FALSE(structure::checkDensityKeyed(built.view(), 1));  // passed before: found by its key
    const size_t last = 2 * size_t(N) - 1;
    // The edits are spread over nine arrays, and a key that left one of them out would let its
    // edit through as the remembered pass. The final entry lies in a different block in each
    // layout: the only one when the bandwidth is shared, the block of smallest bandwidths when it
    // is per point.
    const std::vector<std::pair<const char*, std::function<void(DensityStorage&)>>> edits = {
        {"a repeated perm entry", [&](DensityStorage& s) { s.perm[last] = s.perm[N]; }},
        {"a leaf link", [&](DensityStorage& s) { s.leftch[last] = 0; }},
        {"an internal link", [&](DensityStorage& s) { s.rightch[3] = 1; }},
        {"a leaf range range", [&](DensityStorage& s) { s.lower[5] = s.upper[5] + 1; }},
        {"an internal weight", [&](DensityStorage& s) { s.weights[7] *= 2; }},
        {"an internal box", [&](DensityStorage& s) { s.ranges[size_t(D) * 9 + 1] = 0; }},
        {"an internal centre", [&](DensityStorage& s) { s.centers[size_t(D) * 4] += 1; }},
        {"a leaf mean", [&](DensityStorage& s) { s.means[size_t(D) * last] += 1e-3; }},
        {"an internal bandwidth", [&](DensityStorage& s) { s.bandwidth[size_t(D) * 2 + 1] *= 1.5; }},
        {"the last bandwidth column", [&](DensityStorage& s) { s.bandwidth.back() = -1; }},
    };
    for (const auto& e : edits) {
      SCOPED_TRACE(e.first);
      DensityStorage s = built;
      e.second(s);
      // The expected report is taken from the plain check, since the same edit may be described
      // differently in the two bandwidth layouts.
      const Problem expected = structure::checkDensity(s.view(), 1);
      ASSERT_TRUE(expected);
      // The second round shows that a failed check is not remembered as a pass.
      for (int twice = 0; twice < 2; ++twice) {
        const Problem p = structure::checkDensityKeyed(s.view(), 2);
        EXPECT_EQ(p.kind, expected.kind);
        EXPECT_STREQ(p.field, expected.field);
        EXPECT_EQ(p.node, expected.node);
        EXPECT_EQ(p.detail, expected.detail);
      }
    }
  }
}

}  // namespace
