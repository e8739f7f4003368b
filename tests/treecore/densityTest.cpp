// The density tree's node summaries (moment matching for the three kernel
// types), its bandwidth blocks and updateBW, against independent closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <type_traits>
#include <vector>

#include "fixtures.h"
#include "treecore/trees/TreeStorage.h"

namespace {

using index = BallTree::index;
using K = BallTreeDensity;

DensityStorage build(index D, const std::vector<double>& points, const std::vector<double>& w,
                     const std::vector<double>& bw, uint32_t type) {
  const auto N = static_cast<index>(w.size());
  const auto cols = static_cast<index>(bw.size() / (D == 0 ? 1 : D));
  return DensityStorage::build(D, N, points.data(), w.data(), bw.data(), cols, type);
}

// Variance of one kernel of the given type and bandwidth entry.
double kernelVariance(uint32_t type, double h) {
  switch (type) {
    case K::Gaussian:
      return h;
    case K::Epanetchnikov:
      return h * h / 5;
    default:
      return 2 * h * h;
  }
}

// Bandwidth of the kernel of that type with the given variance.
double bandwidthOf(uint32_t type, double variance) {
  switch (type) {
    case K::Gaussian:
      return variance;
    case K::Epanetchnikov:
      return std::sqrt(5 * variance);
    default:
      return std::sqrt(variance / 2);
  }
}

TEST(DensitySummary, TwoEqualGaussians) {
  const double v = 0.3, m1 = -1, m2 = 2, w = 0.5;
  auto s = build(1, {m1, m2}, {w, w}, {v}, K::Gaussian);
  const double eps = 2.220446049250313e-16;
  EXPECT_DOUBLE_EQ(s.means[0], w * (m1 + m2) / (2 * w + eps));
  EXPECT_NEAR(s.bandwidth[0], v + (m1 - m2) * (m1 - m2) / 4, 1e-12);
  BallTreeDensity d = s.view();
  for (index i = 0; i < 4; ++i) {
    EXPECT_EQ(d.bandwidthMaxOf(i)[0], v);
    EXPECT_EQ(d.bandwidthMinOf(i)[0], v);
  }
}

TEST(DensitySummary, ZeroWeightChildrenGiveZeroNotNaN) {
  for (uint32_t type : {K::Gaussian, K::Epanetchnikov, K::Laplacian}) {
    auto s = build(2, {1, 2, 3, 4}, {0, 0}, {1, 1}, type);
    EXPECT_EQ(s.means[0], 0.0) << type;
    EXPECT_EQ(s.means[1], 0.0) << type;
    EXPECT_EQ(s.bandwidth[0], 0.0) << type;
    EXPECT_EQ(s.bandwidth[1], 0.0) << type;
  }
}

TEST(DensitySummary, UnknownTypeKeepsBoxesButNoSummaries) {
  auto s = build(1, {0, 1, 5}, {1, 1, 1}, {0.1, 0.2, 0.3}, 3);
  EXPECT_EQ(s.weights[0], 3.0);
  EXPECT_DOUBLE_EQ(s.centers[0], 2.5);
  EXPECT_EQ(s.means[0], 0.0);
  EXPECT_EQ(s.bandwidth[0], 0.0);
  BallTreeDensity d = s.view();
  EXPECT_EQ(d.bandwidthMaxOf(0)[0], 0.3);
  EXPECT_EQ(d.bandwidthMinOf(0)[0], 0.1);
}

struct MomentCase {
  uint32_t type;
  bool perPoint;
  index D, N;
};

class DensityMoments : public ::testing::TestWithParam<MomentCase> {};

// Every internal node's mean and bandwidth match the weighted mixture of the
// kernels below it (moment matching, computed here from the points directly),
// and per-point blocks hold the maxima and minima below each node.
TEST_P(DensityMoments, NodesMatchTheirMixture) {
  const MomentCase c = GetParam();
  fixtures::Random32 random(7 + c.type * 13 + c.N);
  std::vector<double> points(size_t(c.D) * c.N), w(c.N), bw(size_t(c.D) * (c.perPoint ? c.N : 1));
  for (double& x : points) x = random.uniform(-3, 3);
  for (double& x : w) x = random.uniform(0.2, 1.5);
  for (double& x : bw) x = random.uniform(0.2, 1.5);
  auto s = build(c.D, points, w, bw, c.type);
  BallTreeDensity t = s.view();
  auto pointBw = [&](index j, index d) { return c.perPoint ? bw[size_t(j) * c.D + d] : bw[d]; };
  for (index i = 0; i + 1 < c.N; ++i) {
    double W = 0;
    for (index b = t.lower[i]; b <= t.upper[i]; ++b) W += t.weights[b];
    for (index d = 0; d < c.D; ++d) {
      double mean = 0, second = 0, hmax = 0, hmin = 1e300;
      for (index b = t.lower[i]; b <= t.upper[i]; ++b) {
        const index j = t.perm[b];
        const double x = points[size_t(j) * c.D + d], h = pointBw(j, d);
        mean += w[j] * x / W;
        second += w[j] * (kernelVariance(c.type, h) + x * x) / W;
        hmax = std::max(hmax, h);
        hmin = std::min(hmin, h);
      }
      const double variance = second - mean * mean;
      EXPECT_NEAR(t.means[size_t(i) * c.D + d], mean, 1e-9);
      EXPECT_NEAR(t.bandwidth[size_t(i) * c.D + d], bandwidthOf(c.type, variance), 1e-8);
      if (c.perPoint) {
        EXPECT_EQ(t.bandwidthMaxOf(i)[d], hmax);
        EXPECT_EQ(t.bandwidthMinOf(i)[d], hmin);
      }
    }
  }
  // Leaf columns: the point and its own bandwidth, in all three blocks.
  for (index b = c.N; b < 2 * c.N; ++b)
    for (index d = 0; d < c.D; ++d) {
      EXPECT_EQ(t.means[size_t(b) * c.D + d], points[size_t(t.perm[b]) * c.D + d]);
      EXPECT_EQ(t.bandwidth[size_t(b) * c.D + d], pointBw(t.perm[b], d));
      if (c.perPoint) {
        EXPECT_EQ(t.bandwidthMaxOf(b)[d], pointBw(t.perm[b], d));
        EXPECT_EQ(t.bandwidthMinOf(b)[d], pointBw(t.perm[b], d));
      }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, DensityMoments,
    ::testing::Values(MomentCase{K::Gaussian, false, 1, 7}, MomentCase{K::Gaussian, true, 3, 40},
                      MomentCase{K::Epanetchnikov, false, 2, 33}, MomentCase{K::Epanetchnikov, true, 2, 20},
                      MomentCase{K::Laplacian, false, 3, 25}, MomentCase{K::Laplacian, true, 1, 64}));

TEST(DensityBandwidth, SharedColumnIsEveryLeafsBandwidth) {
  auto s = build(2, {0, 0, 1, 1, 2, 0}, {1, 1, 1}, {0.5, 0.25}, K::Gaussian);
  EXPECT_EQ(s.bandwidth.size(), 2u * 6);
  for (index b = 3; b < 6; ++b) {
    EXPECT_EQ(s.bandwidth[b * 2], 0.5);
    EXPECT_EQ(s.bandwidth[b * 2 + 1], 0.25);
  }
}

TEST(DensityUpdateBW, Refusals) {
  // Shared tree given N columns, per-point tree given one column, one-point
  // tree given one column whatever its flag: refused, nothing changes.
  struct Case {
    std::vector<double> points, bw, update;
    index n;
  };
  const std::vector<Case> cases = {
      {{0, 1, 2}, {0.5}, {1, 2, 3}, 3},
      {{0, 1, 2}, {0.5, 0.6, 0.7}, {1}, 1},
      {{4}, {0.5}, {1}, 1},
      {{0, 1, 2}, {0.5}, {1, 2}, 2},
  };
  for (const Case& c : cases) {
    auto s = build(1, c.points, std::vector<double>(c.points.size(), 1.0), c.bw, K::Gaussian);
    const auto before = s.bandwidth;
    BallTreeDensity t = s.view();
    EXPECT_EQ(t.updateBW(c.update.data(), c.n), 0);
    EXPECT_EQ(s.bandwidth, before);
  }
}

// Recomputing the statistics fills the unused slot N-1 of every block from
// the root as it was; a fresh build leaves it zero. Zero it for comparison.
std::vector<double> withoutUnusedSlot(std::vector<double> v, index D, index N) {
  for (size_t column = N - 1; column * D < v.size(); column += 2 * N)
    for (index d = 0; d < D; ++d) v[column * D + d] = 0;
  return v;
}

TEST(DensityUpdateBW, AppliedAndResummarised) {
  const std::vector<double> points = {0, 1, 2, 3}, w(4, 1.0);
  auto shared = build(1, points, w, {0.5}, K::Gaussian);
  BallTreeDensity t = shared.view();
  const double v = 2.0;
  EXPECT_EQ(t.updateBW(&v, 1), 1);
  auto expected = build(1, points, w, {2.0}, K::Gaussian);
  EXPECT_EQ(withoutUnusedSlot(shared.bandwidth, 1, 4), expected.bandwidth);

  auto perPoint = build(1, points, w, {0.1, 0.2, 0.3, 0.4}, K::Gaussian);
  BallTreeDensity p = perPoint.view();
  std::vector<double> leafOrder(4);
  for (index j = 0; j < 4; ++j) leafOrder[j] = 1.0 + p.perm[4 + j];  // value by input index
  EXPECT_EQ(p.updateBW(leafOrder.data(), 4), 1);
  auto expectedPerPoint = build(1, points, w, {1, 2, 3, 4}, K::Gaussian);
  EXPECT_EQ(withoutUnusedSlot(perPoint.bandwidth, 1, 4), expectedPerPoint.bandwidth);
}

TEST(DensityUpkeep, ChangeWeightsResummarisesMeans) {
  const std::vector<double> points = {0, 10};
  auto s = build(1, points, {1, 1}, {1}, K::Gaussian);
  BallTreeDensity t = s.view();
  const std::vector<double> w = {3, 1};
  t.changeWeights(w.data());
  EXPECT_NEAR(s.means[0], 2.5, 1e-12);
}

// Views are plain records: copied by value, member by member or into host
// memory, they carry everything they are.
static_assert(std::is_trivially_copyable<BallTree>::value, "a ball-tree view is a plain record");
static_assert(std::is_trivially_copyable<BallTreeDensity>::value, "a density view is a plain record");

}  // namespace
