// The dual-tree traversal with rules that decide by a hash of the pair:
// whatever a rule settles, sums directly or splits, every point pair of the
// two trees is accounted for exactly once; on several threads each point sees
// the pairs that touch it in the same order as on one, which is what makes
// the algorithms' results the same bits.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "treeFixtures.h"
#include "treecore/traversal/DualTreeTraversal.h"
#include "treecore/trees/TreeStorage.h"

namespace {

using index = BallTree::index;
using fixtures::mix;
using traversal::Visit;
using traversal::Writes;

// Counts, per (location point, density point), the settled pairs and base
// cases covering it, and keeps per point of the side it writes an
// order-sensitive hash of the pairs that touched it.
struct CountingRule {
  const BallTree& dens;
  const BallTree& locs;
  Writes side;
  unsigned settlePercent, directPercent;
  std::vector<uint32_t>* counts;  // locs.N x dens.N, by leaf slots
  std::vector<uint64_t>* trail;   // one per point of the written side
  uint64_t unaskedBaseCases = 0, largeUnaskedBaseCases = 0, afterCalls = 0;

  Writes writes() const { return side; }

  uint64_t draw(index d, index a) const { return mix(mix(12345, d), a) % 100; }

  void touch(index d, index a) {
    const bool byLocation = side != Writes::BelowDensity;
    const BallTree& t = byLocation ? locs : dens;
    const index n = byLocation ? a : d;
    for (index i = t.lower[n]; i <= t.upper[n]; ++i) {
      uint64_t& h = (*trail)[i - t.N];
      h = mix(mix(h, d), a);
    }
  }
  void cover(index d, index a) {
    for (index i = locs.lower[a]; i <= locs.upper[a]; ++i)
      for (index j = dens.lower[d]; j <= dens.upper[d]; ++j)
        ++(*counts)[size_t(i - locs.N) * dens.N + (j - dens.N)];
  }

  Visit score(index d, index a) {
    touch(d, a);
    // The largest pairs always descend, so that the walk reaches the sizes
    // where it forks.
    if (uint64_t(dens.leafCount(d)) * locs.leafCount(a) >= traversal::TASK_PAIRS) return Visit::Descend;
    const uint64_t r = draw(d, a);
    if (r < settlePercent) {
      cover(d, a);
      return Visit::Settled;
    }
    if (r < settlePercent + directPercent) return Visit::Direct;
    return Visit::Descend;
  }
  void baseCase(index d, index a) {
    touch(d, a);
    const uint64_t r = draw(d, a);
    const bool asked = r >= settlePercent && r < settlePercent + directPercent &&
                       uint64_t(dens.leafCount(d)) * locs.leafCount(a) < traversal::TASK_PAIRS;
    if (!asked) {
      ++unaskedBaseCases;
      if (uint64_t(dens.leafCount(d)) * locs.leafCount(a) > traversal::DIRECT_SUM_PAIRS)
        ++largeUnaskedBaseCases;
    }
    cover(d, a);
  }
  void afterChildren(index d, index a) {
    touch(d, a);
    ++afterCalls;
  }
};

struct Walk {
  std::vector<uint32_t> counts;
  std::vector<uint64_t> trail;
  traversal::Stats stats;
  uint64_t unasked = 0, largeUnasked = 0, afterCalls = 0;
};

Walk walk(const BallTree& dens, const BallTree& locs, Writes side, unsigned settle, unsigned direct,
          unsigned threads) {
  Walk w{std::vector<uint32_t>(size_t(dens.N) * locs.N, 0),
         std::vector<uint64_t>(side == Writes::BelowDensity ? dens.N : locs.N, 0),
         {},
         0,
         0,
         0};
  CountingRule rule{dens, locs, side, settle, direct, &w.counts, &w.trail};
  traversal::DualTreeTraversal<CountingRule> t(dens, locs, rule);
  parallel::ForkBudget budget(threads);
  if (threads > 1) t.useThreads(budget, threads);
  t.traverse();
  w.stats = t.stats();
  auto add = [&](const CountingRule& r) {
    w.unasked += r.unaskedBaseCases;
    w.largeUnasked += r.largeUnaskedBaseCases;
    w.afterCalls += r.afterCalls;
  };
  add(rule);
  t.forEachTaskState(add);
  return w;
}

TEST(DualTreeTraversal, CoversEveryPointPairOnceWhateverTheRuleDecides) {
  struct Case {
    index D, N, M;
    unsigned settle, direct;  // percent of the pairs below the largest
  } cases[] = {
      {1, 1, 1, 0, 0},        {2, 1, 37, 30, 10},    {2, 37, 1, 30, 10},   {1, 2, 2, 0, 0},
      {3, 101, 1, 0, 0},      {2, 150, 120, 0, 0},   {2, 300, 250, 40, 5}, {1, 500, 800, 70, 20},
      {3, 1200, 1100, 25, 5}, {2, 1500, 1300, 0, 0},
  };
  uint64_t seed = 1;
  for (const Case& c : cases) {
    BallTreeStorage ds = fixtures::normalTree(c.D, c.N, seed++, 3.0),
                    ls = fixtures::normalTree(c.D, c.M, seed++, 3.0);
    const BallTree dens = ds.view(), locs = ls.view();
    for (Writes side : {Writes::BelowLocation, Writes::BelowDensity, Writes::Anywhere}) {
      const Walk one = walk(dens, locs, side, c.settle, c.direct, 1);
      const std::string what = std::to_string(c.N) + " x " + std::to_string(c.M) + ", side " +
                               std::to_string(int(side)) + ", settle " + std::to_string(c.settle) + "%";
      size_t wrong = 0;
      for (uint32_t n : one.counts) wrong += (n != 1);
      EXPECT_EQ(wrong, 0u) << what;
      // Pairs the rule did not ask to be summed directly reach the base case
      // only when they are small.
      EXPECT_EQ(one.largeUnasked, 0u) << what;
      EXPECT_EQ(one.afterCalls, one.stats.splits) << what;
      EXPECT_EQ(one.stats.visits, one.stats.settled + one.stats.baseCases + one.stats.splits) << what;
      EXPECT_EQ(one.stats.forks, 0u) << what;
      const bool large = uint64_t(c.N) * c.M >= traversal::TASK_PAIRS;
      for (unsigned threads : {2u, 3u, 8u}) {
        const Walk many = walk(dens, locs, side, c.settle, c.direct, threads);
        const std::string on = what + ", " + std::to_string(threads) + " threads";
        EXPECT_EQ(many.counts, one.counts) << on;
        EXPECT_EQ(many.trail, one.trail) << on;  // each point saw its pairs in the same order
        EXPECT_EQ(many.stats.visits, one.stats.visits) << on;
        EXPECT_EQ(many.stats.baseCases, one.stats.baseCases) << on;
        EXPECT_EQ(many.afterCalls, one.afterCalls) << on;
        if (large && side != Writes::Anywhere)
          EXPECT_GE(many.stats.forks, 1u) << on;
        else
          EXPECT_EQ(many.stats.forks, 0u) << on;
      }
    }
  }
}

// The split order: each density child in turn, and for it the location child
// whose centre is nearer first. Three density points and two far apart
// location points in one dimension.
TEST(DualTreeTraversal, SplitsEachDensityChildNearerLocationChildFirst) {
  struct Recorder {
    const BallTree& dens;
    const BallTree& locs;
    std::vector<std::pair<index, index>> order;
    Writes writes() const { return Writes::Anywhere; }
    Visit score(index d, index a) {
      order.push_back({d, a});
      return Visit::Descend;
    }
    void baseCase(index, index) {}
    void afterChildren(index, index) {}
  };
  // 200 density points near 0 and 200 near 10; 200 locations near each.
  std::vector<double> x(400), y(400), w(400, 1.0);
  for (index j = 0; j < 400; ++j) {
    x[j] = (j < 200 ? 0.0 : 10.0) + 0.001 * j;
    y[j] = (j % 2 ? 0.0 : 10.0) + 0.001 * j;
  }
  BallTreeStorage ds = BallTreeStorage::build(1, 400, x.data(), w.data());
  BallTreeStorage ls = BallTreeStorage::build(1, 400, y.data(), w.data());
  const BallTree dens = ds.view(), locs = ls.view();
  Recorder r{dens, locs, {}};
  traversal::DualTreeTraversal<Recorder> t(dens, locs, r);
  t.traverse();
  ASSERT_GE(r.order.size(), 5u);
  EXPECT_EQ(r.order[0], std::make_pair(index(0), index(0)));
  const index dl = dens.leftch[0], dr = dens.rightch[0];
  const index near = [&](index c) {
    const double cc = dens.centers[c], l = locs.centers[locs.leftch[0]], rr = locs.centers[locs.rightch[0]];
    return std::fabs(l - cc) <= std::fabs(rr - cc) ? locs.leftch[0] : locs.rightch[0];
  }(dl);
  const index far = near == locs.leftch[0] ? locs.rightch[0] : locs.leftch[0];
  // The first pair below the root is (left density child, its nearer
  // location child); its subtree comes before (left child, farther one).
  EXPECT_EQ(r.order[1], std::make_pair(dl, near));
  size_t farAt = 0, rightAt = 0;
  for (size_t k = 0; k < r.order.size(); ++k) {
    if (farAt == 0 && r.order[k] == std::make_pair(dl, far)) farAt = k;
    if (rightAt == 0 && r.order[k].first == dr) rightAt = k;
  }
  EXPECT_GT(farAt, 1u);
  EXPECT_GT(rightAt, farAt);
  // The right density child, near 10, meets the location child near 10 first.
  EXPECT_EQ(r.order[rightAt].second, near == locs.leftch[0] ? locs.rightch[0] : locs.leftch[0]);
}

}  // namespace
