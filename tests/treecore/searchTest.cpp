// Box distances, closer, and the k-nearest-neighbour search: worked examples
// and a brute-force search on random data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "fixtures.h"
#include "treecore/search/NearestNeighbors.h"
#include "treecore/trees/TreeStorage.h"

namespace {

using index = BallTree::index;
// Serves two roles below: the padding after the last neighbour found in a result row, and the
// absent node handed to closer.
constexpr index NONE = BallTree::NO_CHILD;

// Builds a tree over points stored one after another, D coordinates each, with unit weights. N
// follows from the length of the vector; the test for D == 0 keeps that division from dividing by
// zero.
BallTreeStorage build(index D, const std::vector<double>& points) {
  const auto N = static_cast<index>(D == 0 ? 0 : points.size() / D);
  const std::vector<double> w(N, 1.0);
  return BallTreeStorage::build(D, N, points.data(), w.data());
}

// The answer for a single query: k point indices in input order numbering, and the distance (not
// squared) to the farthest neighbour found.
struct Search {
  std::vector<index> row;
  double dist;
};

// Runs the search for one query. The distance starts at -1, which no search result can equal, so a
// value left unwritten fails the caller's check. k must not be negative, since it sizes the row.
Search nearest(const BallTree& t, const std::vector<double>& query, int k) {
  Search s{std::vector<index>(size_t(k)), -1.0};
  search::kNearestNeighbors(t, s.row.data(), &s.dist, query.data(), 1, k);
  return s;
}

TEST(BoxDistances, SquaredDistancesToABox) {
  // The root box of (0, 0) and (2, 4): centre (1, 2), half-widths (1, 2).
  auto s = build(2, {0, 0, 2, 4});
  BallTree t = s.view();
  const double inside[] = {1.5, 0.5}, right[] = {4, 0}, corner[] = {-1, 7};
  EXPECT_EQ(t.minDist(0, inside), 0.0);
  EXPECT_EQ(t.minDist(0, right), 4.0);          // 2 to the right, within the rows
  EXPECT_EQ(t.minDist(0, corner), 1.0 + 9.0);   // 1 left, 3 above
  EXPECT_EQ(t.maxDist(0, right), 16.0 + 16.0);  // farthest corner (0, 4)
  // From the centre all corners are equally far, so the result is the sum of the squared
  // half-widths.
  EXPECT_EQ(t.maxDist(0, t.centerOf(0)), 1.0 + 4.0);
  // A leaf is its point: both distances are the squared distance.
  EXPECT_EQ(t.minDist(t.N, right), 16.0);
  // Slot t.N holds the first leaf, here (0, 0), which is 4 from (4, 0); the other point would give
  // 4 + 16 = 20.
  EXPECT_EQ(t.maxDist(t.N, right), 16.0);
}

TEST(BoxDistances, CloserNamesTheNearerCentreAndTheRightOneOnATie) {
  // The input is out of order on purpose of the check: slots follow the tree's leaf order, not the
  // order given here.
  auto s = build(1, {0, 10, 4, 6});
  BallTree t = s.view();
  auto q = build(1, {1, 5, 9});
  BallTree other = q.view();
  // Leaves of t: 0, 4, 6, 10 at slots 4 .. 7; of other: 1, 5, 9 at slots 3 .. 5.
  EXPECT_EQ(t.closer(4, 7, other, 3), 4u);  // 1 is nearer to 0 than to 10
  EXPECT_EQ(t.closer(4, 7, other, 5), 7u);  // 9 is nearer to 10
  EXPECT_EQ(t.closer(5, 6, other, 4), 6u);  // 5 is as far from 4 as from 6
  // With one candidate missing the other wins, and with nothing to compare against the first
  // argument is returned.
  EXPECT_EQ(t.closer(7, NONE, other, 3), 7u);
  EXPECT_EQ(t.closer(4, 7, other, NONE), 4u);
}

TEST(NearestNeighbours, PointsOnALine) {
  auto s = build(1, {0, 1, 2, 3});
  BallTree t = s.view();
  Search two = nearest(t, {0.2}, 2);
  EXPECT_EQ(two.row, (std::vector<index>{0, 1}));
  EXPECT_DOUBLE_EQ(two.dist, 0.8);
  // Asking for more neighbours than there are points pads the row, and the distance is then that
  // of the farthest point, 3 - 0.2 = 2.8.
  Search six = nearest(t, {0.2}, 6);
  EXPECT_EQ(six.row, (std::vector<index>{0, 1, 2, 3, NONE, NONE}));
  EXPECT_DOUBLE_EQ(six.dist, 2.8);
  Search one = nearest(t, {2}, 1);
  EXPECT_EQ(one.row, (std::vector<index>{2}));
  EXPECT_EQ(one.dist, 0.0);
}

TEST(NearestNeighbours, ANodeNearerThanEverythingElseIsTakenWhole) {
  auto s = build(2, {0, 0, 1, 0, 0, 1, 9, 9, 9, 8});
  BallTree t = s.view();
  // Squared distances from (-1, -1) are 2, 5, 5, 200 and 181 in input order, so the fourth
  // neighbour is point 4. Points 1 and 2 tie.
  Search four = nearest(t, {-1, -1}, 4);
  // The three points near the origin come in leaf order, then (9, 8).
  EXPECT_EQ(four.row, (std::vector<index>{0, 2, 1, 4}));
  EXPECT_DOUBLE_EQ(four.dist, std::sqrt(181.0));
}

TEST(NearestNeighbours, OnePointTreeSkipsTheMissingRightChild) {
  auto s = build(2, {3, 4});
  BallTree t = s.view();
  Search one = nearest(t, {0, 0}, 1);
  EXPECT_EQ(one.row, (std::vector<index>{0}));
  EXPECT_DOUBLE_EQ(one.dist, 5.0);
  Search three = nearest(t, {0, 0}, 3);
  EXPECT_EQ(three.row, (std::vector<index>{0, NONE, NONE}));
  EXPECT_DOUBLE_EQ(three.dist, 5.0);
}

// The outputs are filled with 77 and -5 beforehand, so that any write shows up, padding included.
TEST(NearestNeighbours, WritesNothingWithoutQueriesNeighboursOrDimensions) {
  auto s = build(1, {0, 1, 2});
  BallTree t = s.view();
  const double queries[] = {0.5, 1.5};
  struct Case {
    int count, k;
  } cases[] = {{0, 2}, {-3, 2}, {2, 0}, {2, -1}};
  for (const Case& c : cases) {
    std::vector<index> row(4, 77);
    double dists[2] = {-5, -5};
    search::kNearestNeighbors(t, row.data(), dists, queries, c.count, c.k);
    EXPECT_EQ(row, (std::vector<index>(4, 77))) << c.count << " " << c.k;
    EXPECT_EQ(dists[0], -5.0);
    EXPECT_EQ(dists[1], -5.0);
  }
  // D = 0: no coordinates to measure.
  BallTreeStorage flat(0, 2);
  BallTree f = flat.view();
  std::vector<index> row(2, 77);
  double dist = -5;
  search::kNearestNeighbors(f, row.data(), &dist, queries, 1, 2);
  EXPECT_EQ(row, (std::vector<index>(2, 77)));
  EXPECT_EQ(dist, -5.0);
}

TEST(NearestNeighbours, EmptyTreeFindsNothing) {
  BallTreeStorage empty(2, 0);
  BallTree t = empty.view();
  // Unlike a call with k = 0, this one does write: the row is all padding and the distance is
  // infinite.
  Search s = nearest(t, {1, 1}, 2);
  EXPECT_EQ(s.row, (std::vector<index>{NONE, NONE}));
  EXPECT_EQ(s.dist, std::numeric_limits<double>::infinity());
}

TEST(NearestNeighbours, ExactlyTheKNearestOnRandomData) {
  fixtures::Random random(11);
  for (index D : {1u, 2u, 3u}) {
    const index N = 300;
    std::vector<double> points(size_t(D) * N);
    for (double& x : points) x = random.uniform(-1, 1);
    // A few duplicates, so that equal distances occur.
    for (index d = 0; d < D; ++d) points[size_t(7) * D + d] = points[size_t(3) * D + d];
    auto s = build(D, points);
    BallTree t = s.view();
    const int count = 25;
    std::vector<double> queries(size_t(D) * count);
    // Stretching by 1.3 puts some queries outside the cube the points are drawn from.
    for (double& x : queries) x = 1.3 * random.uniform(-1, 1);
    // 300 takes every point, and 305 leaves five places to be padded.
    for (int k : {1, 2, 7, 40, 300, 305}) {
      std::vector<index> rows(size_t(k) * count);
      std::vector<double> dists(count);
      search::kNearestNeighbors(t, rows.data(), dists.data(), queries.data(), count, k);
      for (int q = 0; q < count; ++q) {
        const double* x = &queries[size_t(q) * D];
        std::vector<double> sq(N);
        for (index j = 0; j < N; ++j) {
          double d2 = 0;
          for (index d = 0; d < D; ++d)
            d2 += (points[size_t(j) * D + d] - x[d]) * (points[size_t(j) * D + d] - x[d]);
          sq[j] = d2;
        }
        std::vector<index> order(N);
        std::iota(order.begin(), order.end(), 0u);
        // Sorting indices by squared distance gives the brute-force ranking, from which only the
        // k-th distance is used: with ties several different rows are correct, so the rows can't
        // be compared index by index.
        std::stable_sort(order.begin(), order.end(), [&](index a, index b) { return sq[a] < sq[b]; });
        const size_t found = std::min<size_t>(size_t(k), N);
        std::vector<index> got(rows.begin() + long(q) * k, rows.begin() + long(q) * k + long(found));
        // Every point found is among the k nearest: none is farther than the
        // k-th nearest distance, and none is repeated.
        const double kth = sq[order[found - 1]];
        for (index g : got) {
          // Must be an ASSERT, as g indexes sq on the next line.
          ASSERT_LT(g, N);
          EXPECT_LE(sq[g], kth) << "D " << D << " k " << k;
        }
        // Sorting brings repeated indices together, which adjacent_find needs to see them.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
        for (size_t f = found; f < size_t(k); ++f) EXPECT_EQ(rows[size_t(q) * size_t(k) + f], NONE);
        EXPECT_NEAR(dists[size_t(q)], std::sqrt(kth), 1e-12);
      }
    }
  }
}

}  // namespace
