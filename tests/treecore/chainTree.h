// A tree no build makes, for the tests of the structure checks: a chain.
#pragma once

#include "treecore/trees/BallTreeDensity.h"

namespace chain_tree {

// Relinks a built density of N >= 2 points into a chain: node i holds leaf
// N + i on its left and node i + 1 on its right (the last node two leaves),
// with every box, weight, mean and bandwidth recomputed to match. Its links
// are in range and split the leaves contiguously, but it is N - 1 deep.
inline void relink(BallTreeDensity& d) {
  const BallTree::index N = d.N;
  for (BallTree::index i = 0; i + 1 < N; ++i) {
    d.leftch[i] = N + i;
    d.rightch[i] = (i + 2 < N) ? i + 1 : 2 * N - 1;
    d.lower[i] = N + i;
    d.upper[i] = 2 * N - 1;
  }
  for (BallTree::index i = N - 1; i-- > 0;) d.calcStats(i);
}

}  // namespace chain_tree
