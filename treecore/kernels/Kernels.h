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
// differs from pair to pair (the series method instead folds each point's
// factor into its weight, and takes the bounds of the kernel alone).
//
// For the series method each type also gives its width and direct-sum scale
// for a bandwidth entry, the direct sums over blocks of point pairs
// (VectorMath), the value and derivative of two points, and what the method
// offers it: expansions (Gaussian), moment sums (Epanechnikov), lower bounds
// by convexity (Gaussian, Laplacian).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "treecore/kernels/VectorMath.h"
#include "treecore/trees/BallTreeDensity.h"
#include "treecore/trees/BoxDistance.h"

namespace kernels {

using index = BallTree::index;

// 2 pi as the library stores it, truncated: the normalising constants are
// formed from it, and results are compared bit for bit.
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
// `factors` (bandwidths vary); Laplacian: exp(-sum |d|/h), times prod 1/h.
// The per-point factors enter the exponent as logarithms; the exponent alone
// is the bound's logarithm.
template <bool Far, bool Squared>
inline double exponentOfBound(const NodePair& p, bool factors) {
  const double* h = p.kernelWidth<Far>();
  const double* hn = p.normWidth<Far>();
  double s = 0.0;
  for (index j = 0; j < p.D; ++j) {
    const double delta = p.separation<Far>(j);
    double term = Squared ? delta * delta / h[j] : delta / h[j];
    // A square that overflows is taken of the separation scaled first, so
    // that the log of the bound stays finite where it is a double.
    if (Squared && std::isinf(term)) {
      const double scaled = delta / std::sqrt(h[j]);
      term = scaled * scaled;
    }
    if (factors)
      s -= term + std::log(hn[j]);
    else
      s -= term;
  }
  return Squared ? 0.5 * s : s;
}
template <bool Far, bool Squared>
inline double exponentialBound(const NodePair& p, bool factors) {
  return std::exp(exponentOfBound<Far, Squared>(p, factors));
}

// The log of epanechnikovBound with dimension `excluded` -1: the factors as a
// sum of logs, -infinity at or beyond the support's edge.
template <bool Far>
inline double epanechnikovLogBound(const NodePair& p) {
  const double* h = p.kernelWidth<Far>();
  const double* hn = p.normWidth<Far>();
  double s = 0.0;
  for (index j = 0; j < p.D; ++j) {
    const double t = std::min(p.separation<Far>(j), h[j]);
    const double q = t / h[j];
    const double factor = 1 - q * q;
    if (!(factor > 0)) return -INFINITY;
    s += std::log(factor);
    if (p.varying) s -= std::log(hn[j]);
  }
  return s;
}

// prod (1 - (d/h)^2), each factor over h when `factors`, with the separation
// clamped to the support edge; dimension `excluded` (-1: none) adds no factor
// but still gives 0 at or beyond the edge.
template <bool Far>
inline double epanechnikovBound(const NodePair& p, int excluded, bool factors) {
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
    if (factors) factor /= hn[j];
    product *= factor;
  }
  return product;
}

// -1 below 0, +1 above, 0 at 0 (and for NaN).
inline double signOf(double x) { return x < 0 ? -1.0 : (x > 0 ? 1.0 : 0.0); }

// The kernel of two points without per-point factor, exp(-sum_k term_k)
// with Kernel::exponentTerm(delta_k, h_k), h_k at h[k * stride]; always
// inside the support.
template <class Kernel>
inline bool exponentialPair(unsigned D, const double* delta, const double* h, size_t stride, double& K) {
  double e = 0.0;
  for (unsigned k = 0; k < D; ++k) e += Kernel::exponentTerm(delta[k], h[size_t(k) * stride]);
  K = std::exp(-e);
  return true;
}

// The derivative of an exponential kernel over the kernel itself at
// separation s (location minus point) in one dimension of bandwidth entry h:
// along the location for Position, minus along the entry for Bandwidth.
template <class Kernel>
inline double exponentialDerivative(BallTreeDensity::Gradient kind, double s, double h) {
  const double o = Kernel::slopeOffset(s);
  return kind == BallTreeDensity::Position ? -o / h : -(0.5 / h) * (o * o / h - 1);
}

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
  static double nearBound(const NodePair& p) { return detail::exponentialBound<false, true>(p, p.varying); }
  static double farBound(const NodePair& p) { return detail::exponentialBound<true, true>(p, p.varying); }
  // Their logarithms, which hold where the bounds themselves underflow.
  static double logNearBound(const NodePair& p) { return detail::exponentOfBound<false, true>(p, p.varying); }
  static double logFarBound(const NodePair& p) { return detail::exponentOfBound<true, true>(p, p.varying); }
  // The exact value for two leaves, where both bounds meet.
  static double pointValue(const NodePair& leaves) { return farBound(leaves); }
  // What the results divide by: (2 pi)^(D/2), times prod sqrt(v_j) for a
  // shared bandwidth.
  static double normalisation(const BallTreeDensity& dens) {
    return detail::normalising(dens, std::pow(TWO_PI, dens.D / 2.0), width);
  }
  // The kernel's width for a bandwidth entry, its standard deviation: the
  // factor of a shared bandwidth's normalisation per dimension, and what a
  // point's weight is divided by when bandwidths are per point.
  static double width(double v) { return std::sqrt(v); }
  // The direct sums' scale of the exponent, exp(-s d^2).
  static double sumScale(double v) { return 1.0 / (2 * v); }
  // sums[i] += sum_j w_j K(loc_i - pts_j) over a block of point pairs (see
  // VectorMath.h for the layout and the error bound).
  static void blockSum(std::size_t D, const double* pts, std::size_t ptsStride, const double* w,
                       std::size_t nPts, const double* scale, std::size_t scaleStride, const double* loc,
                       std::size_t locStride, std::size_t nLoc, double* sums) {
    dt::blockSumGaussian(D, pts, ptsStride, w, nPts, scale, scaleStride, loc, locStride, nLoc, sums);
  }
  // The bounds of the kernel alone over a node pair (no per-point factor):
  // its value at the farthest (Kmin) and nearest (Kmax) separation.
  static void kernelBounds(const NodePair& p, double& Kmin, double& Kmax) {
    Kmax = detail::exponentialBound<false, true>(p, false);
    Kmin = detail::exponentialBound<true, true>(p, false);
  }
  // What the series method offers the kernel: the Hermite and Taylor
  // expansions and single-precision direct sums; lower bounds by convexity
  // from a node's mean and variance, exp(-(dev^2 + var) / (2 v)) by dimension.
  static constexpr bool expansions = true;
  static constexpr bool momentSums = false;
  static constexpr bool convexBounds = true;
  static double convexExponent(double dev, double var, double v) { return (dev * dev + var) / (2 * v); }
  static double spreadExponent(double var, double v) { return var / (2 * v); }

  // The derivative of exp(-s^2/(2v)) along s is -s/v times the kernel: the
  // separation enters as itself, the variance once.
  static double slopeOffset(double s) { return s; }
  // Two points: the exponent's term of one dimension, the kernel (without
  // per-point factor) and the derivative over the kernel.
  static double exponentTerm(double delta, double v) { return delta * delta / (2 * v); }
  static bool pairValue(unsigned D, const double* delta, const double* h, size_t stride, double& K) {
    return detail::exponentialPair<Gaussian>(D, delta, h, stride, K);
  }
  static double derivativeOverKernel(BallTreeDensity::Gradient kind, double s, double v) {
    return detail::exponentialDerivative<Gaussian>(kind, s, v);
  }
  // Two leaves' derivative terms have a closed form (one kernel value).
  static constexpr bool closedFormLeaves = true;

  // The factors of the derivative bounds of one pair.
  using Slopes = detail::ExponentialSlopes<Gaussian>;
};

// Laplacian: exp(-|x|/h) per dimension; a bandwidth entry is the scale h.
struct Laplacian {
  static constexpr uint32_t type = BallTreeDensity::Laplacian;
  static constexpr const char* name = "Laplacian";

  static double nearBound(const NodePair& p) { return detail::exponentialBound<false, false>(p, p.varying); }
  static double farBound(const NodePair& p) { return detail::exponentialBound<true, false>(p, p.varying); }
  static double logNearBound(const NodePair& p) {
    return detail::exponentOfBound<false, false>(p, p.varying);
  }
  static double logFarBound(const NodePair& p) { return detail::exponentOfBound<true, false>(p, p.varying); }
  static double pointValue(const NodePair& leaves) { return farBound(leaves); }
  // 2^D, times prod h_j for a shared bandwidth.
  static double normalisation(const BallTreeDensity& dens) {
    return detail::normalising(dens, std::pow(2.0, dens.D), width);
  }
  static double width(double h) { return h; }
  // exp(-s |d|).
  static double sumScale(double h) { return 1.0 / h; }
  static void blockSum(std::size_t D, const double* pts, std::size_t ptsStride, const double* w,
                       std::size_t nPts, const double* scale, std::size_t scaleStride, const double* loc,
                       std::size_t locStride, std::size_t nLoc, double* sums) {
    dt::blockSumLaplacian(D, pts, ptsStride, w, nPts, scale, scaleStride, loc, locStride, nLoc, sums);
  }
  static void kernelBounds(const NodePair& p, double& Kmin, double& Kmax) {
    Kmax = detail::exponentialBound<false, false>(p, false);
    Kmin = detail::exponentialBound<true, false>(p, false);
  }
  // exp(-sqrt(dev^2 + var) / h) by dimension, by convexity.
  static constexpr bool expansions = false;
  static constexpr bool momentSums = false;
  static constexpr bool convexBounds = true;
  static double convexExponent(double dev, double var, double h) { return std::sqrt(dev * dev + var) / h; }
  static double spreadExponent(double var, double h) { return std::sqrt(var) / h; }

  // The derivative of exp(-|s|/h) along s is -sign(s)/h times the kernel.
  static double slopeOffset(double s) { return detail::signOf(s); }
  static double exponentTerm(double delta, double h) { return std::fabs(delta) / h; }
  static bool pairValue(unsigned D, const double* delta, const double* h, size_t stride, double& K) {
    return detail::exponentialPair<Laplacian>(D, delta, h, stride, K);
  }
  static double derivativeOverKernel(BallTreeDensity::Gradient kind, double s, double h) {
    return detail::exponentialDerivative<Laplacian>(kind, s, h);
  }
  static constexpr bool closedFormLeaves = true;

  using Slopes = detail::ExponentialSlopes<Laplacian>;
};

// Epanechnikov: 1 - (x/h)^2 inside the support |x| < h, else 0; a bandwidth
// entry is the half-width h of the support.
struct Epanechnikov {
  static constexpr uint32_t type = BallTreeDensity::Epanetchnikov;
  static constexpr const char* name = "Epanechnikov";

  static double nearBound(const NodePair& p) { return detail::epanechnikovBound<false>(p, -1, p.varying); }
  static double farBound(const NodePair& p) { return detail::epanechnikovBound<true>(p, -1, p.varying); }
  static double logNearBound(const NodePair& p) { return detail::epanechnikovLogBound<false>(p); }
  static double logFarBound(const NodePair& p) { return detail::epanechnikovLogBound<true>(p); }
  static double pointValue(const NodePair& leaves) { return farBound(leaves); }
  // (4/3)^D, times prod h_j for a shared bandwidth.
  static double normalisation(const BallTreeDensity& dens) {
    return detail::normalising(dens, std::pow(4.0 / 3.0, dens.D), width);
  }
  static double width(double h) { return h; }
  // max(0, 1 - s d^2).
  static double sumScale(double h) { return 1.0 / (h * h); }
  static void blockSum(std::size_t D, const double* pts, std::size_t ptsStride, const double* w,
                       std::size_t nPts, const double* scale, std::size_t scaleStride, const double* loc,
                       std::size_t locStride, std::size_t nLoc, double* sums) {
    dt::blockSumEpanechnikov(D, pts, ptsStride, w, nPts, scale, scaleStride, loc, locStride, nLoc, sums);
  }
  static void kernelBounds(const NodePair& p, double& Kmin, double& Kmax) {
    Kmax = detail::epanechnikovBound<false>(p, -1, false);
    Kmin = detail::epanechnikovBound<true>(p, -1, false);
  }
  // Pairs inside every support are summed exactly from the node's moments.
  static constexpr bool expansions = false;
  static constexpr bool momentSums = true;
  static constexpr bool convexBounds = false;
  static double convexExponent(double, double, double) { return 0.0; }
  static double spreadExponent(double, double) { return 0.0; }
  // The bounds with dimension `excluded` left out of the product (it still
  // gives 0 beyond the support edge): the other factors of a derivative.
  static double nearBoundWithout(const NodePair& p, int excluded) {
    return detail::epanechnikovBound<false>(p, excluded, p.varying);
  }
  static double farBoundWithout(const NodePair& p, int excluded) {
    return detail::epanechnikovBound<true>(p, excluded, p.varying);
  }

  // The derivative of 1 - (s/h)^2 along s is -2 s/h^2: the separation enters
  // as itself, the half-width squared, and the other dimensions' factors
  // multiply it.
  static double slopeOffset(double s) { return s; }
  static constexpr bool closedFormLeaves = false;
  // Two points: whether they lie inside each other's support (K = 1 there;
  // the product of the factors goes with the derivative), and the
  // derivative along the location's dimension k, -2 s_k / h_k^2 times the
  // other dimensions' factors.
  static bool pairValue(unsigned D, const double* delta, const double* h, size_t stride, double& K) {
    bool inside = true;
    for (unsigned k = 0; k < D; ++k) {
      const double hk = h[size_t(k) * stride];
      inside = inside && delta[k] * delta[k] < hk * hk;
    }
    K = 1.0;
    return inside;
  }
  static double pairDerivative(unsigned D, unsigned k, const double* delta, const double* h, size_t stride) {
    double others = 1.0;
    for (unsigned m = 0; m < D; ++m) {
      if (m == k) continue;
      const double hm = h[size_t(m) * stride];
      others *= 1 - delta[m] * delta[m] / (hm * hm);
    }
    const double hk = h[size_t(k) * stride];
    return -2 * delta[k] / (hk * hk) * others;
  }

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

// log Z, finite also where Z itself under- or overflows (a shared bandwidth
// narrow or wide in many dimensions): the logs of the constant and of the
// bandwidth's factors summed. Where Z is a normal double, exactly log(Z).
inline double logNormalisation(const BallTreeDensity& dens) {
  const double Z = normalisation(dens);
  if (std::isnormal(Z)) return std::log(Z);
  double logZ = 0.0;
  withKernel(dens.type, [&](auto kernel) {
    using Kernel = decltype(kernel);
    // The constant of one dimension: a per-point view carries no bandwidth factor.
    BallTreeDensity oneDimension = dens;
    oneDimension.D = 1;
    oneDimension.variableBandwidth = 1;
    logZ = dens.D * std::log(Kernel::normalisation(oneDimension));
    if (dens.variableBandwidth == 0)
      for (index j = 0; j < dens.D; ++j) logZ += std::log(Kernel::width(dens.bandwidthMax[j]));
  });
  return logZ;
}

// A kernel sum over the normalising constant Z of `dens`: sum / Z, or, where
// Z is not a normal double, through logs, so that a sum of 0 stays 0 (rather
// than 0 / 0) and others keep their precision.
inline double divideByNormalisation(double sum, double Z, const BallTreeDensity& dens) {
  if (std::isnormal(Z) || !std::isfinite(sum)) return sum / Z;
  if (sum == 0) return sum;
  return std::copysign(std::exp(std::log(std::fabs(sum)) - logNormalisation(dens)), sum);
}

}  // namespace kernels
