// The three kernels as types: Gaussian, Epanechnikov and Laplacian. Each gives
// its bounds over a pair of nodes, its exact value for two points, its
// normalising constant and the factors of its derivative bounds. A call picks
// the type once from the density's stored kernel (withKernel) and the
// algorithms are templates over it, so no loop over node or point pairs asks
// which kernel it has.
//
// All values are unnormalised: the kernel's constant factor and, for a shared
// bandwidth, the bandwidth factor are left to normalisation(); with per-point
// bandwidths the bounds carry each point's bandwidth factor, since it then
// differs from pair to pair.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "treecore/trees/BallTreeDensity.h"
#include "treecore/trees/BoxDistance.h"

namespace kernels {

using index = BallTree::index;

// 2 pi as the library stores it, truncated; every result that holds it is
// compared bit for bit between versions.
constexpr double TWO_PI = 6.283185307178;

// The boxes of density node d and location node a: their centres, half-widths
// and the bandwidth bounds of d. The pointers point into the two trees' arrays.
struct NodePair {
  const double* cd;
  const double* rd;
  const double* ca;
  const double* ra;
  const double* hmax;
  const double* hmin;
  bool varying;
  index D;  // the location tree's dimension

  NodePair(const BallTreeDensity& dens, index d, const BallTree& at, index a)
      : cd(dens.centerOf(d)),
        rd(dens.rangeOf(d)),
        ca(at.centerOf(a)),
        ra(at.rangeOf(a)),
        hmax(dens.bandwidthMaxOf(d)),
        hmin(dens.bandwidthMinOf(d)),
        varying(dens.variableBandwidth != 0),
        D(at.D) {}

  // Smallest (Far = false) or largest separation of the two boxes in
  // dimension j, not squared.
  template <bool Far>
  double separation(index j) const {
    const double reach = ra[j] + rd[j];
    return Far ? boxdistance::farthest(ca[j], cd[j], reach) : boxdistance::nearest(ca[j], cd[j], reach);
  }
  // The bandwidth inside the kernel term: the widest at the nearest
  // separation, the narrowest at the farthest; the normalising bandwidth is
  // the other one. Both choices make the bound hold.
  template <bool Far>
  const double* kernelWidth() const {
    return Far ? hmin : hmax;
  }
  template <bool Far>
  const double* normWidth() const {
    return Far ? hmax : hmin;
  }
};

namespace detail {

// Gaussian (Squared): exp(-1/2 sum d^2/v), times prod v^(-1/2) when
// bandwidths vary; Laplacian: exp(-sum |d|/h), times prod 1/h when bandwidths
// vary. The per-point factors enter the exponent as logarithms; the exponent
// alone is the bound's logarithm.
template <bool Far, bool Squared>
inline double exponentOfBound(const NodePair& p) {
  const double* h = p.kernelWidth<Far>();
  const double* hn = p.normWidth<Far>();
  double s = 0.0;
  for (index j = 0; j < p.D; ++j) {
    const double delta = p.separation<Far>(j);
    const double term = Squared ? delta * delta / h[j] : delta / h[j];
    if (p.varying)
      s -= term + std::log(hn[j]);
    else
      s -= term;
  }
  return Squared ? 0.5 * s : s;
}
template <bool Far, bool Squared>
inline double exponentialBound(const NodePair& p) {
  return std::exp(exponentOfBound<Far, Squared>(p));
}

// prod (1 - (d/h)^2), each factor over h when bandwidths vary, with the
// separation clamped to the support edge; dimension `excluded` (-1: none)
// adds no factor but still gives 0 at or beyond the edge.
template <bool Far>
inline double epanechnikovBound(const NodePair& p, int excluded) {
  const double* h = p.kernelWidth<Far>();
  const double* hn = p.normWidth<Far>();
  double product = 1.0;
  for (index j = 0; j < p.D; ++j) {
    const double t = std::min(p.separation<Far>(j), h[j]);
    if (excluded >= 0 && j == index(excluded)) {
      if (t == h[j]) product = 0.0;
      continue;
    }
    const double q = t / h[j];
    double factor = 1 - q * q;
    if (p.varying) factor /= hn[j];
    product *= factor;
  }
  return product;
}

// -1 below 0, +1 above, 0 at 0 (and for NaN).
inline double signOf(double x) { return x < 0 ? -1.0 : (x > 0 ? 1.0 : 0.0); }

// The product of a constant and, with a shared bandwidth, of f(h_j) over the
// dimensions.
template <class Factor>
inline double normalising(const BallTreeDensity& dens, double constant, Factor f) {
  double Z = constant;
  if (dens.variableBandwidth == 0) {
    const double* h = dens.bandwidthMax;  // the shared bandwidth when not varying
    for (index j = 0; j < dens.D; ++j) Z *= f(h[j]);
  }
  return Z;
}

}  // namespace detail

// The factors of the bounds on a kernel's derivative along dimension k over a
// node pair, from which the gradient builds its bounds: the separation's
// range [lo, hi] (location minus density) as the derivative takes it, the
// kernel factor at the nearest (Kplus) and farthest (Kminus) separation, and
// the bandwidth factor that goes with each (hMinus with Kplus, hPlus with
// Kminus).
struct SlopeTerms {
  double lo, hi;
  double Kplus, Kminus;
  double hPlus, hMinus;
};

namespace detail {

// The derivative factors of the Gaussian and Laplacian kernels: the pair's
// kernel bounds, taken once (from one bound for two leaves, `exact`, where
// both are the kernel's value), the separation through the kernel's
// slopeOffset, and the plain bandwidth bounds.
template <class Kernel>
class ExponentialSlopes {
 public:
  ExponentialSlopes(const NodePair& p, bool exact)
      : pair(p), Kminus(Kernel::farBound(p)), Kplus(exact ? Kminus : Kernel::nearBound(p)) {}
  SlopeTerms along(index k) const {
    const double s = pair.ca[k] - pair.cd[k];  // location minus density
    const double reach = pair.rd[k] + pair.ra[k];
    return {Kernel::slopeOffset(s - reach),
            Kernel::slopeOffset(s + reach),
            Kplus,
            Kminus,
            pair.hmax[k],
            pair.hmin[k]};
  }
  // The kernel factors of the weight gradient.
  void weightFactors(double& plus, double& minus) const {
    plus = Kplus;
    minus = Kminus;
  }

 private:
  const NodePair& pair;
  double Kminus, Kplus;
};

}  // namespace detail

// Gaussian: exp(-x^2/(2v)) per dimension; a bandwidth entry is the variance v.
struct Gaussian {
  static constexpr uint32_t type = BallTreeDensity::Gaussian;
  static constexpr const char* name = "Gaussian";

  // The kernel value at the smallest separation the two boxes allow (an upper
  // bound on every point pair below them) and at the largest (a lower bound).
  static double nearBound(const NodePair& p) { return detail::exponentialBound<false, true>(p); }
  static double farBound(const NodePair& p) { return detail::exponentialBound<true, true>(p); }
  // The exact value for two leaves, where both bounds meet.
  static double pointValue(const NodePair& leaves) { return farBound(leaves); }
  // What the results divide by: (2 pi)^(D/2), times prod sqrt(v_j) for a
  // shared bandwidth.
  static double normalisation(const BallTreeDensity& dens) {
    return detail::normalising(dens, std::pow(TWO_PI, dens.D / 2.0), [](double v) { return std::sqrt(v); });
  }

  // The derivative of exp(-s^2/(2v)) along s is -s/v times the kernel: the
  // separation enters as itself, the variance once.
  static double slopeOffset(double s) { return s; }
  // Two leaves' derivative terms have a closed form (one kernel value).
  static constexpr bool closedFormLeaves = true;

  // The factors of the derivative bounds of one pair.
  using Slopes = detail::ExponentialSlopes<Gaussian>;
};

// Laplacian: exp(-|x|/h) per dimension; a bandwidth entry is the scale h.
struct Laplacian {
  static constexpr uint32_t type = BallTreeDensity::Laplacian;
  static constexpr const char* name = "Laplacian";

  static double nearBound(const NodePair& p) { return detail::exponentialBound<false, false>(p); }
  static double farBound(const NodePair& p) { return detail::exponentialBound<true, false>(p); }
  static double pointValue(const NodePair& leaves) { return farBound(leaves); }
  // 2^D, times prod h_j for a shared bandwidth.
  static double normalisation(const BallTreeDensity& dens) {
    return detail::normalising(dens, std::pow(2.0, dens.D), [](double h) { return h; });
  }

  // The derivative of exp(-|s|/h) along s is -sign(s)/h times the kernel.
  static double slopeOffset(double s) { return detail::signOf(s); }
  static constexpr bool closedFormLeaves = true;

  using Slopes = detail::ExponentialSlopes<Laplacian>;
};

// Epanechnikov: 1 - (x/h)^2 inside the support |x| < h, else 0; a bandwidth
// entry is the half-width h of the support.
struct Epanechnikov {
  static constexpr uint32_t type = BallTreeDensity::Epanetchnikov;
  static constexpr const char* name = "Epanechnikov";

  static double nearBound(const NodePair& p) { return detail::epanechnikovBound<false>(p, -1); }
  static double farBound(const NodePair& p) { return detail::epanechnikovBound<true>(p, -1); }
  static double pointValue(const NodePair& leaves) { return farBound(leaves); }
  // (4/3)^D, times prod h_j for a shared bandwidth.
  static double normalisation(const BallTreeDensity& dens) {
    return detail::normalising(dens, std::pow(4.0 / 3.0, dens.D), [](double h) { return h; });
  }
  // The bounds with dimension `excluded` left out of the product (it still
  // gives 0 beyond the support edge): the other factors of a derivative.
  static double nearBoundWithout(const NodePair& p, int excluded) {
    return detail::epanechnikovBound<false>(p, excluded);
  }
  static double farBoundWithout(const NodePair& p, int excluded) {
    return detail::epanechnikovBound<true>(p, excluded);
  }

  // The derivative of 1 - (s/h)^2 along s is -2 s/h^2: the separation enters
  // as itself, the half-width squared, and the other dimensions' factors
  // multiply it.
  static double slopeOffset(double s) { return s; }
  static constexpr bool closedFormLeaves = false;

  class Slopes {
   public:
    Slopes(const NodePair& p, bool) : pair(p) {}
    // The other dimensions' kernel, times 2, over the half-width of
    // dimension k when bandwidths vary; the half-widths enter squared.
    SlopeTerms along(index k) const {
      const double s = pair.ca[k] - pair.cd[k];
      const double reach = pair.rd[k] + pair.ra[k];
      SlopeTerms t{s - reach, s + reach, 0, 0, pair.hmax[k], pair.hmin[k]};
      t.Kminus = 2 * farBoundWithout(pair, int(k));
      t.Kplus = 2 * nearBoundWithout(pair, int(k));
      if (pair.varying) {
        t.Kplus /= t.hMinus;
        t.Kminus /= t.hPlus;
      }
      t.hPlus *= t.hPlus;
      t.hMinus *= t.hMinus;
      return t;
    }
    // The doubled dimension-0-excluded factors of the position form.
    void weightFactors(double& plus, double& minus) const {
      minus = 2 * farBoundWithout(pair, 0);
      plus = 2 * nearBoundWithout(pair, 0);
      if (pair.varying && pair.D > 0) {
        plus /= pair.hmin[0];
        minus /= pair.hmax[0];
      }
    }

   private:
    const NodePair& pair;
  };
};

// Calls f(kernel) with the kernel type of `type` and returns true; returns
// false, calling nothing, for a type other than the three.
template <class F>
bool withKernel(uint32_t type, F&& f) {
  switch (type) {
    case BallTreeDensity::Gaussian:
      f(Gaussian{});
      return true;
    case BallTreeDensity::Epanetchnikov:
      f(Epanechnikov{});
      return true;
    case BallTreeDensity::Laplacian:
      f(Laplacian{});
      return true;
    default:
      return false;
  }
}

// The kernel's name for messages ("Gaussian", "Epanechnikov", "Laplacian"),
// or "unknown".
inline const char* kernelName(uint32_t type) {
  const char* name = "unknown";
  withKernel(type, [&](auto kernel) { name = decltype(kernel)::name; });
  return name;
}

// The normalising constant the values of a density of this type are divided
// by (see each kernel's normalisation()); 1 for a type other than the three.
inline double normalisation(const BallTreeDensity& dens) {
  double Z = 1.0;
  withKernel(dens.type, [&](auto kernel) { Z = decltype(kernel)::normalisation(dens); });
  return Z;
}

}  // namespace kernels
