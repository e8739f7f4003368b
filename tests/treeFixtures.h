// The random trees of the traversal tests: unit weights, each coordinate a
// standard normal value, the odd points shifted by `apart` in every
// dimension (two clusters when it is large).
#pragma once

#include <cstdint>
#include <vector>

#include "fixtures.h"
#include "treecore/trees/TreeStorage.h"

namespace fixtures {

template <class Random = fixtures::Random>
BallTreeStorage normalTree(BallTree::index D, BallTree::index N, uint64_t seed, double apart = 0) {
  Random random(seed);
  const std::vector<double> x = clusteredPoints(
      random, D, N, [apart](size_t j, size_t) { return apart * double(j % 2); },
      [](size_t, size_t) { return 1.0; });
  const std::vector<double> w(N, 1.0);
  return BallTreeStorage::build(D, N, x.data(), w.data());
}

}  // namespace fixtures
