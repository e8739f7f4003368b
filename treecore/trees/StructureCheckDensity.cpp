// The checks of a density's kernels (see StructureCheck.h), apart from the
// ball-tree checks so that a module without densities links none of them.
#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <string>

#include "treecore/trees/ContentKey.h"
#include "treecore/trees/StructureCheck.h"
#include "treecore/trees/StructureCheckParts.h"
#include "treecore/trees/Values.h"

namespace structure {

namespace {

using namespace detail;

// A leaf's kernel: its mean, bandwidths and the bandwidth layout.
Problem checkLeafKernel(const BallTreeDensity& t, index b) {
  const index N = t.N, D = t.D;
  // Slots in one block of "bandwidth" columns: the kernels' own bandwidths come first, then the
  // largest, then the smallest. The message below names columns from 1, so with N = 4 leaf slot 5
  // has its largest in column 8 + 5 + 1 = 14 and its smallest in column 22.
  const size_t half = 2 * size_t(N);
  // Row of slot N, the first leaf. Comparing each leaf with this one row shows that all are equal
  // without looking at neighbours, so leaves can be checked in any order.
  const double* shared = t.bandwidth + size_t(N) * D;
  const double* c = t.centerOf(b);
  const double* m = t.means + size_t(b) * D;
  const double* h = t.bandwidth + size_t(b) * D;
  for (index d = 0; d < D; ++d) {
    // Written as a negated equality so that a NaN mean fails too; checkTree has already found the
    // point finite.
    if (!(m[d] == c[d]))
      return mismatch(b, "means", "is a leaf whose \"means\" differ from its point (\"centers\")" + inRow(d));
    if (!(h[d] > 0) || !std::isfinite(h[d]))
      return entry(b, "bandwidth", d, b, h[d], "every bandwidth must be positive and finite");
    // Catches subnormal values such as 1e-310, which are positive and finite and so pass the test
    // above.
    if (!(h[d] >= std::numeric_limits<double>::min()))
      return entry(b, "bandwidth", d, b, h[d],
                   "every bandwidth must be at least 2.2251e-308, the smallest normal double");
    // The blocks of largest and smallest bandwidths are read only with per-point bandwidths.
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
    // The children come earlier in the order: where one is NaN its own
    // problem is the one reported.
    const double childMax = std::max(t.bandwidthMaxOf(L)[d], t.bandwidthMaxOf(R)[d]);
    const double childMin = std::min(t.bandwidthMinOf(L)[d], t.bandwidthMinOf(R)[d]);
    // Bounds need only enclose, not be tight: over children spanning 0.5 to 2, a node with
    // smallest 0.1 and largest 3 passes.
    if (!(hmax[d] >= childMax) || !(hmin[d] <= childMin))
      return mismatch(i, "bandwidth",
                      "has largest and smallest bandwidths that do not bound its children's" + inRow(d));
  }
  return Problem();
}

// An internal node's mean and bandwidth against the moments of its children.
template <class Kernel>
Problem checkMoments(const BallTreeDensity& t, index i, index L, index R) {
  const index D = t.D;
  // The children's weights normalised as the build normalises them.
  double wL, wR;
  BallTreeDensity::childShares(t.weights[L], t.weights[R], wL, wR);
  const double* m = t.means + size_t(i) * D;
  const double* h = t.bandwidth + size_t(i) * D;
  const double* mL = t.means + size_t(L) * D;
  const double* mR = t.means + size_t(R) * D;
  const double* hL = t.bandwidth + size_t(L) * D;
  const double* hR = t.bandwidth + size_t(R) * D;
  for (index d = 0; d < D; ++d) {
    const double mean = wL * mL[d] + wR * mR[d];
    // The tolerance follows the size of the terms, not of their sum, which may cancel: terms 5e5
    // and -5e5 give mean 0 but scale 1e6, so a stored mean within 1e-3 of 0 agrees.
    if (!agrees(m[d], mean, std::fabs(wL * mL[d]) + std::fabs(wR * mR[d])))
      return mismatch(i, "means",
                      "has \"means\" " + values::format(m[d]) + inRow(d) +
                          " where its children's weighted mean is " + values::format(mean));
    // The spread from the stored mean, as the build computed it, and the
    // size of its terms (with every term taken positive).
    const double spread = kernels::matchedSpread<Kernel>(wL, wR, mL[d], mR[d], hL[d], hR[d], m[d]);
    // The first call leaves the mean out and the second leaves only the mean in; adding their
    // sizes keeps the scale from shrinking where the two parts cancel in the spread.
    const double scale =
        kernels::matchedSpread<Kernel>(std::fabs(wL), std::fabs(wR), std::fabs(mL[d]), std::fabs(mR[d]),
                                       std::fabs(hL[d]), std::fabs(hR[d]), 0) +
        std::fabs(kernels::matchedSpread<Kernel>(0, 0, 0, 0, 0, 0, m[d]));
    const double expected = Kernel::bandwidthOfSpread(spread);
    bool ok;
    // A root magnifies rounding near zero: with spread 0 and scale 1, a stored 2e-5 is far from 0,
    // yet its square 4e-10 is within 1e-9. The scale of 0 accepts only equal values or two NaNs,
    // and h >= 0 is needed because squaring loses the sign.
    if (Kernel::bandwidthIsSpread)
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

Problem checkDensity(const BallTreeDensity& t, unsigned threads) {
  // Must come first: the steps below index the arrays through the links, which are known to stay
  // in range only once this passes.
  if (Problem p = checkTree(t, threads)) return p;
  const index N = t.N;
  if (N == 0) return Problem();
  if (Problem p = firstProblem(N, threads, GRAIN,
                               [&](size_t k) { return checkLeafKernel(t, static_cast<index>(N + k)); }))
    return p;
  // Bottom-up: item k is node internal - 1 - k.
  const index internal = internalCount(t);
  // Runs the bottom-up pass with the given moments check, testing a node's bandwidth bounds before
  // its moments. With N = 4, items 0, 1, 2 are nodes 2, 1, 0, so children are met before their
  // parent.
  auto nodes = [&](auto moments) {
    return firstProblem(internal, threads, GRAIN, [&](size_t k) {
      const auto i = static_cast<index>(internal - 1 - k);
      index L, R;
      childrenOf(t, i, L, R);
      if (t.variableBandwidth)
        if (Problem p = checkBandwidthBounds(t, i, L, R)) return p;
      return moments(i, L, R);
    });
  };
  // Other kernel types get no node summaries.
  if (!kernels::known(t.type)) return nodes([](index, index, index) { return Problem(); });
  Problem p;
  // Turns the run-time type into a compile-time one; only the type of the kernel argument is used.
  kernels::withKernel(t.type, [&](auto kernel) {
    p = nodes([&](index i, index L, index R) { return checkMoments<decltype(kernel)>(t, i, L, R); });
  });
  return p;
}

namespace {

// The key of everything checkDensity reads.
contentkey::Key checkedContents(const BallTreeDensity& t, unsigned threads) {
  const size_t slots = 2 * size_t(t.N), D = t.D;
  // Per-point bandwidths have three blocks of 2N columns, a shared bandwidth one; this count must
  // match what the checks read.
  const size_t bandwidthColumns = (t.variableBandwidth ? size_t(3) : size_t(1)) * slots;
  using Link = BallTree::index;
  // The sizes are part of the key because the same bytes can be read as another shape. D takes the
  // low 32 bits of the first word and N the high ones. Of perm only the leaf half is hashed, as
  // the checks read no other entry.
  return contentkey::of({uint64_t(t.D) ^ (uint64_t(t.N) << 32), t.type, uint64_t(t.variableBandwidth)},
                        {
                            {t.centers, sizeof(double) * D * slots},
                            {t.ranges, sizeof(double) * D * slots},
                            {t.weights, sizeof(double) * slots},
                            {t.means, sizeof(double) * D * slots},
                            {t.bandwidth, sizeof(double) * D * bandwidthColumns},
                            {t.leftch, sizeof(Link) * slots},
                            {t.rightch, sizeof(Link) * slots},
                            {t.lower, sizeof(Link) * slots},
                            {t.upper, sizeof(Link) * slots},
                            {t.perm + t.N, sizeof(Link) * t.N},
                        },
                        threads);
}

// The keys of the contents that passed, the latest first.
struct Passed {
  // Guards keys, which every calling thread shares.
  std::mutex lock;
  std::deque<contentkey::Key> keys;
};

Passed& passed() {
  // Made on the first call and kept for the life of the process.
  static Passed p;
  return p;
}

}  // namespace

Problem checkDensityKeyed(const BallTreeDensity& t, unsigned threads) {
  if (t.N < KEYED_POINTS) return checkDensity(t, threads);
  // Taken before the check and outside the lock. The arrays must stay unchanged until the call
  // returns, or the key kept would not be that of the contents checked.
  const contentkey::Key key = checkedContents(t, threads);
  Passed& p = passed();
  {
    // Held for the lookup only, so that other threads are not kept waiting during a full check. A
    // hit does not move its key forward: keys leave in the order they were added.
    std::lock_guard<std::mutex> hold(p.lock);
    if (std::find(p.keys.begin(), p.keys.end(), key) != p.keys.end()) return Problem();
  }
  Problem problem = checkDensity(t, threads);
  // A failing density leaves no key, so its problem is found afresh on each call.
  if (problem) return problem;
  std::lock_guard<std::mutex> hold(p.lock);
  // Looked up again because another thread may have passed the same contents while the lock was
  // free; a duplicate would use up one of the KEPT_CHECKS places.
  if (std::find(p.keys.begin(), p.keys.end(), key) == p.keys.end()) {
    p.keys.push_front(key);
    // With 8 places, the ninth key drops the oldest.
    if (p.keys.size() > KEPT_CHECKS) p.keys.pop_back();
  }
  return problem;
}

}  // namespace structure
