// Box distances, the choice of the nearer child in the dual-tree recursions,
// and the best-first k-nearest-neighbour search.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "treecore/kernels/BoxDistance.h"
#include "treecore/parallel/Parallel.h"
#include "treecore/trees/BallTree.h"

double BallTree::minDist(index node, const double* x) const {
  const double* c = centerOf(node);
  const double* r = rangeOf(node);
  double sum = 0.0;
  for (index d = 0; d < D; ++d) {
    const double gap = boxdistance::nearest(c[d], x[d], r[d]);
    sum += gap * gap;
  }
  return sum;
}

double BallTree::maxDist(index node, const double* x) const {
  const double* c = centerOf(node);
  const double* r = rangeOf(node);
  double sum = 0.0;
  for (index d = 0; d < D; ++d) {
    const double far = boxdistance::farthest(c[d], x[d], r[d]);
    sum += far * far;
  }
  return sum;
}

BallTree::index BallTree::closer(index i, index j, const BallTree& other, index k) const {
  if (j == NO_CHILD || k == NO_CHILD) return i;
  const double* ck = other.centers + size_t(k) * other.D;
  const double* ci = centerOf(i);
  const double* cj = centerOf(j);
  double toI = 0.0, toJ = 0.0;
  for (index d = 0; d < D; ++d) {
    const double a = ck[d] - ci[d];
    const double b = ck[d] - cj[d];
    toI += a * a;
    toJ += b * b;
  }
  return (toJ > toI) ? i : j;
}

void BallTree::kNearestNeighbors(index* indices, double* dists, const double* queries, int count,
                                 int k) const {
  nearestSearch(indices, dists, nullptr, queries, count, k);
}

void BallTree::kNearestWithDistances(index* indices, double* dists, const double* queries, int count,
                                     int k) const {
  nearestSearch(indices, nullptr, dists, queries, count, k);
}

void BallTree::nearestSearch(index* indices, double* farthest, double* each, const double* queries, int count,
                             int k) const {
  if (count < 1 || k < 1 || D == 0) return;
  const size_t wanted = size_t(k);
  constexpr double infinity = std::numeric_limits<double>::infinity();
  // (distance, leaf slot) of the points of one query, for ordering by distance.
  std::vector<std::pair<double, index>> byDistance;
  if (each != nullptr) byDistance.reserve(std::min(wanted, size_t(N)));
  // Best-first queue keyed by the squared lower bound of a node's distance;
  // equal keys keep their insertion order.
  std::multimap<double, index> queue;
  for (size_t q = 0; q < size_t(count) && !parallel::stopRequested(); ++q) {
    const double* x = queries + q * D;
    index* row = indices + q * wanted;
    size_t found = 0;
    index last = NO_CHILD;
    if (N > 0) queue.emplace(minDist(0, x), 0);
    while (!queue.empty() && found < wanted) {
      const index n = queue.begin()->second;
      queue.erase(queue.begin());
      if (n < N) {
        // The root of a one-point tree has no right child.
        for (const index child : {leftch[n], rightch[n]})
          if (child != NO_CHILD) queue.emplace(minDist(child, x), child);
      } else {
        row[found++] = n;
        last = n;
      }
      // Take whole nodes from the front while every point of the first node is
      // nearer than anything else queued and more points are still wanted.
      while (!queue.empty()) {
        const auto first = queue.begin();
        const auto next = std::next(first);
        if (next == queue.end()) break;
        const index h = first->second;
        if (!(maxDist(h, x) < next->first) || !(leafCount(h) < wanted - found)) break;
        for (index slot = lower[h]; slot <= upper[h]; ++slot) row[found++] = slot;
        last = h;
        queue.erase(first);
      }
    }
    queue.clear();
    if (farthest != nullptr) farthest[q] = (last == NO_CHILD) ? infinity : std::sqrt(maxDist(last, x));
    if (each != nullptr) {
      // A leaf's box has no width, so maxDist is its squared distance.
      byDistance.clear();
      for (size_t f = 0; f < found; ++f) byDistance.emplace_back(std::sqrt(maxDist(row[f], x)), row[f]);
      std::stable_sort(byDistance.begin(), byDistance.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      double* column = each + q * wanted;
      for (size_t f = 0; f < found; ++f) {
        column[f] = byDistance[f].first;
        row[f] = byDistance[f].second;
      }
      for (size_t f = found; f < wanted; ++f) column[f] = infinity;
    }
    for (size_t f = 0; f < found; ++f) row[f] = perm[row[f]];
    for (size_t f = found; f < wanted; ++f) row[f] = NO_CHILD;
  }
}
