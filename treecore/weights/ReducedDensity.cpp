#include "treecore/weights/ReducedDensity.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "treecore/kernels/Kernels.h"
#include "treecore/series/SeriesEvaluation.h"
#include "treecore/traversal/SingleTreeTraversal.h"
#include "treecore/trees/TreeStorage.h"

namespace reduction {

namespace {

// The subtrees of the cut, as nodes of the tree: the heaviest splittable one
// (the lowest slot among equal weights) is split until there are m, a walk
// of the best-first traversal keyed by weight in which a leaf taken off the
// queue is a subtree of the cut.
struct CutRule {
  using Key = std::pair<double, index>;  // (minus the weight, the slot): the heaviest first
  const BallTreeDensity& density;
  index m;
  index pieces = 1;  // the subtrees of the cut so far: the queued nodes and `cut`
  std::vector<index> cut{};

  Key key(index n) const { return {-density.weights[n], n}; }
  bool done() const { return pieces >= m; }
  traversal::Step score(index n) {
    if (n < density.N && density.rightch[n] != BallTree::NO_CHILD) ++pieces;
    return traversal::Step::Descend;
  }
  void baseCase(index leaf) { cut.push_back(leaf); }
  bool takeFront(index, const Key&) const { return false; }
};

std::vector<index> cutTree(const BallTreeDensity& density, index m) {
  // The root of a one-point tree holds its leaf alone: the leaf is the cut.
  if (density.N == 1) return {density.N};
  CutRule rule{density, m};
  traversal::BestFirstTraversal<CutRule> walk(density, rule);
  walk.traverse(0);
  walk.forEachQueued([&](index n) { rule.cut.push_back(n); });
  return rule.cut;
}

// The leaf below `node` nearest its weighted mean in bandwidths, among its
// leaves of positive weight where it has any (the lowest input index among
// equal distances).
index representative(const BallTreeDensity& density, index node, const double* v) {
  const index D = density.D;
  // A subtree of no weight has no weighted mean: its box's centre stands in.
  const double* mean = density.weights[node] > 0 ? density.means + size_t(node) * D : density.centerOf(node);
  bool positive = false;
  for (index leaf = density.lower[node]; leaf <= density.upper[node]; ++leaf)
    positive = positive || density.weights[leaf] > 0;
  index best = BallTree::NO_CHILD;
  double bestDistance = std::numeric_limits<double>::infinity();
  for (index leaf = density.lower[node]; leaf <= density.upper[node]; ++leaf) {
    if (positive && !(density.weights[leaf] > 0)) continue;
    const double* x = density.centerOf(leaf);
    double distance = 0.0;
    for (index d = 0; d < D; ++d) distance += (x[d] - mean[d]) * (x[d] - mean[d]) / v[d];
    if (best == BallTree::NO_CHILD || distance < bestDistance ||
        (distance == bestDistance && density.perm[leaf] < density.perm[best])) {
      best = leaf;
      bestDistance = distance;
    }
  }
  return best;
}

// A copy of the density's tree with its shared bandwidth doubled: the
// density whose values are the integrals of its kernels with another kernel
// of the same bandwidth.
DensityStorage doubled(const BallTreeDensity& density) {
  DensityStorage s(density.D, density.N, 1, BallTreeDensity::Gaussian);
  const size_t slots = 2 * size_t(density.N), values = slots * density.D;
  std::copy(density.centers, density.centers + values, s.centers.begin());
  std::copy(density.ranges, density.ranges + values, s.ranges.begin());
  std::copy(density.weights, density.weights + slots, s.weights.begin());
  std::copy(density.lower, density.lower + slots, s.lower.begin());
  std::copy(density.upper, density.upper + slots, s.upper.begin());
  std::copy(density.leftch, density.leftch + slots, s.leftch.begin());
  std::copy(density.rightch, density.rightch + slots, s.rightch.begin());
  std::copy(density.perm, density.perm + slots, s.perm.begin());
  std::copy(density.means, density.means + values, s.means.begin());
  std::copy(density.bandwidth, density.bandwidth + values, s.bandwidth.begin());
  std::vector<double> twice(density.bandwidthMax, density.bandwidthMax + density.D);
  for (double& h : twice) h *= 2;
  s.view().updateBW(twice.data(), 1);
  return s;
}

}  // namespace

Reduction reduce(const BallTreeDensity& density, index m, unsigned threads) {
  const index D = density.D, N = density.N;
  const double* v = density.bandwidthMax;  // the shared variances
  const double W = density.weights[0];

  // The kernels kept, ascending by input index, and the subtree of each point.
  std::vector<index> cut = cutTree(density, m), leafOf(m);
  for (index k = 0; k < m; ++k) leafOf[k] = representative(density, cut[k], v);
  std::vector<index> order(m);
  for (index k = 0; k < m; ++k) order[k] = k;
  std::sort(order.begin(), order.end(),
            [&](index a, index b) { return density.perm[leafOf[a]] < density.perm[leafOf[b]]; });
  Reduction r;
  r.kept.resize(m);
  r.group.resize(N);
  r.points.resize(size_t(D) * m);
  for (index k = 0; k < m; ++k) {
    const index node = cut[order[k]], leaf = leafOf[order[k]];
    r.kept[k] = density.perm[leaf];
    std::copy(density.centerOf(leaf), density.centerOf(leaf) + D, r.points.data() + size_t(k) * D);
    for (index i = density.lower[node]; i <= density.upper[node]; ++i) r.group[density.perm[i]] = k;
  }

  // b: the doubled density at the kept points, exactly (the series method's
  // sums at tolerance 0: every pair summed, in vector blocks, its set-up then
  // serving the own term below); Q: the doubled kernel between them,
  // normalised alike.
  DensityStorage wide = doubled(density);
  const BallTreeDensity p2 = wide.view();
  BallTreeStorage at = BallTreeStorage::build(D, m, r.points.data(), std::vector<double>(m, 1.0).data());
  std::vector<double> integral(m);
  series::Settings exact;
  exact.threads = threads;
  series::evaluate(p2, at.view(), integral.data(), exact);
  const double Z2 = kernels::normalisation(p2);
  r.Q.resize(size_t(m) * m);
  for (index l = 0; l < m; ++l)
    for (index k = 0; k < m; ++k) {
      double s = 0.0;
      for (index d = 0; d < D; ++d) {
        const double gap = r.points[size_t(k) * D + d] - r.points[size_t(l) * D + d];
        s -= gap * gap / (2 * v[d]);
      }
      r.Q[k + size_t(m) * l] = std::exp(0.5 * s) / Z2;
    }
  r.b.resize(m);
  double largest = 0.0;
  for (index k = 0; k < m; ++k) largest = std::max(largest, r.b[k] = integral[k] / W);
  const double scale = largest > 0 ? SCALE / largest : 1.0;
  std::vector<double> unscaledQ = r.Q;
  for (double& q : r.Q) q *= scale;
  for (double& b : r.b) b *= scale;

  std::vector<double> u(m);
  r.status = weights::SMO(r.Q.data(), r.b.data(), m, u.data());
  if (r.status != weights::SolverStatus::Converged) return r;
  r.weights.resize(m);
  for (index k = 0; k < m; ++k) r.weights[k] = W * u[k];

  // The integrated squared difference: the density's own term from its
  // doubled values at its points, the cross and reduced terms exact.
  std::vector<double> own(N);
  series::Settings tight;
  tight.tol = 1e-10;
  tight.threads = threads;
  series::evaluate(p2, p2, own.data(), tight);
  double pp = 0.0, pq = 0.0, qq = 0.0;
  for (index leaf = N; leaf < 2 * N; ++leaf) pp += density.weights[leaf] * own[density.perm[leaf]];
  for (index k = 0; k < m; ++k) {
    pq += r.weights[k] * integral[k];
    for (index l = 0; l < m; ++l) qq += r.weights[k] * r.weights[l] * unscaledQ[k + size_t(m) * l];
  }
  r.squaredDifference = pp - 2 * pq + qq;
  return r;
}

}  // namespace reduction
