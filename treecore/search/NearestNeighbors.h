// The k-nearest-neighbour search of a ball tree: a rule of the best-first
// traversal (treecore/traversal/SingleTreeTraversal.h), the nodes taken in
// the order of their boxes' distance from the query.
#pragma once

#include "treecore/trees/BallTree.h"

namespace search {

using index = BallTree::index;

// The k nearest points of `tree` to each of count queries (D x count,
// column-major). Row q of indices (entries q*k .. q*k+k-1) receives the
// 0-based input indices of the points found, nearest first except that a
// node taken whole comes in leaf order, then NO_CHILD where fewer than k
// points exist; dists[q] receives the distance (not squared) to the
// farthest point found. indices must hold k*count entries and dists count.
// Nothing is written when count < 1, k < 1 or D is 0. An empty tree finds
// nothing: every row is NO_CHILD and every distance +infinity.
void kNearestNeighbors(const BallTree& tree, index* indices, double* dists, const double* queries, int count,
                       int k);

// The same search with the distance (not squared) to every point found:
// each row of indices is ordered by distance, points at equal distance in
// the order above, and column q of dists (k x count, entries q*k ..
// q*k+k-1) holds the distances in that order, +infinity where fewer than k
// points exist. The last entry of a full column is kNearestNeighbors'
// distance.
void kNearestWithDistances(const BallTree& tree, index* indices, double* dists, const double* queries,
                           int count, int k);

}  // namespace search
