#include "treecore/search/NearestNeighbors.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "treecore/kernels/BoxDistance.h"
#include "treecore/parallel/Parallel.h"
#include "treecore/traversal/SingleTreeTraversal.h"

namespace search {

namespace {

using traversal::Step;

// Where the tree's box reaches from a query to within 2^-480 .. 2^480, the
// query's coordinate distances are squared as they are: their squares,
// summed over any number of dimensions, stay far from overflow, and no
// distance that matters beside the farthest one underflows.
constexpr int PLAIN_EXPONENT = 480;
// The scale reaches as far as this, so that it and its inverse are normal
// doubles.
constexpr int LARGEST_SCALE_EXPONENT = 1000;

// The power of 2 that a query's coordinate distances are multiplied by
// before they are squared: 1 where the farthest of the tree's box from x is
// an ordinary magnitude (so ordinary inputs keep their bits), otherwise the
// one that brings it near 1, so that squares neither overflow (distances
// near 1e154 and above) nor underflow (near 1e-154 and below).
double queryScale(const BallTree& tree, const double* x) {
  const double* c = tree.centerOf(0);
  const double* r = tree.rangeOf(0);
  double farthest = 0.0;
  for (index d = 0; d < tree.D; ++d) farthest = std::max(farthest, boxdistance::farthest(c[d], x[d], r[d]));
  if (!(farthest > 0) || !std::isfinite(farthest)) return 1.0;
  int exponent = 0;
  std::frexp(farthest, &exponent);
  if (exponent >= -PLAIN_EXPONENT && exponent <= PLAIN_EXPONENT) return 1.0;
  return std::ldexp(1.0, std::clamp(-exponent, -LARGEST_SCALE_EXPONENT, LARGEST_SCALE_EXPONENT));
}

// The search for one query: nodes keyed by the squared lower bound of their
// distance (times the query's scale); a leaf taken off the queue is the
// nearest point not yet found, and the front node is taken whole while every
// point of it is nearer than anything else queued and more points are still
// wanted.
struct NearestRule {
  using Key = double;
  const BallTree& tree;
  const double* x = nullptr;  // the query
  double scale = 1.0;         // queryScale of x
  index* row = nullptr;       // the leaf slots found, in the order found
  size_t wanted = 0;
  size_t found = 0;
  index last = BallTree::NO_CHILD;  // the node whose points were found last

  Key key(index n) const { return tree.minDist(n, x, scale); }
  // The distance (not squared) to node n's farthest corner.
  double farthest(index n) const { return std::sqrt(tree.maxDist(n, x, scale)) / scale; }
  bool done() const { return found >= wanted; }
  Step score(index) const { return Step::Descend; }
  void baseCase(index leaf) {
    row[found++] = leaf;
    last = leaf;
  }
  bool takeFront(index h, const Key& next) {
    if (!(tree.maxDist(h, x, scale) < next) || !(tree.leafCount(h) < wanted - found)) return false;
    for (index slot = tree.lower[h]; slot <= tree.upper[h]; ++slot) row[found++] = slot;
    last = h;
    return true;
  }
};

// The search behind both operations: farthest[q] (when not null) receives the
// distance to the farthest point found, each (when not null) the distance to
// every point found, rows then ordered by it.
void nearestSearch(const BallTree& tree, index* indices, double* farthest, double* each,
                   const double* queries, int count, int k) {
  if (count < 1 || k < 1 || tree.D == 0) return;
  const size_t wanted = size_t(k);
  constexpr double infinity = std::numeric_limits<double>::infinity();
  // (distance, leaf slot) of the points of one query, for ordering by distance.
  std::vector<std::pair<double, index>> byDistance;
  if (each != nullptr) byDistance.reserve(std::min(wanted, size_t(tree.N)));
  NearestRule rule{tree};
  rule.wanted = wanted;
  traversal::BestFirstTraversal<NearestRule> walk(tree, rule);
  for (size_t q = 0; q < size_t(count) && !parallel::stopRequested(); ++q) {
    const double* x = queries + q * tree.D;
    index* row = indices + q * wanted;
    rule.x = x;
    rule.scale = tree.N > 0 ? queryScale(tree, x) : 1.0;
    rule.row = row;
    rule.found = 0;
    rule.last = BallTree::NO_CHILD;
    if (tree.N > 0) walk.traverse(0);
    const size_t found = rule.found;
    if (farthest != nullptr)
      farthest[q] = (rule.last == BallTree::NO_CHILD) ? infinity : rule.farthest(rule.last);
    if (each != nullptr) {
      // A leaf's box has no width, so its farthest corner is the point.
      byDistance.clear();
      for (size_t f = 0; f < found; ++f) byDistance.emplace_back(rule.farthest(row[f]), row[f]);
      std::stable_sort(byDistance.begin(), byDistance.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      double* column = each + q * wanted;
      for (size_t f = 0; f < found; ++f) {
        column[f] = byDistance[f].first;
        row[f] = byDistance[f].second;
      }
      for (size_t f = found; f < wanted; ++f) column[f] = infinity;
    }
    for (size_t f = 0; f < found; ++f) row[f] = tree.perm[row[f]];
    for (size_t f = found; f < wanted; ++f) row[f] = BallTree::NO_CHILD;
  }
}

}  // namespace

void kNearestNeighbors(const BallTree& tree, index* indices, double* dists, const double* queries, int count,
                       int k) {
  nearestSearch(tree, indices, dists, nullptr, queries, count, k);
}

void kNearestWithDistances(const BallTree& tree, index* indices, double* dists, const double* queries,
                           int count, int k) {
  nearestSearch(tree, indices, nullptr, dists, queries, count, k);
}

}  // namespace search
