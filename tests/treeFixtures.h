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

// Mixes v into the hash h: the traversal tests' record of a visit order and
// their pseudo-random rule answers.
inline uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h * 0xff51afd7ed558ccdull;
}

}  // namespace fixtures
