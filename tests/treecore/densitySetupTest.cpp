// The series method's set-up kept between calls: a second call on the same
// contents gives the same bits as the first and as a call that keeps
// nothing; a density edited in anything the set-up is made from gets a new
// set-up (its values are those of a fresh one), whatever its address; what is
// kept stays within its bounds; and calls on several threads at once share a
// set-up safely.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "treecore/series/DensitySetup.h"
#include "treecore/series/SeriesEvaluation.h"
#include "treecore/series/SeriesGradient.h"
#include "treecore/trees/TreeStorage.h"

namespace {

using index = BallTree::index;

struct Data {
  index D, N, M;
  std::vector<double> points, weights, bandwidths, locations;
};

// Three blobs; bandwidths narrow enough for the expansions and direct sums
// both to come in.
Data blobs(index D, index N, index M, unsigned type, bool perPoint, uint64_t seed) {
  fixtures::Random random(seed);
  Data d{D, N, M, {}, {}, {}, {}};
  d.points.resize(size_t(D) * N);
  for (index j = 0; j < N; ++j)
    for (index k = 0; k < D; ++k)
      d.points[size_t(j) * D + k] = 4.0 * (j % 3) + (1 + j % 3) * 0.5 * random.normal();
  d.weights.resize(N);
  for (double& w : d.weights) w = random.uniform(0.5, 1.5) / N;
  const double width = type == 0 ? 0.05 : (type == 1 ? 0.6 : 0.2);
  d.bandwidths.resize(perPoint ? size_t(D) * N : D);
  for (double& h : d.bandwidths) h = width * (perPoint ? random.uniform(0.5, 1.5) : 1.0);
  d.locations.resize(size_t(D) * M);
  for (double& y : d.locations) y = 9.0 * (random.uniform(0.5, 1.5) - 0.5) + 4.0;
  return d;
}

DensityStorage build(const Data& d, unsigned type) {
  const index columns = d.bandwidths.size() == d.D ? 1 : d.N;
  return DensityStorage::build(d.D, d.N, d.points.data(), d.weights.data(), d.bandwidths.data(), columns,
                               type);
}

std::vector<double> evaluate(const BallTreeDensity& dens, const BallTree& at, bool leaveOneOut, bool keep,
                             unsigned threads = 1) {
  std::vector<double> out(leaveOneOut ? dens.N : at.N);
  series::Settings s{1e-3, 0.0, threads};
  s.leaveOneOut = leaveOneOut;
  s.keepSetup = keep;
  series::evaluate(dens, leaveOneOut ? static_cast<const BallTree&>(dens) : at, out.data(), s);
  return out;
}

void expectSameBits(const std::vector<double>& a, const std::vector<double>& b, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << what << " at " << i;
}

TEST(DensitySetup, ASecondCallGivesTheSameBitsAsTheFirstAndAsKeepingNothing) {
  struct Case {
    index D;
    unsigned type;
    bool perPoint, leaveOneOut;
  } cases[] = {{1, 0, false, false}, {3, 0, false, false}, {3, 0, false, true}, {2, 1, false, false},
               {2, 1, true, true},   {3, 2, false, false}, {2, 2, true, false}, {5, 0, false, true}};
  for (const Case& c : cases) {
    series::clearSetups();
    const Data d = blobs(c.D, 3000, 2000, c.type, c.perPoint, 7 + c.D);
    DensityStorage ds = build(d, c.type);
    const std::vector<double> w(d.M, 1.0);
    BallTreeStorage ls = BallTreeStorage::build(d.D, d.M, d.locations.data(), w.data());
    const BallTreeDensity dens = ds.view();
    const BallTree at = ls.view();
    const std::string what = "D " + std::to_string(c.D) + " type " + std::to_string(c.type) +
                             (c.perPoint ? " per point" : "") + (c.leaveOneOut ? " leave-one-out" : "");
    const series::KeptSetups before = series::keptSetups();
    const std::vector<double> first = evaluate(dens, at, c.leaveOneOut, true);
    const std::vector<double> second = evaluate(dens, at, c.leaveOneOut, true);
    const std::vector<double> fresh = evaluate(dens, at, c.leaveOneOut, false);
    const series::KeptSetups after = series::keptSetups();
    expectSameBits(first, second, what + ", second call");
    expectSameBits(first, fresh, what + ", nothing kept");
    EXPECT_EQ(after.misses - before.misses, 1u) << what;
    EXPECT_EQ(after.hits - before.hits, 1u) << what;
    EXPECT_EQ(after.count, 1u) << what;
    // A copy of the structure elsewhere in memory finds the same set-up.
    DensityStorage copy = build(d, c.type);
    expectSameBits(first, evaluate(copy.view(), at, c.leaveOneOut, true), what + ", a copy");
    EXPECT_EQ(series::keptSetups().hits - after.hits, 1u) << what;
  }
}

TEST(DensitySetup, AnEditedDensityGetsANewSetupWithTheValuesOfAFreshOne) {
  const Data d = blobs(3, 4000, 1500, 0, false, 21);
  const std::vector<double> w(d.M, 1.0);
  BallTreeStorage ls = BallTreeStorage::build(d.D, d.M, d.locations.data(), w.data());
  const BallTree at = ls.view();
  // Each edit touches one thing the set-up is made from; the values at the
  // density's own points must change with the first three (a stale set-up
  // would keep them), and may or may not with the others (what they move
  // enters through bounds and the choice of expansions).
  struct Edit {
    const char* what;
    bool mustChange;
    void (*apply)(DensityStorage&);
  } edits[] = {
      {"a point", true, [](DensityStorage& s) { s.centers[size_t(s.N + 5) * s.D] += 0.25; }},
      {"a weight", true, [](DensityStorage& s) { s.weights[s.N + 9] *= 3; }},
      {"the bandwidth", true, [](DensityStorage& s) { s.bandwidth[size_t(s.N) * s.D] *= 1.5; }},
      {"a node centre", false, [](DensityStorage& s) { s.centers[1] += 0.5; }},
      {"a leaf range", false,
       [](DensityStorage& s) {
         // The root's left child gives its last leaf to its sibling.
         const index L = s.leftch[0], R = s.rightch[0];
         --s.upper[L];
         --s.lower[R];
       }},
  };
  for (const Edit& e : edits) {
    series::clearSetups();
    DensityStorage ds = build(d, 0);
    const BallTreeDensity dens = ds.view();
    const std::vector<double> original = evaluate(dens, at, true, true);
    evaluate(dens, at, false, true);
    e.apply(ds);
    const series::KeptSetups before = series::keptSetups();
    const std::vector<double> edited = evaluate(dens, at, true, true);
    EXPECT_EQ(series::keptSetups().misses - before.misses, 1u) << e.what;
    expectSameBits(edited, evaluate(dens, at, true, false), std::string("edited ") + e.what);
    expectSameBits(evaluate(dens, at, false, true), evaluate(dens, at, false, false),
                   std::string("edited ") + e.what + ", at the locations");
    bool differs = false;
    for (size_t i = 0; i < edited.size() && !differs; ++i) differs = edited[i] != original[i];
    if (e.mustChange) {
      EXPECT_TRUE(differs) << e.what;
    }
  }
}

TEST(DensitySetup, WhatIsKeptStaysWithinItsBounds) {
  series::clearSetups();
  const std::vector<double> w(500, 1.0);
  const Data locs = blobs(2, 10, 500, 0, false, 3);
  BallTreeStorage ls = BallTreeStorage::build(2, 500, locs.locations.data(), w.data());
  std::vector<DensityStorage> kept;
  for (uint64_t k = 0; k < series::MAX_KEPT + 3; ++k) {
    const Data d = blobs(2, 2000 + index(k), 10, 0, false, 40 + k);
    kept.push_back(build(d, 0));
    evaluate(kept.back().view(), ls.view(), false, true);
    const series::KeptSetups now = series::keptSetups();
    EXPECT_LE(now.count, series::MAX_KEPT);
    EXPECT_GT(now.bytes, 0u);
  }
  EXPECT_EQ(series::keptSetups().count, series::MAX_KEPT);
  // The most recent are kept: the last density is found again.
  const uint64_t hits = series::keptSetups().hits;
  evaluate(kept.back().view(), ls.view(), false, true);
  EXPECT_EQ(series::keptSetups().hits, hits + 1);
  // Nothing is kept when the caller says so, and clearing frees everything.
  series::clearSetups();
  evaluate(kept.front().view(), ls.view(), false, false);
  EXPECT_EQ(series::keptSetups().count, 0u);
  EXPECT_EQ(series::keptSetups().bytes, 0u);
}

TEST(DensitySetup, CallsOnSeveralThreadsAtOnceShareASetup) {
  const Data d = blobs(3, 20000, 3000, 0, false, 55);
  DensityStorage ds = build(d, 0);
  const std::vector<double> w(d.M, 1.0);
  BallTreeStorage ls = BallTreeStorage::build(d.D, d.M, d.locations.data(), w.data());
  const BallTreeDensity dens = ds.view();
  const BallTree at = ls.view();
  const std::vector<double> expected = evaluate(dens, at, false, false);
  for (int round = 0; round < 3; ++round) {
    series::clearSetups();
    std::vector<std::vector<double>> got(4);
    std::vector<std::thread> callers;
    for (size_t t = 0; t < got.size(); ++t)
      callers.emplace_back([&, t] { got[t] = evaluate(dens, at, t % 2 == 1, true, 1 + unsigned(t % 3)); });
    for (std::thread& c : callers) c.join();
    const std::vector<double> own = evaluate(dens, at, true, false);
    for (size_t t = 0; t < got.size(); ++t)
      expectSameBits(got[t], t % 2 == 1 ? own : expected, "caller " + std::to_string(t));
  }
  // The gradient's density sums share it too.
  series::clearSetups();
  std::vector<double> g1(size_t(d.D) * d.N, 0.0), g2(g1.size(), 0.0);
  series::gradient(dens, at, g1.data(), nullptr, 1e-3, BallTreeDensity::Position, 2, false);
  series::gradient(dens, at, g2.data(), nullptr, 1e-3, BallTreeDensity::Position, 2, false);
  expectSameBits(g1, g2, "gradient");
}

}  // namespace
