// The entropy direction gives the same bits on any number of threads: the
// pairwise term is split over the points, each chunk writing its own
// columns. Also a tree whose perm repeats an entry (an edited structure),
// which must not have two threads write one column.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "treecore/entropy/EntropyDirection.h"
#include "treecore/parallel/Parallel.h"
#include "treecore/trees/TreeStorage.h"

namespace {

using index = BallTree::index;

DensityStorage cloud(index D, index N, bool perPoint, uint64_t seed) {
  fixtures::Random random(seed);
  std::vector<double> x(size_t(D) * N), w(N, 1.0 / N);
  for (double& a : x) a = 2 * random.uniform() - 1;
  const std::vector<double> v = fixtures::bandwidths(random, D, N, perPoint, 1.0, 0.001, 0.01);
  return DensityStorage::build(D, N, x.data(), w.data(), v.data(), perPoint ? N : 1,
                               BallTreeDensity::Gaussian);
}

std::vector<double> direction(const BallTreeDensity& dens, unsigned threads) {
  std::vector<double> out(size_t(dens.D) * dens.N);
  entropy::entDirISE(dens, out.data(), threads);
  return out;
}

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(ParallelEntropy, SameBitsOnAnyNumberOfThreads) {
  struct Case {
    index D, N;
    bool perPoint;
  };
  for (const Case& c : {Case{2, 1500, false}, Case{3, 1100, true}, Case{1, 2000, true}}) {
    // Enough point pairs for several chunks.
    ASSERT_GT(parallel::chunkCount(c.N, parallel::grainFor(double(c.N) * (c.D + 1), 2e5), 8), 4u);
    DensityStorage s = cloud(c.D, c.N, c.perPoint, 5 + c.N);
    const BallTreeDensity dens = s.view();
    const std::vector<double> one = direction(dens, 1);
    for (unsigned threads : {2u, 3u, 8u})
      EXPECT_TRUE(sameBits(one, direction(dens, threads)))
          << c.D << " x " << c.N << ", " << threads << " threads";
  }
}

TEST(ParallelEntropy, RepeatedPermEntryStaysOnOneThread) {
  DensityStorage s = cloud(2, 1500, false, 9);
  BallTreeDensity dens = s.view();
  // Two leaves name the same column; one column is left unwritten.
  std::vector<index> perm(dens.perm, dens.perm + 2 * size_t(dens.N));
  perm[dens.N + 1] = perm[dens.N + 1000];
  dens.perm = perm.data();
  const std::vector<double> one = direction(dens, 1);
  EXPECT_TRUE(sameBits(one, direction(dens, 8)));
}

}  // namespace
