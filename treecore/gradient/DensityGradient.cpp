#include "treecore/gradient/DensityGradient.h"

#include <algorithm>

#include "treecore/evaluation/DualTreeSplit.h"
#include "treecore/kernels/KernelBoundTerms.h"

namespace {

using index = BallTree::index;

// Node pairs with at most this many point pairs are summed directly.
constexpr uint64_t DIRECT_PAIRS = 100;

// -1 below 0, +1 above, 0 at 0 (and for NaN).
double signOf(double x) { return x < 0 ? -1.0 : (x > 0 ? 1.0 : 0.0); }

}  // namespace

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
  // The evaluation leaves the internal nodes below a pair it settled or summed
  // directly without bounds of their own (0, or from before later additions);
  // the gradient pairs such nodes too, so every node takes the range over its
  // points first.
  evaluation.recurseMinMax(0);
  const double tol2 = tolGrad * tolGrad;
  if (kind == BallTreeDensity::Weight)
    llGradWRecurse(0, 0, tol2);
  else
    llGradRecurse(0, 0, tol2, kind);
}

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
      if (varying && D > 0) {
        Kplus /= pair.hmin[0];
        Kminus /= pair.hmax[0];
      }
    }
    max[0] = -Kplus / Pmin;
    min[0] = -Kminus / Pmax;
    return;
  }

  for (index k = 0; k < D; ++k) {
    const double s = pair.ca[k] - pair.cd[k];  // location minus density
    const double reach = pair.rd[k] + pair.ra[k];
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
      hPlus *= hPlus;
      hMinus *= hMinus;
    }
    switch (kind) {
      case BallTreeDensity::Position:
        // A NaN takes the branch for values >= 0.
        max[k] = (lo < 0) ? -lo * Kplus / (hMinus * Pmin) : -lo * Kminus / (hPlus * Pmax);
        min[k] = (hi < 0) ? -hi * Kminus / (hPlus * Pmax) : -hi * Kplus / (hMinus * Pmin);
        break;
      case BallTreeDensity::Bandwidth:
        max[k] = -(Kplus / Pmin) * (0.5 / hMinus) * (hi * hi / hMinus - 1);
        min[k] = -(Kminus / Pmax) * (0.5 / hPlus) * (lo * lo / hPlus - 1);
        break;
      default:
        max[k] = min[k] = 0.0;
        break;
    }
  }
}

void GradientEvaluation::settlePair(index d, index a, index entries, bool weightKind) {
  const BallTreeDensity& dens = density;
  const BallTree& at = locations;
  if (gradD != nullptr) {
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

void GradientEvaluation::recursePair(index d, index a, double tol2, Gradient kind) {
  if (parallel::stopRequested()) return;  // an interrupted call discards the sums
  const bool weightKind = kind == BallTreeDensity::Weight;
  dKdX_p(d, a, false, kind);
  // Tight enough: the squared norm of the half-widths (Weight: the squared
  // full width of its one entry). NaN fails.
  double e = 0.0;
  if (weightKind) {
    e = (max[0] - min[0]) * (max[0] - min[0]);
  } else {
    for (index k = 0; k < density.D; ++k) {
      const double half = (max[k] - min[k]) / 2;
      e += half * half;
    }
  }
  const index entries = weightKind ? 1 : density.D;
  if (e <= tol2) {
    if (self && d == a)
      settleSelfPair(a, entries, weightKind);
    else
      settlePair(d, a, entries, weightKind);
    return;
  }
  if (uint64_t(density.leafCount(d)) * locations.leafCount(a) <= DIRECT_PAIRS) {
    directSum(d, a, kind);
    return;
  }
  splitPair(density, locations, d, a, [&](index c, index b) { recursePair(c, b, tol2, kind); });
}

// The midpoint sum m_k = max_k + min_k of two leaves j and i, where the bounds
// of dKdX_p meet (lo = hi = s, one kernel value K, one bandwidth h per
// dimension) and differ only in the density bound they divide by:
// m_k = c t_k with c = K (1/P- + 1/P+) and t_k = -s_k/h_k (Position; Laplacian
// -sign(s_k)/h_k), -(0.5/h_k)(s_k^2/h_k - 1) (Bandwidth), -1 (Weight, k = 0).
void GradientEvaluation::leafPairSums(index d, index a, Gradient kind) {
  using namespace kernelbounds;
  const BallTreeDensity& dens = density;
  const BallTree& at = locations;
  const bool weightKind = kind == BallTreeDensity::Weight;
  const bool laplace = dens.type == BallTreeDensity::Laplacian;
  const index D = dens.D, entries = weightKind ? 1 : D;
  for (index i = at.lower[a]; i <= at.upper[a]; ++i) {
    const double ui = at.weights[i];
    const double inverseP = 1 / pMin[i] + 1 / pMax[i];
    const double* y = at.centerOf(i);
    double* outA = gradA ? gradA + size_t(at.perm[i]) * entries : nullptr;
    for (index j = dens.lower[d]; j <= dens.upper[d]; ++j) {
      // A point's own kernel is not part of its leave-one-out density.
      if (self && j == i) continue;
      const NodePair pair(dens, j, at, i);
      const double c = (laplace ? laplaceBound<true>(pair) : gaussBound<true>(pair)) * inverseP;
      const double wj = dens.weights[j];
      const double cD = 0.5 * (weightKind ? ui : wj * ui), cA = 0.5 * (weightKind ? wj : wj * ui);
      double* outD = gradD ? gradD + size_t(dens.perm[j]) * entries : nullptr;
      const double* x = dens.centerOf(j);
      const double* h = pair.hmax;
      for (index k = 0; k < entries; ++k) {
        double t = -1.0;
        if (!weightKind) {
          const double s = laplace ? signOf(y[k] - x[k]) : y[k] - x[k];
          t = (kind == BallTreeDensity::Position) ? -s / h[k] : -(0.5 / h[k]) * (s * s / h[k] - 1);
        }
        const double m = c * t;
        if (outD) outD[k] -= cD * m;
        if (outA) outA[k] += cA * m;
      }
    }
  }
}

void GradientEvaluation::directSum(index d, index a, Gradient kind) {
  const BallTreeDensity& dens = density;
  const BallTree& at = locations;
  const bool weightKind = kind == BallTreeDensity::Weight;
  const index entries = weightKind ? 1 : dens.D;
  const bool known = kind == BallTreeDensity::Position || kind == BallTreeDensity::Bandwidth || weightKind;
  if (!known) return;  // every bound is 0: nothing to add
  if (dens.type == BallTreeDensity::Gaussian || dens.type == BallTreeDensity::Laplacian) {
    leafPairSums(d, a, kind);
    return;
  }
  for (index i = at.lower[a]; i <= at.upper[a]; ++i) {
    const double ui = at.weights[i];
    double* outA = gradA ? gradA + size_t(at.perm[i]) * entries : nullptr;
    for (index j = dens.lower[d]; j <= dens.upper[d]; ++j) {
      // A point's own kernel is not part of its leave-one-out density.
      if (self && j == i) continue;
      dKdX_p(j, i, true, kind);
      const double wj = dens.weights[j];
      // Weight: -1/2 u_i m to the kernel, +1/2 w_j m to the location;
      // otherwise -1/2 w_j u_i m_k and +1/2 w_j u_i m_k.
      const double cD = 0.5 * (weightKind ? ui : wj * ui), cA = 0.5 * (weightKind ? wj : wj * ui);
      double* outD = gradD ? gradD + size_t(dens.perm[j]) * entries : nullptr;
      for (index k = 0; k < entries; ++k) {
        const double m = max[k] + min[k];
        if (outD) outD[k] -= cD * m;
        if (outA) outA[k] += cA * m;
      }
    }
  }
}

void GradientEvaluation::llGradRecurse(index d, index a, double tol2, Gradient kind) {
  recursePair(d, a, tol2, kind);
}
void GradientEvaluation::llGradDirect(index d, index a, Gradient kind) { directSum(d, a, kind); }
void GradientEvaluation::llGradWRecurse(index d, index a, double tol2) {
  recursePair(d, a, tol2, BallTreeDensity::Weight);
}
void GradientEvaluation::llGradWDirect(index d, index a) { directSum(d, a, BallTreeDensity::Weight); }

void BallTreeDensity::llGrad(const BallTree& locations, double* gradD, double* gradA, double tolEval,
                             double tolGrad, Gradient kind) const {
  GradientEvaluation run(*this, locations, gradD, gradA);
  run.llGrad(tolEval, tolGrad, kind);
}
