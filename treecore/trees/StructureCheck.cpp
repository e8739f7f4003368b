/*
 * Checks that the arrays of a ball tree have the shape and values a build would give, and returns
 * the first problem found, or an empty Problem. Links are checked before values, because the value
 * checks follow child links and use them as array positions. Leaves come before internal nodes at
 * both stages, so that a node is compared with children whose own entries have been examined.
 * Boxes and weights are compared with a tolerance for rounding, links exactly.
 */
#include "treecore/trees/StructureCheck.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "treecore/trees/StructureCheckParts.h"
#include "treecore/trees/Values.h"

namespace structure {

namespace {

using namespace detail;

// Requires each leaf to name itself and perm to be a permutation of 0 to N-1: N entries, all below
// N and none repeated, must name every point once.
Problem checkLeafLinks(const BallTree& t) {
  const index N = t.N;
  const uint64_t slots = 2 * uint64_t(N);
  const char* const SELF = "is a leaf whose leftch, lower and upper do not name itself";
  std::vector<unsigned char> seen(N, 0);
  // The counter is 64-bit because 2N can exceed what an index holds.
  for (uint64_t b = N; b < slots; ++b) {
    const auto leaf = static_cast<index>(b);
    if (t.leftch[b] != leaf) return link(leaf, "leftch", SELF);
    if (t.lower[b] != leaf) return link(leaf, "lower", SELF);
    if (t.upper[b] != leaf) return link(leaf, "upper", SELF);
    if (t.rightch[b] != BallTree::NO_CHILD) return link(leaf, "rightch", "is a leaf with a right child");
    // This range test has to come before perm is used as a position in seen.
    if (t.perm[b] >= N) return link(leaf, "perm", "has a perm entry beyond the number of points");
    if (seen[t.perm[b]])
      return link(leaf, "perm", "has the perm entry of an earlier leaf; perm must name every point once");
    seen[t.perm[b]] = 1;
  }
  return Problem();
}

}  // namespace

Problem checkLinks(const BallTree& t) {
  const index N = t.N;
  if (N == 0) return Problem();
  if (Problem p = checkLeafLinks(t)) return p;
  // Here slot 0 is the root and slot 1 its only leaf, which the general loop below would not
  // visit, since it covers slots 0 to N-2.
  if (N == 1) {
    const char* const WRONG = "is the root of a one-point tree with wrong links";
    if (t.leftch[0] != 1) return link(0, "leftch", WRONG);
    if (t.rightch[0] != BallTree::NO_CHILD) return link(0, "rightch", WRONG);
    if (t.lower[0] != 1) return link(0, "lower", WRONG);
    if (t.upper[0] != 1) return link(0, "upper", WRONG);
    return Problem();
  }
  const uint64_t slots = 2 * uint64_t(N);
  for (index i = 0; i + 1 < N; ++i) {
    const index L = t.leftch[i], R = t.rightch[i];
    // A child slot larger than its parent's rules out cycles and makes high-to-low order
    // bottom-up. The test also keeps the reads through L and R below inside the arrays.
    if (L <= i || L >= slots || L == N - 1) return link(i, "leftch", "has a child link out of range");
    if (R <= i || R >= slots || R == N - 1) return link(i, "rightch", "has a child link out of range");
    if (t.lower[i] < N || t.lower[i] > t.upper[i]) return link(i, "lower", "has a leaf range out of range");
    if (t.upper[i] >= slots) return link(i, "upper", "has a leaf range out of range");
    // The left child must start where the node starts, the right child end where it ends, and the
    // two meet without gap or overlap. The sum is 64-bit so that adding 1 cannot wrap.
    if (t.lower[L] != t.lower[i] || t.upper[R] != t.upper[i] || uint64_t(t.upper[L]) + 1 != t.lower[R])
      return link(i, "lower", "has children that do not split its leaves");
    // A build gives the left child the first half of the leaves, rounded up;
    // this bounds the depth of every tree accepted to that of a build.
    const uint64_t middle = (uint64_t(t.lower[i]) + t.upper[i]) / 2;
    // With N = 5 the root covers slots 5 to 9 and middle is 7, so the left child must hold 5 to 7
    // and the right 8 and 9.
    if (t.upper[L] != middle)
      return link(i, "upper", "has children that do not split its leaves in half, as a build does");
  }
  if (t.lower[0] != N || t.upper[0] != slots - 1) return link(0, "lower", "does not cover every leaf");
  return Problem();
}

Problem checkTree(const BallTree& t) {
  if (Problem p = checkLinks(t)) return p;
  const index N = t.N, D = t.D;
  if (N == 0) return Problem();

  const size_t leafValues = size_t(N) * D;
  // A result equal to the length means that no bad value was found. With D = 0 the length is 0, so
  // the divisions by D below are not reached.
  const size_t badCoordinate = values::firstNonFinite(t.centers + leafValues, leafValues);
  if (badCoordinate < leafValues) {
    // The position is split into leaf and row: with N = 4 and D = 3, position 7 is row 1 of leaf 4
    // + 2 = 6.
    const auto leaf = static_cast<index>(N + badCoordinate / D);
    return entry(leaf, "centers", badCoordinate % D, leaf, t.centers[leafValues + badCoordinate],
                 "every coordinate of a point must be finite");
  }
  const size_t badWeight = values::firstNonFinite(t.weights + N, N);
  if (badWeight < N) {
    const auto leaf = static_cast<index>(N + badWeight);
    return entry(leaf, "weights", 0, leaf, t.weights[leaf], "every weight must be finite");
  }
  for (size_t k = 0; k < leafValues; ++k)
    if (t.ranges[leafValues + k] != 0) {
      const auto leaf = static_cast<index>(N + k / D);
      return mismatch(
          leaf, "ranges",
          "is a leaf whose \"ranges\" are not 0" + inRow(index(k % D)) + " (a leaf's box is its point)");
    }

  const index internal = internalCount(t);
  // Counting down examines children before their parent; testing before the decrement lets the
  // unsigned counter stop at 0.
  for (index i = internal; i-- > 0;) {
    index L, R;
    childrenOf(t, i, L, R);
    const double* c = t.centerOf(i);
    const double* r = t.rangeOf(i);
    const double* cL = t.centerOf(L);
    const double* rL = t.rangeOf(L);
    const double* cR = t.centerOf(R);
    const double* rR = t.rangeOf(R);
    for (index d = 0; d < D; ++d) {
      // The children passed this test already (or are leaves, whose values
      // are finite): none of these is NaN.
      const double lo = std::min(cL[d] - rL[d], cR[d] - rR[d]);
      const double hi = std::max(cL[d] + rL[d], cR[d] + rR[d]);
      // Halves first: the box of coordinates near the largest double has a
      // finite size too.
      const double slack = ROUNDING * 2 * (0.5 * std::fabs(lo) + 0.5 * std::fabs(hi));
      // A box may be larger than its children need, but not smaller beyond the slack. The
      // comparisons are negated so that a NaN centre or range fails them too.
      if (!(c[d] - r[d] <= lo + slack) || !(c[d] + r[d] >= hi - slack))
        return mismatch(
            i, "ranges",
            "has a box (\"centers\", \"ranges\") that does not contain its children's boxes" + inRow(d));
    }
    const double wL = t.weights[L], wR = t.weights[R];
    // Equal children mean the root of a one-point tree, whose single leaf counts once.
    const double sum = (L == R) ? wL : wL + wR;
    // The scale adds magnitudes because weights may cancel: 5 and -5 sum to 0, yet their scale is
    // 10.
    const double scale = (L == R) ? std::fabs(wL) : std::fabs(wL) + std::fabs(wR);
    if (!agrees(t.weights[i], sum, scale))
      return mismatch(i, "weights",
                      "has \"weights\" " + values::format(t.weights[i]) + " where its children's sum to " +
                          values::format(sum));
  }
  return Problem();
}

}  // namespace structure
