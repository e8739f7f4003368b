#include "treecore/trees/StructureCheck.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

#include "treecore/trees/StructureCheckParts.h"
#include "treecore/trees/Values.h"

namespace structure {

namespace {

using namespace detail;

// The first leaf whose perm entry an earlier leaf holds too (NO_CHILD when
// none does), among the leaves whose entries are below N. The points named
// are marked in a bitmap (small enough to stay in cache), and those named
// twice in another; only when there are such points are the leaves walked in
// order to find the first that repeats one.
index firstRepeatedPerm(const BallTree& t, unsigned threads) {
  const index N = t.N;
  const size_t words = (size_t(N) + 63) / 64;
  std::unique_ptr<std::atomic<uint64_t>[]> named(new std::atomic<uint64_t>[words]),
      twice(new std::atomic<uint64_t>[words]);
  parallel::forRange(words, GRAIN, threads, [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      named[k].store(0, std::memory_order_relaxed);
      twice[k].store(0, std::memory_order_relaxed);
    }
  });
  std::atomic<bool> repeated{false};
  parallel::forRange(N, GRAIN, threads, [&](size_t begin, size_t end) {
    bool seen = false;
    for (size_t k = begin; k < end; ++k) {
      const index point = t.perm[N + k];
      if (point >= N) continue;
      const uint64_t bit = uint64_t(1) << (point % 64);
      if (named[point / 64].fetch_or(bit, std::memory_order_relaxed) & bit) {
        twice[point / 64].fetch_or(bit, std::memory_order_relaxed);
        seen = true;
      }
    }
    if (seen) repeated.store(true, std::memory_order_relaxed);
  });
  if (!repeated.load()) return BallTree::NO_CHILD;
  // The points named twice, met again in leaf order: the first leaf naming
  // one already met repeats it.
  std::vector<uint64_t> met(words, 0);
  for (index leaf = N; leaf < 2 * N; ++leaf) {
    const index point = t.perm[leaf];
    if (point >= N) continue;
    const uint64_t bit = uint64_t(1) << (point % 64);
    if (!(twice[point / 64].load(std::memory_order_relaxed) & bit)) continue;
    if (met[point / 64] & bit) return leaf;
    met[point / 64] |= bit;
  }
  return BallTree::NO_CHILD;
}

Problem checkLeafLinks(const BallTree& t, unsigned threads) {
  const index N = t.N;
  const char* const SELF = "is a leaf whose leftch, lower and upper do not name itself";
  const index repeat = firstRepeatedPerm(t, threads);
  return firstProblem(N, threads, GRAIN, [&](size_t k) {
    const auto leaf = static_cast<index>(N + k);
    if (t.leftch[leaf] != leaf) return link(leaf, "leftch", SELF);
    if (t.lower[leaf] != leaf) return link(leaf, "lower", SELF);
    if (t.upper[leaf] != leaf) return link(leaf, "upper", SELF);
    if (t.rightch[leaf] != BallTree::NO_CHILD) return link(leaf, "rightch", "is a leaf with a right child");
    if (t.perm[leaf] >= N) return link(leaf, "perm", "has a perm entry beyond the number of points");
    if (leaf == repeat)
      return link(leaf, "perm", "has the perm entry of an earlier leaf; perm must name every point once");
    return Problem();
  });
}

}  // namespace

Problem checkLinks(const BallTree& t, unsigned threads) {
  const index N = t.N;
  if (N == 0) return Problem();
  if (Problem p = checkLeafLinks(t, threads)) return p;
  if (N == 1) {
    const char* const WRONG = "is the root of a one-point tree with wrong links";
    if (t.leftch[0] != 1) return link(0, "leftch", WRONG);
    if (t.rightch[0] != BallTree::NO_CHILD) return link(0, "rightch", WRONG);
    if (t.lower[0] != 1) return link(0, "lower", WRONG);
    if (t.upper[0] != 1) return link(0, "upper", WRONG);
    return Problem();
  }
  const uint64_t slots = 2 * uint64_t(N);
  const Problem internal = firstProblem(N - 1, threads, GRAIN, [&](size_t k) {
    const auto i = static_cast<index>(k);
    const index L = t.leftch[i], R = t.rightch[i];
    if (L <= i || L >= slots || L == N - 1) return link(i, "leftch", "has a child link out of range");
    if (R <= i || R >= slots || R == N - 1) return link(i, "rightch", "has a child link out of range");
    if (t.lower[i] < N || t.lower[i] > t.upper[i]) return link(i, "lower", "has a leaf range out of range");
    if (t.upper[i] >= slots) return link(i, "upper", "has a leaf range out of range");
    if (t.lower[L] != t.lower[i] || t.upper[R] != t.upper[i] || uint64_t(t.upper[L]) + 1 != t.lower[R])
      return link(i, "lower", "has children that do not split its leaves");
    // A build gives the left child the first half of the leaves, rounded up;
    // this bounds the depth of every tree accepted to that of a build.
    const uint64_t middle = (uint64_t(t.lower[i]) + t.upper[i]) / 2;
    if (t.upper[L] != middle)
      return link(i, "upper", "has children that do not split its leaves in half, as a build does");
    return Problem();
  });
  if (internal) return internal;
  if (t.lower[0] != N || t.upper[0] != slots - 1) return link(0, "lower", "does not cover every leaf");
  return Problem();
}

Problem checkTree(const BallTree& t, unsigned threads) {
  if (Problem p = checkLinks(t, threads)) return p;
  const index N = t.N, D = t.D;
  if (N == 0) return Problem();

  // The leaves' values in blocks of BLOCK, each block's first bad value.
  constexpr size_t BLOCK = 4096;
  const size_t leafValues = size_t(N) * D;
  const size_t blocks = (leafValues + BLOCK - 1) / BLOCK;
  auto blockOf = [&](size_t block, size_t& begin, size_t& count) {
    begin = block * BLOCK;
    count = std::min(BLOCK, leafValues - begin);
  };
  if (Problem p = firstProblem(blocks, threads, GRAIN / BLOCK, [&](size_t block) {
        size_t begin, count;
        blockOf(block, begin, count);
        const size_t bad = values::firstNonFinite(t.centers + leafValues + begin, count);
        if (bad == count) return Problem();
        const size_t k = begin + bad;
        const auto leaf = static_cast<index>(N + k / D);
        return entry(leaf, "centers", k % D, leaf, t.centers[leafValues + k],
                     "every coordinate of a point must be finite");
      }))
    return p;
  if (Problem p = firstProblem((size_t(N) + BLOCK - 1) / BLOCK, threads, GRAIN / BLOCK, [&](size_t block) {
        const size_t begin = block * BLOCK, count = std::min(BLOCK, size_t(N) - begin);
        const size_t bad = values::firstNonFinite(t.weights + N + begin, count);
        if (bad == count) return Problem();
        const auto leaf = static_cast<index>(N + begin + bad);
        return entry(leaf, "weights", 0, leaf, t.weights[leaf], "every weight must be finite");
      }))
    return p;
  if (Problem p = firstProblem(blocks, threads, GRAIN / BLOCK, [&](size_t block) {
        size_t begin, count;
        blockOf(block, begin, count);
        for (size_t k = begin; k < begin + count; ++k)
          if (t.ranges[leafValues + k] != 0) {
            const auto leaf = static_cast<index>(N + k / D);
            return mismatch(leaf, "ranges",
                            "is a leaf whose \"ranges\" are not 0" + inRow(index(k % D)) +
                                " (a leaf's box is its point)");
          }
        return Problem();
      }))
    return p;

  // Bottom-up: item k is node internal - 1 - k.
  const index internal = internalCount(t);
  return firstProblem(internal, threads, GRAIN, [&](size_t k) {
    const auto i = static_cast<index>(internal - 1 - k);
    index L, R;
    childrenOf(t, i, L, R);
    const double* c = t.centerOf(i);
    const double* r = t.rangeOf(i);
    const double* cL = t.centerOf(L);
    const double* rL = t.rangeOf(L);
    const double* cR = t.centerOf(R);
    const double* rR = t.rangeOf(R);
    for (index d = 0; d < D; ++d) {
      // The children come earlier in the order (or are leaves, whose values
      // are finite): where one is NaN its own problem is the one reported.
      const double lo = std::min(cL[d] - rL[d], cR[d] - rR[d]);
      const double hi = std::max(cL[d] + rL[d], cR[d] + rR[d]);
      // Halves first: the box of coordinates near the largest double has a
      // finite size too.
      const double slack = ROUNDING * 2 * (0.5 * std::fabs(lo) + 0.5 * std::fabs(hi));
      if (!(c[d] - r[d] <= lo + slack) || !(c[d] + r[d] >= hi - slack))
        return mismatch(
            i, "ranges",
            "has a box (\"centers\", \"ranges\") that does not contain its children's boxes" + inRow(d));
    }
    const double wL = t.weights[L], wR = t.weights[R];
    const double sum = (L == R) ? wL : wL + wR;
    const double scale = (L == R) ? std::fabs(wL) : std::fabs(wL) + std::fabs(wR);
    if (!agrees(t.weights[i], sum, scale))
      return mismatch(i, "weights",
                      "has \"weights\" " + values::format(t.weights[i]) + " where its children's sum to " +
                          values::format(sum));
    return Problem();
  });
}

}  // namespace structure
