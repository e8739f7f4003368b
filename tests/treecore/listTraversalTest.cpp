// The list traversal with a rule that decides by a hash of the pair: whatever
// it settles, splits or defers, every point pair of the two trees is decided
// exactly once, at a location node whose points include the pair's location
// point; every location node the walk enters gets one enter and one leave;
// and the carry reaching a node is what its ancestors added on the way down.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "treeFixtures.h"
#include "treecore/traversal/ListTraversal.h"
#include "treecore/traversal/Subtrees.h"

namespace {

using index = BallTree::index;
using fixtures::mix;
using traversal::Pair;

struct CountingRule {
  // The carry is the sum of the tags (1 + node) of the location nodes
  // entered on the way down, so each node can check what reached it.
  using Carry = uint64_t;
  struct Level {
    bool prepared = false;
  };

  const BallTree& dens;
  const BallTree& locs;
  unsigned settlePercent, splitPercent;
  index bucketPoints;
  std::vector<uint32_t> covered;        // locs.N x dens.N, by leaf slots
  std::vector<uint32_t> entered, left;  // per location node
  std::vector<uint64_t> expectedCarry;  // per location node: the tags of its ancestors
  uint64_t unpreparedLevels = 0, wrongCarries = 0;

  CountingRule(const BallTree& d, const BallTree& l, unsigned settle, unsigned split, index bucket)
      : dens(d),
        locs(l),
        settlePercent(settle),
        splitPercent(split),
        bucketPoints(bucket),
        covered(size_t(l.N) * d.N, 0),
        entered(2 * size_t(l.N), 0),
        left(2 * size_t(l.N), 0),
        expectedCarry(2 * size_t(l.N), 0) {
    // Each child's expected carry: its parent's plus the parent's tag.
    for (index n = 0; n < l.N; ++n) {
      if (l.isUnusedSlot(n)) continue;
      for (const index c : {l.leftch[n], l.rightch[n]})
        if (c != BallTree::NO_CHILD && c != n) expectedCarry[c] = expectedCarry[n] + 1 + n;
    }
  }

  void prepareLevel(Level& lv) { lv.prepared = true; }
  bool isBucket(index a) const { return locs.leafCount(a) <= bucketPoints; }

  void enter(index a, Level& lv, std::vector<index>&, bool, Carry& carry) {
    if (!lv.prepared) ++unpreparedLevels;
    ++entered[a];
    if (carry != expectedCarry[a]) ++wrongCarries;
    carry += 1 + a;
  }

  void cover(index d, index a) {
    for (index i = locs.lower[a]; i <= locs.upper[a]; ++i)
      for (index j = dens.lower[d]; j <= dens.upper[d]; ++j)
        ++covered[size_t(i - locs.N) * dens.N + (j - dens.N)];
  }

  Pair decide(index d, index a, size_t, Level&, bool bucket, Carry&) {
    const uint64_t r = mix(mix(7, d), a) % 100;
    const bool leaf = dens.isLeaf(d);
    if (r < settlePercent || (bucket && leaf)) {
      cover(d, a);
      return Pair::Settled;
    }
    // A bucket has no children to defer to, and a leaf cannot split.
    if ((r < settlePercent + splitPercent || bucket) && !leaf) return Pair::Split;
    return Pair::Defer;
  }

  void leave(index a, Level&, bool, Carry& carry) {
    ++left[a];
    if (carry != expectedCarry[a] + 1 + a) ++wrongCarries;
  }
};

TEST(ListTraversal, EveryPointPairIsDecidedOnceWhateverTheRuleDecides) {
  struct Shape {
    index D, Nd, Nl, bucket;
    unsigned settle, split;
  } shapes[] = {{1, 1, 1, 1, 50, 20},    {2, 2, 7, 2, 10, 40},      {3, 100, 64, 8, 30, 30},
                {2, 300, 257, 1, 5, 10}, {1, 1000, 100, 16, 60, 5}, {3, 64, 1000, 40, 0, 0},
                {2, 500, 500, 4, 90, 10}};
  for (const Shape& s : shapes) {
    BallTreeStorage ds = fixtures::normalTree(s.D, s.Nd, 11 + s.Nd),
                    ls = fixtures::normalTree(s.D, s.Nl, 17 + s.Nl);
    const BallTree dens = ds.view(), locs = ls.view();
    const std::string what = "D " + std::to_string(s.D) + " N " + std::to_string(s.Nd) + " M " +
                             std::to_string(s.Nl) + " bucket " + std::to_string(s.bucket);
    CountingRule rule(dens, locs, s.settle, s.split, s.bucket);
    traversal::ListTraversal<CountingRule> walk(dens, locs, rule, traversal::treeDepth(locs));
    walk.traverse(0, 0, 0);
    for (size_t k = 0; k < rule.covered.size(); ++k)
      ASSERT_EQ(rule.covered[k], 1u) << what << ": location " << k / dens.N << ", point " << k % dens.N;
    EXPECT_EQ(rule.unpreparedLevels, 0u) << what;
    EXPECT_EQ(rule.wrongCarries, 0u) << what;
    for (size_t n = 0; n < rule.entered.size(); ++n) EXPECT_EQ(rule.entered[n], rule.left[n]) << what;
    EXPECT_EQ(walk.stats().visits, uint64_t(std::count_if(rule.entered.begin(), rule.entered.end(),
                                                          [](uint32_t e) { return e > 0; })))
        << what;
  }
}

TEST(ListTraversal, SubtreesCoverTheTreeOnceInAnyNumberOfWorkers) {
  BallTreeStorage ts = fixtures::normalTree(2, 5000, 3);
  const BallTree tree = ts.view();
  for (unsigned depth : {0u, 1u, 4u, 30u}) {
    const std::vector<index> roots =
        traversal::subtreeRoots(tree, depth, [&](index n) { return tree.leafCount(n) <= 100; });
    std::vector<uint32_t> hits(tree.N, 0);
    for (const index r : roots)
      for (index i = tree.lower[r]; i <= tree.upper[r]; ++i) ++hits[i - tree.N];
    for (const uint32_t h : hits) ASSERT_EQ(h, 1u) << "depth " << depth;
    // Taken in turn by several workers: each root walked once.
    for (unsigned workers : {1u, 3u, 8u}) {
      std::vector<std::atomic<uint32_t>> walked(2 * size_t(tree.N));
      traversal::forEachSubtree(roots, workers, [&](size_t, index r) { ++walked[r]; });
      for (const index r : roots) EXPECT_EQ(walked[r].load(), 1u) << "workers " << workers;
    }
  }
}

TEST(ListTraversal, AFailingSubtreeEndsTheWalkWithItsException) {
  BallTreeStorage ts = fixtures::normalTree(1, 2000, 5);
  const BallTree tree = ts.view();
  const std::vector<index> roots = traversal::subtreeRoots(tree, 6, [](index) { return false; });
  ASSERT_GT(roots.size(), 8u);
  for (unsigned workers : {1u, 4u}) {
    std::atomic<size_t> done{0};
    EXPECT_THROW(traversal::forEachSubtree(roots, workers,
                                           [&](size_t, index r) {
                                             if (r == roots[3]) throw std::bad_alloc();
                                             ++done;
                                           }),
                 std::bad_alloc);
    EXPECT_LT(done.load(), roots.size());
  }
}

}  // namespace
