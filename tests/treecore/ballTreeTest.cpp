// Construction and upkeep of the ball tree, against worked examples and the
// invariants of a built tree on random data.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "treecore/trees/TreeStorage.h"

namespace {

using index = BallTree::index;
// Link value for a right child that is not there: leaves carry it, and so does the root of a
// one-point tree. An unused slot has links of 0 instead.
constexpr index NONE = BallTree::NO_CHILD;

// The number of points is taken from w, so points must hold D * w.size() coordinates, one point
// after another.
BallTreeStorage build(index D, const std::vector<double>& points, const std::vector<double>& w) {
  const auto N = static_cast<index>(w.size());
  return BallTreeStorage::build(D, N, points.data(), w.data());
}

// With N = 3 the root covers leaf slots 3 to 5 and splits after (3 + 5) / 2 = 4. Its left child is
// internal node 1 over slots 3 and 4. The right half is a single point, so the root links straight
// to leaf slot 5 with no internal node between.
TEST(BallTreeBuild, OneDimensionalExample) {
  auto s = build(1, {3, 1, 2}, {0.2, 0.3, 0.5});
  // Leaf slots 3, 4, 5 hold the points 1, 2, 3.
  EXPECT_EQ((std::vector<double>(s.centers.begin() + 3, s.centers.end())), (std::vector<double>{1, 2, 3}));
  // perm maps a leaf slot back to the input index: the sorted values 1, 2, 3 were inputs 1, 2, 0.
  // The first N entries belong to no leaf and stay 0.
  EXPECT_EQ((std::vector<index>(s.perm.begin(), s.perm.end())), (std::vector<index>{0, 0, 0, 1, 2, 0}));
  EXPECT_EQ(s.leftch[0], 1u);
  EXPECT_EQ(s.rightch[0], 5u);
  // The centre is the middle of the bounding box and the range half its width, so the weights play
  // no part: (1 + 3) / 2 = 2 and (3 - 1) / 2 = 1.
  EXPECT_DOUBLE_EQ(s.centers[0], 2.0);
  EXPECT_DOUBLE_EQ(s.ranges[0], 1.0);
  EXPECT_DOUBLE_EQ(s.weights[0], 0.2 + 0.3 + 0.5);
  EXPECT_EQ(s.leftch[1], 3u);
  EXPECT_EQ(s.rightch[1], 4u);
  EXPECT_DOUBLE_EQ(s.centers[1], 1.5);
  EXPECT_DOUBLE_EQ(s.ranges[1], 0.5);
  EXPECT_DOUBLE_EQ(s.weights[1], 0.3 + 0.5);
  EXPECT_EQ(s.lower[0], 3u);
  EXPECT_EQ(s.upper[0], 5u);
  EXPECT_EQ(s.lower[1], 3u);
  EXPECT_EQ(s.upper[1], 4u);
  // Slot 2 (N - 1) holds no node.
  EXPECT_EQ(s.centers[2], 0.0);
  EXPECT_EQ(s.weights[2], 0.0);
  EXPECT_EQ(s.leftch[2], 0u);
  EXPECT_EQ(s.rightch[2], 0u);
  for (index b = 3; b < 6; ++b) {
    EXPECT_EQ(s.leftch[b], b);
    EXPECT_EQ(s.lower[b], b);
    EXPECT_EQ(s.upper[b], b);
    EXPECT_EQ(s.rightch[b], NONE);
  }
}

// With N = 1, slot N - 1 is slot 0, which here is the root and not an unused slot. It mirrors its
// single leaf in slot 1 and has no right child.
TEST(BallTreeBuild, OnePoint) {
  auto s = build(2, {4, -1}, {0.7});
  EXPECT_EQ(s.lower[0], 1u);
  EXPECT_EQ(s.upper[0], 1u);
  EXPECT_EQ(s.leftch[0], 1u);
  EXPECT_EQ(s.rightch[0], NONE);
  EXPECT_EQ(s.centers[0], 4.0);
  EXPECT_EQ(s.centers[1], -1.0);
  EXPECT_EQ(s.ranges[0], 0.0);
  EXPECT_EQ(s.ranges[1], 0.0);
  EXPECT_EQ(s.weights[0], 0.7);
  EXPECT_EQ(s.perm[1], 0u);
}

TEST(BallTreeBuild, TwoPoints) {
  auto s = build(2, {0, 5, 2, 1}, {1, 1});
  EXPECT_EQ(s.leftch[0], 2u);
  EXPECT_EQ(s.rightch[0], 3u);
  EXPECT_DOUBLE_EQ(s.centers[0], 1.0);
  EXPECT_DOUBLE_EQ(s.centers[1], 3.0);
  EXPECT_DOUBLE_EQ(s.ranges[0], 1.0);
  EXPECT_DOUBLE_EQ(s.ranges[1], 2.0);
  EXPECT_EQ(s.weights[0], 2.0);
  // Slot 1 holds no node.
  EXPECT_EQ(s.centers[2], 0.0);
  EXPECT_EQ(s.leftch[1], 0u);
}

// With no points there is nothing to read, so both upkeep calls must return without touching the
// null pointers; a crash is the failure this looks for.
TEST(BallTreeBuild, EmptyTreeIsLeftAlone) {
  auto s = build(3, {}, {});
  EXPECT_TRUE(s.centers.empty());
  BallTree t = s.view();
  t.changeWeights(nullptr);
  t.movePoints(nullptr);
}

// Checks every invariant of a built tree over the given input points.
// After upkeep the unused slot N-1 holds a copy of the root, so its check is
// left out then.
void expectBuiltTree(const BallTreeStorage& s, const std::vector<double>& points,
                     const std::vector<double>& w, bool freshBuild = true) {
  const index D = s.D, N = s.N;
  // perm is a permutation and leaves hold the input points.
  std::vector<index> seen;
  // The ASSERT macros return from this helper only, so a caller carries on after a failure, though
  // the test is still marked as failed.
  for (index b = N; b < 2 * N; ++b) {
    seen.push_back(s.perm[b]);
    for (index d = 0; d < D; ++d) ASSERT_EQ(s.centers[size_t(b) * D + d], points[size_t(s.perm[b]) * D + d]);
    ASSERT_EQ(s.weights[b], w[s.perm[b]]);
  }
  std::sort(seen.begin(), seen.end());
  for (index j = 0; j < N; ++j) ASSERT_EQ(seen[j], j);
  // The root of a one-point tree has NONE as its right child, which the loop below would use as an
  // array index.
  if (N < 2) return;
  for (index i = 0; i + 1 < N; ++i) {
    const index L = s.leftch[i], R = s.rightch[i];
    // Children sit at higher slots than their parent, so a sweep from the last internal slot down
    // to 0 meets both children before the node that sums them up.
    ASSERT_GT(L, i);
    ASSERT_GT(R, i);
    const index n = s.upper[i] - s.lower[i] + 1;
    // The left half takes the extra point of an odd count: slots 5 to 9 give mid = 7, so 3 points
    // go left and 2 go right, and (5 + 1) / 2 = 3.
    const index mid = (s.lower[i] + s.upper[i]) / 2;
    ASSERT_EQ(s.lower[L], s.lower[i]);
    ASSERT_EQ(s.upper[L], mid);
    ASSERT_EQ(s.lower[R], mid + 1);
    ASSERT_EQ(s.upper[R], s.upper[i]);
    ASSERT_EQ(s.upper[L] - s.lower[L] + 1, (n + 1) / 2);
    double total = 0;
    for (index b = s.lower[i]; b <= s.upper[i]; ++b) total += s.weights[b];
    // The tree adds weights child by child and this loop from left to right, so rounding may
    // differ and the comparison needs a tolerance.
    ASSERT_NEAR(s.weights[i], total, 1e-12 * (1 + std::abs(total)));
    for (index d = 0; d < D; ++d) {
      // The smallest box holding the node's points.
      double lo = 1e300, hi = -1e300;
      for (index b = s.lower[i]; b <= s.upper[i]; ++b) {
        lo = std::min(lo, s.centers[size_t(b) * D + d]);
        hi = std::max(hi, s.centers[size_t(b) * D + d]);
      }
      ASSERT_NEAR(s.centers[size_t(i) * D + d], (hi + lo) / 2, 1e-12);
      ASSERT_NEAR(s.ranges[size_t(i) * D + d], (hi - lo) / 2, 1e-12);
    }
  }
  if (!freshBuild) return;
  // Exactly the internal slots 0 .. N-2 are used: slot N-1 stays zero.
  for (index d = 0; d < D; ++d) ASSERT_EQ(s.centers[size_t(N - 1) * D + d], 0.0);
  ASSERT_EQ(s.leftch[N - 1], 0u);
  ASSERT_EQ(s.rightch[N - 1], 0u);
}

struct RandomCase {
  index D, N;
  int distinctValues;  // 0: continuous; otherwise coordinates drawn from this many values
};

class BallTreeRandom : public ::testing::TestWithParam<RandomCase> {};

TEST_P(BallTreeRandom, BuiltTreeInvariants) {
  const RandomCase c = GetParam();
  std::mt19937 gen(1234 + c.D * 100 + c.N);
  std::uniform_real_distribution<double> u(-5, 5);
  // The upper limit is kept at 0 or more because a distribution over 0 to -1 is invalid; in the
  // continuous case pick is never drawn from.
  std::uniform_int_distribution<int> pick(0, std::max(c.distinctValues - 1, 0));
  std::vector<double> points(size_t(c.D) * c.N), w(c.N);
  for (double& x : points) x = c.distinctValues ? pick(gen) : u(gen);
  for (double& x : w) x = std::abs(u(gen));
  auto s = build(c.D, points, w);
  expectBuiltTree(s, points, w);
}

INSTANTIATE_TEST_SUITE_P(Shapes, BallTreeRandom,
                         ::testing::Values(RandomCase{1, 2, 0}, RandomCase{1, 3, 0}, RandomCase{2, 5, 0},
                                           RandomCase{3, 17, 0}, RandomCase{3, 100, 0}, RandomCase{5, 257, 0},
                                           RandomCase{2, 64, 2}, RandomCase{3, 200, 3}, RandomCase{2, 50, 1},
                                           RandomCase{0, 9, 0}));

// Quickselect with the middle element as pivot exactly as described, without
// any shortcut, on (coordinate, id) pairs: the reference for the tree's select.
void referenceSelect(std::vector<std::pair<double, int>>& v, size_t k, size_t low, size_t high) {
  // Both ends are inclusive. For keys 3, 1, 2 and k = 1, the first pivot is 1 and lands at 0, so
  // low becomes 1. The next pivot, 3, lands at 2, so high becomes 1 and the loop ends with 1, 2,
  // 3.
  while (low < high) {
    std::swap(v[(low + high) / 2], v[low]);
    size_t m = low;
    // m is the last position holding a key below the pivot. The strict comparison leaves ties to
    // the right of it, which fixes where equal keys end up.
    for (size_t j = low + 1; j <= high; ++j)
      if (v[j].first < v[low].first) std::swap(v[++m], v[j]);
    std::swap(v[low], v[m]);
    if (k < m)
      high = m - 1;
    else if (k > m)
      low = m + 1;
    else
      return;
  }
}

// At most four distinct values over up to 40 points make ties common, and it is with ties that two
// selects can agree on the keys yet order the ids differently.
TEST(BallTreeSelect, MatchesPlainQuickselectWithTies) {
  std::mt19937 gen(99);
  for (int trial = 0; trial < 300; ++trial) {
    const index N = index(1 + trial % 40);
    const int values = 1 + trial % 4;
    std::uniform_int_distribution<int> pick(0, values - 1);
    std::vector<double> points(N), w(N);
    for (index j = 0; j < N; ++j) {
      points[j] = pick(gen);
      w[j] = j;
    }
    BallTreeStorage s(1, N);
    BallTree t = s.view();
    t.fillLeaves(points.data(), w.data());
    // Starting from the identity makes each leaf's perm entry match the id paired with the same
    // point in the reference.
    for (index j = 0; j < N; ++j) t.perm[N + j] = j;
    // The tree's select takes absolute leaf slots, N to 2N - 1, while the reference counts from 0,
    // hence k - N below.
    const index k = N + index(gen() % N);
    t.select(0, k, N, 2 * N - 1);

    std::vector<std::pair<double, int>> ref;
    for (index j = 0; j < N; ++j) ref.emplace_back(points[j], int(j));
    referenceSelect(ref, k - N, 0, N - 1);
    // The whole order is compared, not just the element at k, so a change to the pivot choice or
    // to the swaps fails here even if the selection stays correct.
    for (index j = 0; j < N; ++j) ASSERT_EQ(t.perm[N + j], index(ref[j].second)) << "trial " << trial;
  }
}

TEST(BallTreeBuild, AllPointsEqual) {
  const index N = 9;
  std::vector<double> points(2 * N, 1.5), w(N, 1.0);
  auto s = build(2, points, w);
  expectBuiltTree(s, points, w);
  for (double r : s.ranges) EXPECT_EQ(r, 0.0);
  // No dimension has a spread above zero, so the answer falls back to dimension 0.
  EXPECT_EQ(s.view().most_spread_coord(N, 2 * N - 1), 0u);
}

TEST(BallTreeBuild, ManyEqualPointsBuildQuickly) {
  // A quadratic select would take minutes here.
  const index N = 200000;
  std::vector<double> points(N, 0.25), w(N, 1.0);
  auto s = build(1, points, w);
  EXPECT_EQ(s.weights[0], double(N));
}

TEST(BallTreeSpread, FirstDimensionOfStrictlyLargestSpread) {
  // Dimension 1 and 2 have the same spread; the first of them wins.
  BallTreeStorage s(3, 2);
  BallTree t = s.view();
  const std::vector<double> points = {0, 0, 0, 0, 2, -2}, w = {1, 1};
  t.fillLeaves(points.data(), w.data());
  // The spreads are 0, 2 and 2 over leaf slots 2 and 3.
  EXPECT_EQ(t.most_spread_coord(2, 3), 1u);
}

TEST(BallTreeUpkeep, UnchangedInputsLeaveTheTreeUnchangedButSlotNMinus1) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> u(0, 1);
  const index D = 2, N = 33;
  std::vector<double> points(D * N), w(N);
  for (double& x : points) x = u(gen);
  for (double& x : w) x = u(gen);
  auto s = build(D, points, w);
  // This must be a copy with its own arrays, because t writes into those of s.
  const auto before = s;
  BallTree t = s.view();
  t.changeWeights(w.data());
  std::vector<double> zero(D * N, 0.0);
  t.movePoints(zero.data());
  for (index i = 0; i < 2 * N; ++i) {
    if (i == N - 1) continue;
    // Equality is exact: upkeep has to repeat the arithmetic of the build to the last bit, not
    // merely come close.
    EXPECT_EQ(s.weights[i], before.weights[i]);
    for (index d = 0; d < D; ++d) {
      EXPECT_EQ(s.centers[i * D + d], before.centers[i * D + d]);
      EXPECT_EQ(s.ranges[i * D + d], before.ranges[i * D + d]);
    }
  }
  // Slot N-1 has links 0, so its recomputation copies node 0.
  EXPECT_EQ(s.weights[N - 1], s.weights[0]);
  EXPECT_EQ(s.centers[(N - 1) * D], s.centers[0]);
}

TEST(BallTreeUpkeep, NewWeightsAndMovedPointsAreSummarised) {
  const index D = 2, N = 6;
  std::vector<double> points = {0, 0, 1, 0, 2, 1, 3, 3, 4, 1, 5, 2}, w(N, 1.0);
  auto s = build(D, points, w);
  BallTree t = s.view();
  std::vector<double> w2 = {1, 2, 3, 4, 5, 6};
  t.changeWeights(w2.data());
  EXPECT_DOUBLE_EQ(s.weights[0], 21.0);
  // New weights are given in input order, so each leaf fetches its own through perm.
  for (index b = N; b < 2 * N; ++b) EXPECT_EQ(s.weights[b], w2[s.perm[b]]);
  std::vector<double> delta(D * N);
  for (index j = 0; j < N; ++j) {
    delta[j * D] = 10;      // every point moves right by 10
    delta[j * D + 1] = -j;  // and down by its index
  }
  t.movePoints(delta.data());
  std::vector<double> moved = points;
  for (size_t i = 0; i < moved.size(); ++i) moved[i] += delta[i];
  // The helper checks slots, sums and boxes but not that points are still ordered along a split,
  // so it also holds for points moved without a new partition.
  expectBuiltTree(s, moved, w2, false);
}

// The root must be refreshed from its left child alone, since its right link is NONE: the weight
// becomes 3 and the centre 2 + 1 = 3.
TEST(BallTreeUpkeep, OnePointTreeRootFollowsItsLeaf) {
  auto s = build(1, {2.0}, {0.5});
  BallTree t = s.view();
  const double w = 3.0, delta = 1.0;
  t.changeWeights(&w);
  t.movePoints(&delta);
  EXPECT_EQ(s.weights[0], 3.0);
  EXPECT_EQ(s.centers[0], 3.0);
  EXPECT_EQ(s.rightch[0], NONE);
}

TEST(BallTreeView, CopiesShareTheArrays) {
  auto s = build(1, {3, 1, 2}, {1, 1, 1});
  BallTree a = s.view();
  BallTree b = a;
  b.weights[4] = 9.0;
  EXPECT_EQ(a.weights[4], 9.0);
  EXPECT_EQ(s.weights[4], 9.0);
}

}  // namespace
