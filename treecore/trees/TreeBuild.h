// Construction and upkeep of a tree view, written once for every view type:
// Tree is BallTree or BallTreeDensity, and brings its own calcStats (a node's
// statistics from its two children) and swap (exchanging two leaf slots'
// data). The type is fixed where the operation is called, so a view holds no
// hidden table of operations and copies as the plain record it is.
#pragma once

#include <algorithm>
#include <cstdint>

#include "treecore/parallel/Parallel.h"
#include "treecore/trees/BallTree.h"

namespace treebuild {

using index = BallTree::index;

// Midpoint of two slots, computed wide so that slots near 2^32 cannot wrap.
inline index midpoint(index low, index high) { return static_cast<index>((uint64_t(low) + high) / 2); }

// Reorders leaf slots low .. high so that slot k holds the point of rank k -
// low along dimension dim, smaller ones before it and larger ones after.
template <class Tree>
void select(Tree& t, index dim, index k, index low, index high) {
  // Points without coordinates (D = 0) all compare equal.
  auto coord = [&](index i) { return t.D == 0 ? 0.0 : t.centers[size_t(i) * t.D + dim]; };
  while (low < high) {
    t.swap(midpoint(low, high), low);
    const double pivot = coord(low);
    index m = low;
    bool allEqual = true;
    for (index j = low + 1; j <= high; ++j) {
      const double c = coord(j);
      if (c < pivot) {
        ++m;
        t.swap(m, j);
      }
      allEqual = allEqual && c == pivot;
    }
    t.swap(low, m);
    if (allEqual) {
      // Every point of the range shares the pivot's coordinate, and so will
      // every later range: no later scan can find a smaller point, and each
      // later pass reduces to its first swap. Doing just those swaps gives the
      // same order in time linear in the range instead of quadratic.
      while (k > low) {
        ++low;
        if (low >= high) return;
        t.swap(midpoint(low, high), low);
      }
      return;
    }
    if (k < m)
      high = m - 1;
    else if (k > m)
      low = m + 1;
    else
      return;
  }
}

// Builds the subtree of leaf slots low .. high at slot root.
template <class Tree>
void buildBall(Tree& t, index low, index high, index root) {
  if (parallel::stopRequested()) return;  // an interrupted call discards the tree
  if (low == high) {
    // Only the root of a one-point tree: it takes the leaf's box and weight.
    t.lower[root] = t.upper[root] = t.leftch[root] = t.rightch[root] = high;
    t.calcStats(root);
    t.rightch[root] = BallTree::NO_CHILD;
    return;
  }
  const index dim = t.most_spread_coord(low, high);
  const index mid = midpoint(low, high);
  select(t, dim, mid, low, high);

  const index left = (low < mid) ? t.nextNode++ : low;
  const index right = (mid + 1 < high) ? t.nextNode++ : high;
  t.lower[root] = low;
  t.upper[root] = high;
  t.leftch[root] = left;
  t.rightch[root] = right;

  if (left < t.N) buildBall(t, low, mid, left);
  if (right < t.N) buildBall(t, mid + 1, high, right);
  t.calcStats(root);
}

// Sets the leaf links and perm and builds the tree over the filled leaf half.
template <class Tree>
void buildTree(Tree& t) {
  for (index j = 0; j < t.N; ++j) {
    const index b = t.N + j;
    std::fill(t.ranges + size_t(b) * t.D, t.ranges + size_t(b + 1) * t.D, 0.0);
    t.upper[b] = t.lower[b] = t.leftch[b] = b;
    t.rightch[b] = BallTree::NO_CHILD;
    t.perm[b] = j;
  }
  t.nextNode = 1;
  buildBall(t, t.N, 2 * t.N - 1, 0);
}

// Recomputes every node's statistics bottom-up, as the upkeep operations do.
template <class Tree>
void recomputeStats(Tree& t) {
  if (t.N == 0) return;
  for (index i = t.N - 1; i >= 1; --i) t.calcStats(i);
  if (t.N == 1) {
    // The root of a one-point tree has no right child, so calcStats would skip
    // it; it takes the leaf's statistics the way buildBall gave them.
    t.rightch[0] = t.leftch[0];
    t.calcStats(0);
    t.rightch[0] = BallTree::NO_CHILD;
  } else {
    t.calcStats(0);
  }
}

// New weights (N, in input order): the shape and leaf order stay.
template <class Tree>
void changeWeights(Tree& t, const double* w) {
  for (index i = t.N; i < 2 * t.N; ++i) t.weights[i] = w[t.perm[i]];
  recomputeStats(t);
}

// Offsets (D x N, in input order) added to the points: the shape and leaf
// order stay.
template <class Tree>
void movePoints(Tree& t, const double* delta) {
  if (t.N == 0) return;
  for (index i = t.lower[0]; i <= t.upper[0]; ++i) {
    double* c = t.centers + size_t(i) * t.D;
    const double* dp = delta + size_t(t.perm[i]) * t.D;
    for (index d = 0; d < t.D; ++d) c[d] += dp[d];
  }
  recomputeStats(t);
}

}  // namespace treebuild
