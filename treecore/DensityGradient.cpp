/*
 * Accumulates the derivatives of a weighted sum of log densities by descending pairs of nodes, one
 * from the density tree and one from the location tree. The density evaluation runs first and
 * fills pMin and pMax; dKdX_p then combines them with kernel bounds into two values per entry,
 * left in the shared scratch arrays max and min. Close values are settled for whole nodes at their
 * midpoint, small pairs are summed point by point, and other pairs are split. Each dKdX_p call
 * overwrites the scratch, so it must be consumed before the next. Results are added to the output
 * arrays, whose previous contents remain.
 */
#include "treecore/DensityGradient.h"

#include <algorithm>

#include "treecore/KernelBoundTerms.h"

namespace {

using index = BallTree::index;
constexpr index NONE = BallTree::NO_CHILD;

// Node pairs with at most this many point pairs are summed directly.
constexpr uint64_t DIRECT_PAIRS = 100;

// -1 below 0, +1 above, 0 at 0 (and for NaN).
double signOf(double x) { return x < 0 ? -1.0 : (x > 0 ? 1.0 : 0.0); }

}  // namespace

// Leave-one-out is switched on by object identity: an equal copy of the density's tree does not
// count as self. The scratch arrays keep at least one entry because the weight form writes entry 0
// even when D is 0.
GradientEvaluation::GradientEvaluation(const BallTreeDensity& dens, const BallTree& at, double* densitySide,
                                       double* locationSide)
    : density(dens),
      locations(at),
      gradD(densitySide),
      gradA(locationSide),
      pMin(2 * size_t(at.N), 0.0),
      pMax(2 * size_t(at.N), 0.0),
      min(std::max<size_t>(at.D, 1), 0.0),
      max(std::max<size_t>(at.D, 1), 0.0),
      evaluation(dens, at, pMin.data(), pMax.data()),
      self(&at == static_cast<const BallTree*>(&dens)) {}

void GradientEvaluation::llGrad(double tolEval, double tolGrad, Gradient kind) {
  // Bounds on the unnormalised density at every location node. The kernel
  // derivatives carry the same constant, which cancels in their ratio. When
  // leaving one out, p at a point is the sum over the other points divided by
  // 1 - w_i; that constant factor drops out of the derivative of log p, so the
  // sums are used undivided.
  evaluation.evaluate(0, 0, 2 * tolEval);
  // Squared once here, so the recursions compare squared widths without a square root.
  const double tol2 = tolGrad * tolGrad;
  if (kind == BallTreeDensity::Weight)
    llGradWRecurse(0, 0, tol2);
  else
    llGradRecurse(0, 0, tol2, kind);
}

// Fills max and min for density node d and location node a. With exact set, the Gaussian and
// Laplacian kernels use one value for both ends, yet max and min can still differ through pMin and
// pMax.
void GradientEvaluation::dKdX_p(index d, index a, bool exact, Gradient kind) {
  using namespace kernelbounds;
  const NodePair pair(density, d, locations, a);
  const index D = density.D;
  const double Pmin = pMin[a], Pmax = pMax[a];
  const uint32_t type = density.type;
  const bool varying = density.variableBandwidth != 0;

  // Gaussian and Laplacian: the kernel bounds of the pair, once (one value
  // for two leaves, where both are exact).
  double Kplus = 0.0, Kminus = 0.0;
  if (type == BallTreeDensity::Gaussian) {
    Kminus = gaussBound<true>(pair);
    Kplus = exact ? Kminus : gaussBound<false>(pair);
  } else if (type == BallTreeDensity::Laplacian) {
    Kminus = laplaceBound<true>(pair);
    Kplus = exact ? Kminus : laplaceBound<false>(pair);
  }

  if (kind == BallTreeDensity::Weight) {
    if (type == BallTreeDensity::Epanetchnikov) {
      // The doubled dimension-0-excluded bounds of the position form.
      Kminus = 2 * epanetchBound<true>(pair, 0);
      Kplus = 2 * epanetchBound<false>(pair, 0);
      // Dividing the larger kernel value by the smallest bandwidth, and the smaller by the
      // largest, keeps the two ends apart in the right order.
      if (varying && D > 0) {
        Kplus /= pair.hmin[0];
        Kminus /= pair.hmax[0];
      }
    }
    // A zero Pmin gives an infinity or a NaN here, which fails a finite tolerance test, so the
    // pair is refined instead of settled.
    max[0] = -Kplus / Pmin;
    min[0] = -Kminus / Pmax;
    return;
  }

  for (index k = 0; k < D; ++k) {
    const double s = pair.ca[k] - pair.cd[k];  // location minus density
    const double reach = pair.rd[k] + pair.ra[k];
    // Range of the signed difference over the two boxes: s = 3 with reach 1 gives [2, 4], and s =
    // 0 gives [-1, 1].
    double lo = s - reach, hi = s + reach;
    double hPlus = pair.hmax[k], hMinus = pair.hmin[k];
    if (type == BallTreeDensity::Laplacian) {
      lo = signOf(lo);
      hi = signOf(hi);
    } else if (type == BallTreeDensity::Epanetchnikov) {
      // The kernel of the other dimensions, times 2, over the bandwidth of
      // dimension k when bandwidths vary; the half-widths enter squared.
      Kminus = 2 * epanetchBound<true>(pair, int(k));
      Kplus = 2 * epanetchBound<false>(pair, int(k));
      if (varying) {
        Kplus /= hMinus;
        Kminus /= hPlus;
      }
      // Squared only after the divisions above, which need the plain half-widths.
      hPlus *= hPlus;
      hMinus *= hMinus;
    }
    switch (kind) {
      // The sign of the difference picks the extremes. With both bandwidths and densities 1,
      // Kminus = 1, Kplus = 4 and a range of [2, 4], max is -2 * 1 = -2 and min is -4 * 4 = -16.
      case BallTreeDensity::Position:
        // A NaN takes the branch for values >= 0.
        max[k] = (lo < 0) ? -lo * Kplus / (hMinus * Pmin) : -lo * Kminus / (hPlus * Pmax);
        min[k] = (hi < 0) ? -hi * Kminus / (hPlus * Pmax) : -hi * Kplus / (hMinus * Pmin);
        break;
      case BallTreeDensity::Bandwidth:
        max[k] = -(Kplus / Pmin) * (0.5 / hMinus) * (hi * hi / hMinus - 1);
        min[k] = -(Kminus / Pmax) * (0.5 / hPlus) * (lo * lo / hPlus - 1);
        break;
      // Weight has returned above, so only an unknown kind arrives here; its zero width settles at
      // the root and adds nothing.
      default:
        max[k] = min[k] = 0.0;
        break;
    }
  }
}

// Applies the midpoint (max + min) / 2 to each point of both nodes, at a cost of the sum of their
// leaf counts, not the product. The two sides get opposite signs, and the weight form omits the
// point's own weight.
void GradientEvaluation::settlePair(index d, index a, index entries, bool weightKind) {
  const BallTreeDensity& dens = density;
  const BallTree& at = locations;
  if (gradD != nullptr) {
    // With location weight 0.5, point weight 0.2 and max + min = 4, the point receives -0.5 * 0.5
    // * 0.2 * 4 = -0.2.
    const double scale = -0.5 * at.weights[a];
    for (index j = dens.lower[d]; j <= dens.upper[d]; ++j) {
      const double c = weightKind ? scale : scale * dens.weights[j];
      double* out = gradD + size_t(dens.perm[j]) * entries;
      for (index k = 0; k < entries; ++k) out[k] += c * (max[k] + min[k]);
    }
  }
  if (gradA != nullptr) {
    const double scale = 0.5 * dens.weights[d];
    for (index i = at.lower[a]; i <= at.upper[a]; ++i) {
      const double c = weightKind ? scale : scale * at.weights[i];
      double* out = gradA + size_t(at.perm[i]) * entries;
      for (index k = 0; k < entries; ++k) out[k] += c * (max[k] + min[k]);
    }
  }
}

// For a node paired with itself, each point meets the node's weight less its own: with W = 1 and a
// point weight of 0.25, the others hold 0.75. One column index serves both outputs because the
// trees are the same object.
void GradientEvaluation::settleSelfPair(index a, index entries, bool weightKind) {
  const BallTree& at = locations;
  const double W = at.weights[a];
  for (index i = at.lower[a]; i <= at.upper[a]; ++i) {
    const double others = W - at.weights[i];
    const double c = 0.5 * (weightKind ? others : at.weights[i] * others);
    const size_t column = size_t(at.perm[i]) * entries;
    for (index k = 0; k < entries; ++k) {
      const double m = max[k] + min[k];
      if (gradD != nullptr) gradD[column + k] -= c * m;
      if (gradA != nullptr) gradA[column + k] += c * m;
    }
  }
}

void GradientEvaluation::llGradRecurse(index d, index a, double tol2, Gradient kind) {
  dKdX_p(d, a, false, kind);
  const index D = density.D;
  double e = 0.0;
  for (index k = 0; k < D; ++k) {
    const double half = (max[k] - min[k]) / 2;
    e += half * half;
  }
  // The test is on the Euclidean norm of the half-widths over all dimensions, so one wide
  // dimension is enough to refine the pair.
  if (e <= tol2) {  // NaN fails
    if (self && d == a)
      settleSelfPair(a, D, false);
    else
      settlePair(d, a, D, false);
    return;
  }
  // Widened to 64 bits before multiplying so that large counts cannot wrap. A 10 by 10 pair is
  // summed directly; a 10 by 11 pair is split.
  if (uint64_t(density.leafCount(d)) * locations.leafCount(a) <= DIRECT_PAIRS) {
    llGradDirect(d, a, kind);
    return;
  }
  // The evaluation's split: each density child in turn, nearer location child first.
  const index aLeft = locations.leftch[a], aRight = locations.rightch[a];
  for (const index c : {density.leftch[d], density.rightch[d]}) {
    if (c == NONE) continue;
    const index near = locations.closer(aLeft, aRight, density, c);
    const index far = (near == aLeft) ? aRight : aLeft;
    if (near != NONE) llGradRecurse(c, near, tol2, kind);
    if (far != NONE) llGradRecurse(c, far, tol2, kind);
  }
}

// Leaf positions double as node indices, so dKdX_p takes j and i directly, while perm maps them to
// output columns.
void GradientEvaluation::llGradDirect(index d, index a, Gradient kind) {
  const BallTreeDensity& dens = density;
  const BallTree& at = locations;
  const index D = dens.D;
  for (index i = at.lower[a]; i <= at.upper[a]; ++i) {
    double* outA = gradA ? gradA + size_t(at.perm[i]) * D : nullptr;
    for (index j = dens.lower[d]; j <= dens.upper[d]; ++j) {
      // Leaves a point's own kernel out, matching settleSelfPair.
      if (self && j == i) continue;
      dKdX_p(j, i, true, kind);
      const double c = 0.5 * dens.weights[j] * at.weights[i];
      double* outD = gradD ? gradD + size_t(dens.perm[j]) * D : nullptr;
      for (index k = 0; k < D; ++k) {
        const double m = max[k] + min[k];
        if (outD) outD[k] -= c * m;
        if (outA) outA[k] += c * m;
      }
    }
  }
}

void GradientEvaluation::llGradWRecurse(index d, index a, double tol2) {
  dKdX_p(d, a, false, BallTreeDensity::Weight);
  const double width = max[0] - min[0];
  // Compares the full width, where llGradRecurse uses half: a width of 0.15 fails a tolGrad of 0.1
  // here, though its half, 0.075, would pass there.
  if (width * width <= tol2) {  // NaN fails
    if (self && d == a)
      settleSelfPair(a, 1, true);
    else
      settlePair(d, a, 1, true);
    return;
  }
  if (uint64_t(density.leafCount(d)) * locations.leafCount(a) <= DIRECT_PAIRS) {
    llGradWDirect(d, a);
    return;
  }
  const index aLeft = locations.leftch[a], aRight = locations.rightch[a];
  for (const index c : {density.leftch[d], density.rightch[d]}) {
    if (c == NONE) continue;
    const index near = locations.closer(aLeft, aRight, density, c);
    const index far = (near == aLeft) ? aRight : aLeft;
    if (near != NONE) llGradWRecurse(c, near, tol2);
    if (far != NONE) llGradWRecurse(c, far, tol2);
  }
}

// Uses one output entry per point, and each side is scaled by the other point's weight only.
void GradientEvaluation::llGradWDirect(index d, index a) {
  const BallTreeDensity& dens = density;
  const BallTree& at = locations;
  for (index i = at.lower[a]; i <= at.upper[a]; ++i) {
    for (index j = dens.lower[d]; j <= dens.upper[d]; ++j) {
      // A point's own kernel is not part of its leave-one-out density.
      if (self && j == i) continue;
      dKdX_p(j, i, true, BallTreeDensity::Weight);
      const double m = max[0] + min[0];
      if (gradD) gradD[dens.perm[j]] -= 0.5 * at.weights[i] * m;
      if (gradA) gradA[at.perm[i]] += 0.5 * dens.weights[j] * m;
    }
  }
}

// The scratch and density bounds live in a local object, so nothing carries over between calls.
// Passing this density as its own locations selects leave-one-out, and a null gradient array skips
// that side.
void BallTreeDensity::llGrad(const BallTree& locations, double* gradD, double* gradA, double tolEval,
                             double tolGrad, Gradient kind) const {
  GradientEvaluation run(*this, locations, gradD, gradA);
  run.llGrad(tolEval, tolGrad, kind);
}
