// The walks of one tree (depth first and best first), of tuples of nodes of
// several trees, and the level-order descent, with rules that decide by a hash
// of the node: whatever a rule settles, every point is accounted for exactly
// once, in the order the walk promises, and the counts say what happened.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "treeFixtures.h"
#include "treecore/traversal/LevelDescent.h"
#include "treecore/traversal/MultiTreeTraversal.h"
#include "treecore/traversal/SingleTreeTraversal.h"
#include "treecore/trees/TreeStorage.h"

namespace {

using index = BallTree::index;
using fixtures::mix;
using traversal::Step;

// The trees these walks were first checked on come from the 32-bit engine.
BallTreeStorage randomTree(index D, index N, unsigned seed) {
  return fixtures::normalTree<fixtures::Random32>(D, N, seed);
}

// Marks every leaf below n in `covered` (by leaf slot).
void cover(const BallTree& t, index n, std::vector<int>& covered) {
  for (index i = t.lower[n]; i <= t.upper[n]; ++i) ++covered[i - t.N];
}

// Settles a node, descends it left first or right first, by a hash of the
// node; records every node it is asked about.
struct HashRule {
  const BallTree& tree;
  unsigned settlePercent;
  std::vector<index> asked;
  std::vector<int> covered;
  uint64_t settled = 0, leaves = 0;

  uint64_t draw(index n) const { return mix(777, n) % 100; }
  Step score(index n) {
    asked.push_back(n);
    const uint64_t r = draw(n);
    if (n != 0 && r < settlePercent) {
      cover(tree, n, covered);
      ++settled;
      return Step::Settled;
    }
    return (r % 2) ? Step::DescendRightFirst : Step::Descend;
  }
  void baseCase(index n) {
    EXPECT_TRUE(tree.isLeaf(n));
    EXPECT_EQ(asked.back(), n);  // straight after its score
    cover(tree, n, covered);
    ++leaves;
  }
};

// The order a depth-first walk must ask in, written out with a stack.
std::vector<index> expectedOrder(const HashRule& rule) {
  std::vector<index> order, stack{0};
  while (!stack.empty()) {
    const index n = stack.back();
    stack.pop_back();
    order.push_back(n);
    const uint64_t r = rule.draw(n);
    if ((n != 0 && r < rule.settlePercent) || rule.tree.isLeaf(n)) continue;
    index first = rule.tree.leftch[n], second = rule.tree.rightch[n];
    if (r % 2 && second != BallTree::NO_CHILD) std::swap(first, second);
    if (second != BallTree::NO_CHILD) stack.push_back(second);
    stack.push_back(first);
  }
  return order;
}

TEST(SingleTreeTraversal, AsksInDepthFirstOrderAndCoversEveryPointOnce) {
  struct Case {
    index D, N;
    unsigned settlePercent;
  };
  for (const Case c : {Case{1, 1, 0}, Case{1, 2, 50}, Case{2, 37, 0}, Case{3, 200, 20}, Case{2, 500, 60}}) {
    SCOPED_TRACE(testing::Message() << "N " << c.N << ", settle " << c.settlePercent << "%");
    BallTreeStorage s = randomTree(c.D, c.N, 5 + c.N);
    const BallTree t = s.view();
    HashRule rule{t, c.settlePercent, {}, std::vector<int>(c.N, 0)};
    traversal::SingleTreeTraversal<HashRule> walk(t, rule);
    walk.traverse();
    EXPECT_EQ(rule.asked, expectedOrder(rule));
    EXPECT_EQ(std::count(rule.covered.begin(), rule.covered.end(), 1), std::ptrdiff_t(c.N));
    const traversal::Stats& st = walk.stats();
    EXPECT_EQ(st.visits, rule.asked.size());
    EXPECT_EQ(st.settled, rule.settled);
    EXPECT_EQ(st.baseCases, rule.leaves);
    EXPECT_EQ(st.visits, st.settled + st.baseCases + st.splits);
  }
}

// A best-first walk towards a query point: keys are the squared distances
// to the nearest point below a node (not a box bound, whose rounding could
// put a child a little before its parent); the rule stops after `wanted` leaves and, optionally,
// takes a front node whole when all of it is nearer than the next key.
struct TowardsRule {
  using Key = double;
  const BallTree& tree;
  const double* x;
  size_t wanted;
  bool takeWhole;
  std::vector<index> taken;  // leaves and whole nodes, in the order taken
  std::vector<double> keys;  // the keys of the nodes taken off the queue
  size_t found = 0;

  Key key(index n) const {
    double nearest = tree.minDist(tree.lower[n], x);
    for (index i = tree.lower[n]; i <= tree.upper[n]; ++i) nearest = std::min(nearest, tree.minDist(i, x));
    return nearest;
  }
  bool done() const { return found >= wanted; }
  Step score(index n) {
    keys.push_back(key(n));
    return Step::Descend;
  }
  void baseCase(index n) {
    taken.push_back(n);
    ++found;
  }
  bool takeFront(index h, const Key& next) {
    if (!takeWhole || !(tree.maxDist(h, x) < next) || !(tree.leafCount(h) < wanted - found)) return false;
    taken.push_back(h);
    found += tree.leafCount(h);
    return true;
  }
};

TEST(BestFirstTraversal, TakesNodesByKeyStopsWhenDoneAndLeavesTheRestQueued) {
  BallTreeStorage s = randomTree(2, 300, 11);
  const BallTree t = s.view();
  const double query[] = {0.3, -0.2};
  // The brute-force distances from the query, by leaf slot.
  std::vector<double> d2(t.N);
  for (index i = 0; i < t.N; ++i) d2[i] = t.minDist(t.N + i, query);
  std::vector<double> sorted = d2;
  std::sort(sorted.begin(), sorted.end());

  for (const bool whole : {false, true})
    for (const size_t wanted : {size_t(1), size_t(7), size_t(300)}) {
      SCOPED_TRACE(testing::Message() << "wanted " << wanted << (whole ? ", fronts taken whole" : ""));
      TowardsRule rule{t, query, wanted, whole, {}, {}};
      traversal::BestFirstTraversal<TowardsRule> walk(t, rule);
      walk.traverse(0);
      // Nodes come off the queue in key order.
      EXPECT_TRUE(std::is_sorted(rule.keys.begin(), rule.keys.end()));
      // The points found are the nearest ones; with everything queued, the
      // taken points and the queued subtrees cover every point once.
      std::vector<int> covered(t.N, 0);
      std::vector<double> found;
      for (const index n : rule.taken) {
        cover(t, n, covered);
        for (index i = t.lower[n]; i <= t.upper[n]; ++i) found.push_back(d2[i - t.N]);
      }
      ASSERT_EQ(found.size(), wanted);
      std::sort(found.begin(), found.end());
      EXPECT_EQ(found, std::vector<double>(sorted.begin(), sorted.begin() + std::ptrdiff_t(wanted)));
      double lastKey = -1;
      walk.forEachQueued([&](index n) {
        cover(t, n, covered);
        EXPECT_LE(lastKey, rule.key(n));
        lastKey = rule.key(n);
      });
      EXPECT_EQ(std::count(covered.begin(), covered.end(), 1), std::ptrdiff_t(t.N));
      const traversal::Stats& st = walk.stats();
      EXPECT_EQ(st.visits, rule.keys.size());
      EXPECT_EQ(st.baseCases + st.settled, rule.taken.size());
      if (!whole) {
        EXPECT_EQ(st.settled, 0u);
      }
      if (whole && wanted == 300) {
        EXPECT_GT(st.settled, 0u);
      }
    }
}

// Equal keys come off the queue in the order they were queued: every key 0
// gives the order of a breadth-first walk.
TEST(BestFirstTraversal, EqualKeysKeepTheirQueuedOrder) {
  BallTreeStorage s = randomTree(1, 16, 3);
  const BallTree t = s.view();
  struct Flat {
    using Key = int;
    std::vector<index> order;
    Key key(index) const { return 0; }
    bool done() const { return false; }
    Step score(index n) {
      order.push_back(n);
      return Step::Descend;
    }
    void baseCase(index) {}
    bool takeFront(index, const Key&) const { return false; }
  } rule;
  traversal::BestFirstTraversal<Flat> walk(t, rule);
  walk.traverse(0);
  std::vector<index> breadthFirst{0};
  for (size_t k = 0; k < breadthFirst.size(); ++k) {
    const index n = breadthFirst[k];
    if (t.isLeaf(n)) continue;
    breadthFirst.push_back(t.leftch[n]);
    if (t.rightch[n] != BallTree::NO_CHILD) breadthFirst.push_back(t.rightch[n]);
  }
  EXPECT_EQ(rule.order, breadthFirst);
}

// Splits the tuple's node of a tree chosen by a hash of the tuple, or
// settles the tuple; every point triple must be covered exactly once.
struct TupleRule {
  BallTreeStorage* trees;
  std::vector<index>* tuple;
  std::vector<int> covered;  // by leaf slots, first tree fastest
  uint64_t settled = 0, asked = 0;

  uint32_t score(const index* at) {
    EXPECT_EQ(at, tuple->data());
    ++asked;
    uint64_t h = 99;
    for (size_t k = 0; k < 3; ++k) h = mix(h, at[k]);
    std::vector<uint32_t> splittable;
    for (uint32_t k = 0; k < 3; ++k)
      if (!trees[k].view().isLeaf(at[k])) splittable.push_back(k);
    if (splittable.empty() || h % 100 < 15) {
      ++settled;
      const BallTree a = trees[0].view(), b = trees[1].view(), c = trees[2].view();
      for (index i = a.lower[at[0]]; i <= a.upper[at[0]]; ++i)
        for (index j = b.lower[at[1]]; j <= b.upper[at[1]]; ++j)
          for (index l = c.lower[at[2]]; l <= c.upper[at[2]]; ++l)
            ++covered[(i - a.N) + size_t(a.N) * ((j - b.N) + size_t(b.N) * (l - c.N))];
      return traversal::SETTLED;
    }
    return splittable[(h / 100) % splittable.size()];
  }
};

TEST(MultiTreeTraversal, CoversEveryTupleOfPointsOnceAndRestoresTheTuple) {
  BallTreeStorage storage[3] = {randomTree(2, 9, 1), randomTree(2, 1, 2), randomTree(2, 14, 3)};
  const BallTree views[3] = {storage[0].view(), storage[1].view(), storage[2].view()};
  std::vector<index> tuple(3, 0);
  TupleRule rule{storage, &tuple, std::vector<int>(9 * 1 * 14, 0)};
  traversal::MultiTreeTraversal<TupleRule> walk(views, 3, tuple.data(), rule);
  walk.traverse();
  EXPECT_EQ(std::count(rule.covered.begin(), rule.covered.end(), 1), 9 * 14);
  EXPECT_EQ(tuple, std::vector<index>(3, 0));
  EXPECT_EQ(walk.stats().visits, rule.asked);
  EXPECT_EQ(walk.stats().settled, rule.settled);
  EXPECT_EQ(walk.stats().splits, rule.asked - rule.settled);
}

TEST(LevelDescent, EachLevelCoversEveryPointOnceAndEndsAtTheLeaves) {
  for (const index N : {index(1), index(2), index(13), index(64)}) {
    SCOPED_TRACE(testing::Message() << "N " << N);
    BallTreeStorage s = randomTree(1, N, 20 + N);
    const BallTree t = s.view();
    std::vector<index> level{0}, next(N);
    index followed = 0, steps = 0;
    for (; steps <= 64; ++steps) {
      std::vector<int> covered(N, 0);
      for (const index n : level) cover(t, n, covered);
      EXPECT_EQ(std::count(covered.begin(), covered.end(), 1), std::ptrdiff_t(N));
      EXPECT_NE(std::find(level.begin(), level.end(), followed), level.end());
      if (std::all_of(level.begin(), level.end(), [&](index n) { return t.isLeaf(n); })) break;
      const index was = followed;
      const index count =
          traversal::descendLevel(t, level.data(), index(level.size()), next.data(), followed);
      // The followed node moves to its last replacement: its right child.
      const index expected =
          t.isLeaf(was) ? was : (t.rightch[was] == BallTree::NO_CHILD ? t.leftch[was] : t.rightch[was]);
      EXPECT_EQ(followed, expected);
      level.assign(next.begin(), next.begin() + count);
    }
    EXPECT_EQ(level.size(), size_t(N));
    EXPECT_LT(steps, 64u);
  }
}

}  // namespace
