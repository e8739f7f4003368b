#include "treecore/trees/StructureCheck.h"

#include <cmath>
#include <vector>

#include "treecore/trees/Values.h"

namespace structure {

namespace {

using index = BallTree::index;

// Values recomputed from a node's children agree with the stored ones when
// equal (infinities and NaN included) or within this fraction of the size of
// the terms they are made of: what another build's rounding can change.
constexpr double ROUNDING = 1e-9;

bool agrees(double stored, double expected, double scale) {
  if (stored == expected || (std::isnan(stored) && std::isnan(expected))) return true;
  return std::fabs(stored - expected) <= ROUNDING * scale;
}

Problem link(index node, const char* field, const char* detail) {
  Problem p;
  p.kind = Problem::Link;
  p.field = field;
  p.node = node;
  p.detail = detail;
  return p;
}

Problem mismatch(index node, const char* field, std::string detail) {
  Problem p;
  p.kind = Problem::Mismatch;
  p.field = field;
  p.node = node;
  p.detail = std::move(detail);
  return p;
}

Problem entry(index node, const char* field, size_t row, size_t column, double value, const char* detail) {
  Problem p;
  p.kind = Problem::Entry;
  p.field = field;
  p.node = node;
  p.row = row;
  p.column = column;
  p.value = value;
  p.detail = detail;
  return p;
}

std::string inRow(index d) { return " in row " + std::to_string(d + 1); }

// The children whose statistics a node was computed from: the root of a
// one-point tree was computed from its leaf alone.
void childrenOf(const BallTree& t, index i, index& L, index& R) {
  L = t.leftch[i];
  R = (t.N == 1) ? L : t.rightch[i];
}

// The nodes whose values are checked against their children: the internal
// nodes 0 .. N-2, or the root of a one-point tree.
index internalCount(const BallTree& t) { return t.N == 1 ? 1 : t.N - 1; }

Problem checkLeafLinks(const BallTree& t) {
  const index N = t.N;
  const uint64_t slots = 2 * uint64_t(N);
  const char* const SELF = "is a leaf whose leftch, lower and upper do not name itself";
  std::vector<unsigned char> seen(N, 0);
  for (uint64_t b = N; b < slots; ++b) {
    const auto leaf = static_cast<index>(b);
    if (t.leftch[b] != leaf) return link(leaf, "leftch", SELF);
    if (t.lower[b] != leaf) return link(leaf, "lower", SELF);
    if (t.upper[b] != leaf) return link(leaf, "upper", SELF);
    if (t.rightch[b] != BallTree::NO_CHILD) return link(leaf, "rightch", "is a leaf with a right child");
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
  }
  if (t.lower[0] != N || t.upper[0] != slots - 1) return link(0, "lower", "does not cover every leaf");
  return Problem();
}

Problem checkTree(const BallTree& t) {
  if (Problem p = checkLinks(t)) return p;
  const index N = t.N, D = t.D;
  if (N == 0) return Problem();

  const size_t leafValues = size_t(N) * D;
  const size_t badCoordinate = values::firstNonFinite(t.centers + leafValues, leafValues);
  if (badCoordinate < leafValues) {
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
      const double lo = std::fmin(cL[d] - rL[d], cR[d] - rR[d]);
      const double hi = std::fmax(cL[d] + rL[d], cR[d] + rR[d]);
      const double slack = ROUNDING * (std::fabs(lo) + std::fabs(hi));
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
  }
  return Problem();
}

namespace {

// The leaves' kernels: means, bandwidths and the bandwidth layout.
Problem checkLeafKernels(const BallTreeDensity& t) {
  const index N = t.N, D = t.D;
  const size_t half = 2 * size_t(N);
  const double* shared = t.bandwidth + size_t(N) * D;
  for (index b = N; b < 2 * N; ++b) {
    const double* c = t.centerOf(b);
    const double* m = t.means + size_t(b) * D;
    const double* h = t.bandwidth + size_t(b) * D;
    for (index d = 0; d < D; ++d) {
      if (!(m[d] == c[d]))
        return mismatch(b, "means",
                        "is a leaf whose \"means\" differ from its point (\"centers\")" + inRow(d));
      if (!(h[d] > 0) || !std::isfinite(h[d]))
        return entry(b, "bandwidth", d, b, h[d], "every bandwidth must be positive and finite");
      if (t.variableBandwidth) {
        if (!(t.bandwidthMaxOf(b)[d] == h[d]) || !(t.bandwidthMinOf(b)[d] == h[d]))
          return mismatch(b, "bandwidth",
                          "is a leaf whose largest and smallest bandwidths (\"bandwidth\" columns " +
                              std::to_string(half + b + 1) + " and " + std::to_string(2 * half + b + 1) +
                              ") are not its own" + inRow(d));
      } else if (!(h[d] == shared[d])) {
        return mismatch(b, "bandwidth",
                        "is a leaf whose bandwidth differs from the shared one of the first leaf (node " +
                            std::to_string(N) + ")" + inRow(d));
      }
    }
  }
  return Problem();
}

// An internal node's largest and smallest bandwidths bound its children's.
Problem checkBandwidthBounds(const BallTreeDensity& t, index i, index L, index R) {
  const index N = t.N, D = t.D;
  const size_t half = 2 * size_t(N);
  const double* hmax = t.bandwidthMaxOf(i);
  const double* hmin = t.bandwidthMinOf(i);
  for (index d = 0; d < D; ++d) {
    if (!(hmax[d] > 0) || !std::isfinite(hmax[d]))
      return entry(i, "bandwidth", d, half + i, hmax[d], "every bandwidth bound must be positive and finite");
    if (!(hmin[d] > 0) || !std::isfinite(hmin[d]))
      return entry(i, "bandwidth", d, 2 * half + i, hmin[d],
                   "every bandwidth bound must be positive and finite");
    const double childMax = std::fmax(t.bandwidthMaxOf(L)[d], t.bandwidthMaxOf(R)[d]);
    const double childMin = std::fmin(t.bandwidthMinOf(L)[d], t.bandwidthMinOf(R)[d]);
    if (!(hmax[d] >= childMax) || !(hmin[d] <= childMin))
      return mismatch(i, "bandwidth",
                      "has largest and smallest bandwidths that do not bound its children's" + inRow(d));
  }
  return Problem();
}

// An internal node's mean and bandwidth against the moments of its children.
Problem checkMoments(const BallTreeDensity& t, index i, index L, index R) {
  const index D = t.D;
  const uint32_t type = t.type;
  // The children's weights normalised as the build normalises them.
  const double s = t.weights[L] + t.weights[R] + 2.220446049250313e-16;
  const double wL = t.weights[L] / s, wR = t.weights[R] / s;
  const double* m = t.means + size_t(i) * D;
  const double* h = t.bandwidth + size_t(i) * D;
  const double* mL = t.means + size_t(L) * D;
  const double* mR = t.means + size_t(R) * D;
  const double* hL = t.bandwidth + size_t(L) * D;
  const double* hR = t.bandwidth + size_t(R) * D;
  for (index d = 0; d < D; ++d) {
    const double mean = wL * mL[d] + wR * mR[d];
    if (!agrees(m[d], mean, std::fabs(wL * mL[d]) + std::fabs(wR * mR[d])))
      return mismatch(i, "means",
                      "has \"means\" " + values::format(m[d]) + inRow(d) +
                          " where its children's weighted mean is " + values::format(mean));
    // The spread from the stored mean, as the build computed it, and the
    // size of its terms (with every term taken positive).
    const double spread = BallTreeDensity::matchedSpread(type, wL, wR, mL[d], mR[d], hL[d], hR[d], m[d]);
    const double scale =
        BallTreeDensity::matchedSpread(type, std::fabs(wL), std::fabs(wR), std::fabs(mL[d]), std::fabs(mR[d]),
                                       std::fabs(hL[d]), std::fabs(hR[d]), 0) +
        std::fabs(BallTreeDensity::matchedSpread(type, 0, 0, 0, 0, 0, 0, m[d]));
    const double expected = BallTreeDensity::bandwidthOfSpread(type, spread);
    bool ok;
    if (type == BallTreeDensity::Gaussian)
      ok = agrees(h[d], expected, scale);
    else  // the bandwidth is the root of the spread: compare its square
      ok = agrees(h[d], expected, 0) || (h[d] >= 0 && std::fabs(h[d] * h[d] - spread) <= ROUNDING * scale);
    if (!ok)
      return mismatch(i, "bandwidth",
                      "has \"bandwidth\" " + values::format(h[d]) + inRow(d) +
                          " where the moments of its children give " + values::format(expected));
  }
  return Problem();
}

}  // namespace

Problem checkDensity(const BallTreeDensity& t) {
  if (Problem p = checkTree(t)) return p;
  if (t.N == 0) return Problem();
  if (Problem p = checkLeafKernels(t)) return p;
  const bool kernel = t.type == BallTreeDensity::Gaussian || t.type == BallTreeDensity::Epanetchnikov ||
                      t.type == BallTreeDensity::Laplacian;
  const index internal = internalCount(t);
  for (index i = internal; i-- > 0;) {
    index L, R;
    childrenOf(t, i, L, R);
    if (t.variableBandwidth)
      if (Problem p = checkBandwidthBounds(t, i, L, R)) return p;
    // Other kernel types get no node summaries.
    if (kernel)
      if (Problem p = checkMoments(t, i, L, R)) return p;
  }
  return Problem();
}

}  // namespace structure
