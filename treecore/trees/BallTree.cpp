#include "treecore/trees/BallTree.h"

#include <algorithm>
#include <cstring>

#include "treecore/parallel/Parallel.h"

const char* const BallTree::FIELD_NAMES[BallTree::nfields] = {
    "D", "N", "centers", "ranges", "weights", "lower", "upper", "leftch", "rightch", "perm"};

namespace {

// Midpoint of two slots, computed wide so that slots near 2^32 cannot wrap.
BallTree::index midpoint(BallTree::index low, BallTree::index high) {
  return static_cast<BallTree::index>((uint64_t(low) + high) / 2);
}

}  // namespace

void BallTree::fillLeaves(const double* points, const double* w) {
  if (N == 0) return;
  // Points without coordinates (D = 0) have no data to copy.
  if (D > 0) std::memcpy(centers + size_t(N) * D, points, sizeof(double) * size_t(N) * D);
  std::memcpy(weights + N, w, sizeof(double) * N);
}

void BallTree::buildTree() {
  for (index j = 0; j < N; ++j) {
    const index b = N + j;
    std::fill(ranges + size_t(b) * D, ranges + size_t(b + 1) * D, 0.0);
    upper[b] = lower[b] = leftch[b] = b;
    rightch[b] = NO_CHILD;
    perm[b] = j;
  }
  nextNode = 1;
  buildBall(N, 2 * N - 1, 0);
}

void BallTree::buildBall(index low, index high, index root) {
  if (parallel::stopRequested()) return;  // an interrupted call discards the tree
  if (low == high) {
    // Only the root of a one-point tree: it takes the leaf's box and weight.
    lower[root] = upper[root] = leftch[root] = rightch[root] = high;
    calcStats(root);
    rightch[root] = NO_CHILD;
    return;
  }
  const index dim = most_spread_coord(low, high);
  const index mid = midpoint(low, high);
  select(dim, mid, low, high);

  const index left = (low < mid) ? nextNode++ : low;
  const index right = (mid + 1 < high) ? nextNode++ : high;
  lower[root] = low;
  upper[root] = high;
  leftch[root] = left;
  rightch[root] = right;

  if (left < N) buildBall(low, mid, left);
  if (right < N) buildBall(mid + 1, high, right);
  calcStats(root);
}

BallTree::index BallTree::most_spread_coord(index low, index high) const {
  const double count = double(high - low + 1);
  index best = 0;
  double bestSpread = 0.0;
  for (index d = 0; d < D; ++d) {
    double sum = 0.0;
    for (index i = low; i <= high; ++i) sum += centers[size_t(i) * D + d];
    const double mean = sum / count;
    double spread = 0.0;
    for (index i = low; i <= high; ++i) {
      const double diff = centers[size_t(i) * D + d] - mean;
      spread += diff * diff;
    }
    if (spread > bestSpread) {
      bestSpread = spread;
      best = d;
    }
  }
  return best;
}

void BallTree::select(index dim, index k, index low, index high) {
  // Points without coordinates (D = 0) all compare equal.
  auto coord = [&](index i) { return D == 0 ? 0.0 : centers[size_t(i) * D + dim]; };
  while (low < high) {
    swap(midpoint(low, high), low);
    const double pivot = coord(low);
    index m = low;
    bool allEqual = true;
    for (index j = low + 1; j <= high; ++j) {
      const double c = coord(j);
      if (c < pivot) {
        ++m;
        swap(m, j);
      }
      allEqual = allEqual && c == pivot;
    }
    swap(low, m);
    if (allEqual) {
      // Every point of the range shares the pivot's coordinate, and so will
      // every later range: no later scan can find a smaller point, and each
      // later pass reduces to its first swap. Doing just those swaps gives the
      // same order in time linear in the range instead of quadratic.
      while (k > low) {
        ++low;
        if (low >= high) return;
        swap(midpoint(low, high), low);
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

void BallTree::swap(index i, index j) {
  if (i == j) return;
  std::swap(weights[i], weights[j]);
  std::swap(perm[i], perm[j]);
  double* ci = centers + size_t(i) * D;
  double* cj = centers + size_t(j) * D;
  for (index d = 0; d < D; ++d) std::swap(ci[d], cj[d]);
}

void BallTree::calcStats(index node) {
  const index L = leftch[node];
  const index R = rightch[node];
  const uint64_t slots = 2 * uint64_t(N);
  if (L >= slots || R >= slots) return;
  const double* cL = centerOf(L);
  const double* rL = rangeOf(L);
  const double* cR = centerOf(R);
  const double* rR = rangeOf(R);
  double* c = centers + size_t(node) * D;
  double* r = ranges + size_t(node) * D;
  for (index d = 0; d < D; ++d) {
    const double lo = std::min(cL[d] - rL[d], cR[d] - rR[d]);
    const double hi = std::max(cL[d] + rL[d], cR[d] + rR[d]);
    c[d] = (hi + lo) * 0.5;
    r[d] = (hi - lo) * 0.5;
  }
  weights[node] = (L == R) ? weights[L] : weights[L] + weights[R];
}

void BallTree::recomputeStats() {
  if (N == 0) return;
  for (index i = N - 1; i >= 1; --i) calcStats(i);
  if (N == 1) {
    // The root of a one-point tree has no right child, so calcStats would skip
    // it; it takes the leaf's statistics the way buildBall gave them.
    rightch[0] = leftch[0];
    calcStats(0);
    rightch[0] = NO_CHILD;
  } else {
    calcStats(0);
  }
}

void BallTree::changeWeights(const double* w) {
  for (index i = N; i < 2 * N; ++i) weights[i] = w[perm[i]];
  recomputeStats();
}

void BallTree::movePoints(const double* delta) {
  if (N == 0) return;
  for (index i = lower[0]; i <= upper[0]; ++i) {
    double* c = centers + size_t(i) * D;
    const double* dp = delta + size_t(perm[i]) * D;
    for (index d = 0; d < D; ++d) c[d] += dp[d];
  }
  recomputeStats();
}
