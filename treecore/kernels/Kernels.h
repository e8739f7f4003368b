// The three kernels as types: Gaussian, Epanechnikov and Laplacian. Each gives
// its bounds over a pair of nodes, its exact value for two points, its
// normalising constant and the factors of its derivative bounds. A call picks
// the type once from the density's stored kernel (withKernel) and the
// algorithms are templates over it, so no loop over node or point pairs asks
// which kernel it has.
//
// Everything else the library and the host know of a kernel is here too: the
// number a density stores for it and its name (forEachKernel lists them), the
// moment matching of a node's kernel from its children's, a bandwidth entry
// for a standard deviation, one coordinate's draw from the kernel, what a
// bandwidth entry means, and what the operations may do with it (products of
// kernels, a full covariance, the gradient kinds). Adding a kernel is adding
// a type here and its place in forEachKernel.
//
// This folder sits below the trees: the node-pair bounds read a density and a
// location tree through any views with their members (centerOf, rangeOf,
// bandwidthMaxOf, ...), so that the trees can build their nodes' kernels from
// the kernel types.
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
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "treecore/kernels/BoxDistance.h"
#include "treecore/kernels/VectorMath.h"

namespace kernels {

using index = uint32_t;  // a node or point index, as in the trees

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

  // A density node d and a location node a (any tree views).
  template <class Density, class Tree>
  NodePair(const Density& dens, index d, const Tree& at, index a)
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
// along the location for a position (alongPosition), minus along the entry
// for a bandwidth.
template <class Kernel>
inline double exponentialDerivative(bool alongPosition, double s, double h) {
  const double o = Kernel::slopeOffset(s);
  return alongPosition ? -o / h : -(0.5 / h) * (o * o / h - 1);
}

// The product of a constant and, with a shared bandwidth, of f(h_j) over the
// dimensions.
template <class Density, class Factor>
inline double normalising(const Density& dens, double constant, Factor f) {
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

// What every kernel type gives beyond its bounds, sums and derivatives:
//   type, name            the number a density stores for it ("type") and its
//                         name in messages; the text a caller may pass for it
//                         is the name in any letter case
//   entryMeaning          what a bandwidth entry holds, for messages
//   varianceOf(h)         the variance of the one-dimensional kernel of entry h
//   spreadOfVariance(x)   the spread a node's entry is matched from (the
//                         variance for the Gaussian, the square of the entry
//                         otherwise), bandwidthOfSpread(s) the entry itself,
//                         bandwidthIsSpread whether they are the same
//   entryOfDeviation(sd)  the entry whose kernel has standard deviation sd
//   normalVariates, drawOffset(h, variate)
//                         one coordinate's draw from the kernel centred on 0:
//                         from a standard normal, or from a uniform in (0, 1)
//   closedUnderProducts   a product of two kernels is a scaled kernel of the
//                         same type (the product samplers, the integrals of
//                         products, the reduced set and the entropy direction)
//   fullCovariance        a density may carry a full covariance, stored as the
//                         kernel of the whitened points
//   gridTransform         the grid method's interpolation and its error bound
//                         (written for the Gaussian's derivatives) apply
//   bandwidthGradient, weightGradient
//                         the gradient kinds defined for the kernel
//   smallestWidth         the smallest entry whose square the series sums and
//                         the derivatives may take (0: no such limit)

// Gaussian: exp(-x^2/(2v)) per dimension; a bandwidth entry is the variance v.
struct Gaussian {
  static constexpr uint32_t type = 0;
  static constexpr const char* name = "Gaussian";
  static constexpr const char* entryMeaning = "the Gaussian kernel's variance";

  static double varianceOf(double v) { return v; }
  static double spreadOfVariance(double x) { return x; }
  static double bandwidthOfSpread(double spread) { return spread; }
  static constexpr bool bandwidthIsSpread = true;
  static double entryOfDeviation(double sd) { return sd * sd; }
  static constexpr bool normalVariates = true;
  static double drawOffset(double v, double z) { return std::sqrt(v) * z; }
  // Products of Gaussians are Gaussians, in any coordinates.
  static constexpr bool closedUnderProducts = true;
  static constexpr bool fullCovariance = true;
  static constexpr bool gridTransform = true;
  static constexpr bool bandwidthGradient = true;  // its entries are variances
  static constexpr bool weightGradient = true;
  static constexpr double smallestWidth = 0.0;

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
  template <class Density>
  static double normalisation(const Density& dens) {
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
  // The same sums over two consecutive runs of points at once, points [0, nFirst) into first and
  // the others into second (see VectorMath.h).
  static void blockSumRuns(std::size_t D, const double* pts, std::size_t ptsStride, const double* w,
                           std::size_t nPts, std::size_t nFirst, const double* scale, std::size_t scaleStride,
                           const double* loc, std::size_t locStride, std::size_t nLoc, double* first,
                           double* second) {
    dt::blockSumRunsGaussian(D, pts, ptsStride, w, nPts, nFirst, scale, scaleStride, loc, locStride, nLoc,
                             first, second);
  }
  // The bounds without per-point factors of the pairs of a split at once, the same bits as the exp of
  // their logarithms through the vector exp (see VectorMath.h).
  static void pairBounds(std::size_t D, const dt::PairBoxes& boxes, double* kMin, double* kMax) {
    dt::pairBoundsGaussian(D, boxes, kMin, kMax);
  }
  // The bounds are the exp of their logarithms, as these compute them (the bounds method takes the
  // exps of several pairs in one vector).
  static constexpr bool exponentialBounds = true;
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
  template <class Kind>
  static double derivativeOverKernel(Kind kind, double s, double v) {
    return detail::exponentialDerivative<Gaussian>(kind == Kind::Position, s, v);
  }
  // Two leaves' derivative terms have a closed form (one kernel value).
  static constexpr bool closedFormLeaves = true;

  // The factors of the derivative bounds of one pair.
  using Slopes = detail::ExponentialSlopes<Gaussian>;
};

// Laplacian: exp(-|x|/h) per dimension; a bandwidth entry is the scale h.
struct Laplacian {
  static constexpr uint32_t type = 2;
  static constexpr const char* name = "Laplacian";
  static constexpr const char* entryMeaning = "the Laplacian kernel's scale";

  // Variance 2 h^2; the spread is half of it.
  static double varianceOf(double h) { return 2 * h * h; }
  static double spreadOfVariance(double x) { return 0.5 * x; }
  static double bandwidthOfSpread(double spread) { return std::sqrt(spread); }
  static constexpr bool bandwidthIsSpread = false;
  static double entryOfDeviation(double sd) { return sd / std::sqrt(2.0); }
  static constexpr bool normalVariates = false;
  // The inverse of its distribution function, one half each.
  static double drawOffset(double h, double u) {
    return u < 0.5 ? h * std::log(2.0 * u) : -h * std::log(2.0 * (1.0 - u));
  }
  static constexpr bool closedUnderProducts = false;
  static constexpr bool fullCovariance = false;
  static constexpr bool gridTransform = false;
  static constexpr bool bandwidthGradient = false;
  static constexpr bool weightGradient = true;  // its weight terms are kernel values
  static constexpr double smallestWidth = 0.0;

  static double nearBound(const NodePair& p) { return detail::exponentialBound<false, false>(p, p.varying); }
  static double farBound(const NodePair& p) { return detail::exponentialBound<true, false>(p, p.varying); }
  static double logNearBound(const NodePair& p) {
    return detail::exponentOfBound<false, false>(p, p.varying);
  }
  static double logFarBound(const NodePair& p) { return detail::exponentOfBound<true, false>(p, p.varying); }
  static double pointValue(const NodePair& leaves) { return farBound(leaves); }
  // 2^D, times prod h_j for a shared bandwidth.
  template <class Density>
  static double normalisation(const Density& dens) {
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
  static void blockSumRuns(std::size_t D, const double* pts, std::size_t ptsStride, const double* w,
                           std::size_t nPts, std::size_t nFirst, const double* scale, std::size_t scaleStride,
                           const double* loc, std::size_t locStride, std::size_t nLoc, double* first,
                           double* second) {
    dt::blockSumRunsLaplacian(D, pts, ptsStride, w, nPts, nFirst, scale, scaleStride, loc, locStride, nLoc,
                              first, second);
  }
  static void pairBounds(std::size_t D, const dt::PairBoxes& boxes, double* kMin, double* kMax) {
    dt::pairBoundsLaplacian(D, boxes, kMin, kMax);
  }
  static constexpr bool exponentialBounds = true;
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
  template <class Kind>
  static double derivativeOverKernel(Kind kind, double s, double h) {
    return detail::exponentialDerivative<Laplacian>(kind == Kind::Position, s, h);
  }
  static constexpr bool closedFormLeaves = true;

  using Slopes = detail::ExponentialSlopes<Laplacian>;
};

// Epanechnikov: 1 - (x/h)^2 inside the support |x| < h, else 0; a bandwidth
// entry is the half-width h of the support.
struct Epanechnikov {
  static constexpr uint32_t type = 1;
  static constexpr const char* name = "Epanechnikov";
  static constexpr const char* entryMeaning = "the Epanechnikov kernel's half-width";

  // Variance h^2 / 5; the spread is 5 times it.
  static double varianceOf(double h) { return 0.2 * h * h; }
  static double spreadOfVariance(double x) { return 5 * x; }
  static double bandwidthOfSpread(double spread) { return std::sqrt(spread); }
  static constexpr bool bandwidthIsSpread = false;
  static double entryOfDeviation(double sd) { return std::sqrt(5.0) * sd; }
  static constexpr bool normalVariates = false;
  // F(t) = (2 + 3t - t^3) / 4 on [-1, 1]; t = 2 sin(theta) turns 3t - t^3
  // into 2 sin(3 theta), so F(t) = u has this root in [-1, 1].
  static double drawOffset(double h, double u) { return h * 2.0 * std::sin(std::asin(2.0 * u - 1.0) / 3.0); }
  static constexpr bool closedUnderProducts = false;
  static constexpr bool fullCovariance = false;
  static constexpr bool gridTransform = false;
  static constexpr bool bandwidthGradient = false;
  // Its weight terms would not be kernel values (the derivative bounds'
  // factors of the position form).
  static constexpr bool weightGradient = false;
  // The series sums and the derivative divide by the half-width squared,
  // which underflows below 2^-511: half-widths from 2^-500 (about 3e-151).
  static constexpr double smallestWidth = 0x1p-500;

  static double nearBound(const NodePair& p) { return detail::epanechnikovBound<false>(p, -1, p.varying); }
  static double farBound(const NodePair& p) { return detail::epanechnikovBound<true>(p, -1, p.varying); }
  static double logNearBound(const NodePair& p) { return detail::epanechnikovLogBound<false>(p); }
  static double logFarBound(const NodePair& p) { return detail::epanechnikovLogBound<true>(p); }
  static double pointValue(const NodePair& leaves) { return farBound(leaves); }
  // (4/3)^D, times prod h_j for a shared bandwidth.
  template <class Density>
  static double normalisation(const Density& dens) {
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
  static void blockSumRuns(std::size_t D, const double* pts, std::size_t ptsStride, const double* w,
                           std::size_t nPts, std::size_t nFirst, const double* scale, std::size_t scaleStride,
                           const double* loc, std::size_t locStride, std::size_t nLoc, double* first,
                           double* second) {
    dt::blockSumRunsEpanechnikov(D, pts, ptsStride, w, nPts, nFirst, scale, scaleStride, loc, locStride, nLoc,
                                 first, second);
  }
  // Its bounds are products, not exps of their logarithms.
  static constexpr bool exponentialBounds = false;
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

// Calls f(kernel) for every kernel type, in the order of their numbers.
template <class F>
void forEachKernel(F&& f) {
  f(Gaussian{});
  f(Epanechnikov{});
  f(Laplacian{});
}

// Calls f(kernel) with the kernel type of `type` and returns true; returns
// false, calling nothing, for a type other than the three.
template <class F>
bool withKernel(uint32_t type, F&& f) {
  bool found = false;
  forEachKernel([&](auto kernel) {
    if (!found && decltype(kernel)::type == type) {
      found = true;
      f(kernel);
    }
  });
  return found;
}

// What ask(kernel) gives for the kernel type of `type`, `otherwise` for a
// type other than the three.
template <class T, class Ask>
T property(uint32_t type, T otherwise, Ask ask) {
  T value = otherwise;
  withKernel(type, [&](auto kernel) { value = ask(kernel); });
  return value;
}

inline bool known(uint32_t type) {
  return withKernel(type, [](auto) {});
}
// The kernel's name for messages ("Gaussian", "Epanechnikov", "Laplacian"),
// or "unknown".
inline const char* kernelName(uint32_t type) {
  return property(type, "unknown", [](auto kernel) { return decltype(kernel)::name; });
}
// The type named `text` in any letter case ("gaussian", "Laplacian", ...);
// false, leaving type as it is, for any other text.
inline bool typeOfName(const std::string& text, uint32_t& type) {
  bool found = false;
  forEachKernel([&](auto kernel) {
    const std::string name = decltype(kernel)::name;
    bool same = name.size() == text.size();
    for (size_t k = 0; same && k < name.size(); ++k)
      same = std::tolower(static_cast<unsigned char>(name[k])) ==
             std::tolower(static_cast<unsigned char>(text[k]));
    if (same && !found) {
      found = true;
      type = decltype(kernel)::type;
    }
  });
  return found;
}
// The kernel's properties by type (see the list above the Gaussian); each
// gives the answer of no kernel for a type other than the three.
inline const char* entryMeaning(uint32_t type) {
  return property(type, "a bandwidth", [](auto kernel) { return decltype(kernel)::entryMeaning; });
}
inline double width(uint32_t type, double entry) {
  return property(type, entry, [&](auto kernel) { return decltype(kernel)::width(entry); });
}
inline double entryOfDeviation(uint32_t type, double sd) {
  return property(type, std::numeric_limits<double>::quiet_NaN(),
                  [&](auto kernel) { return decltype(kernel)::entryOfDeviation(sd); });
}
inline bool normalVariates(uint32_t type) {
  return property(type, false, [](auto kernel) { return decltype(kernel)::normalVariates; });
}
inline bool hasGridTransform(uint32_t type) {
  return property(type, false, [](auto kernel) { return decltype(kernel)::gridTransform; });
}
inline bool closedUnderProducts(uint32_t type) {
  return property(type, false, [](auto kernel) { return decltype(kernel)::closedUnderProducts; });
}
inline bool takesFullCovariance(uint32_t type) {
  return property(type, false, [](auto kernel) { return decltype(kernel)::fullCovariance; });
}
inline bool hasBandwidthGradient(uint32_t type) {
  return property(type, false, [](auto kernel) { return decltype(kernel)::bandwidthGradient; });
}
inline bool hasWeightGradient(uint32_t type) {
  return property(type, false, [](auto kernel) { return decltype(kernel)::weightGradient; });
}
inline double smallestWidth(uint32_t type) {
  return property(type, 0.0, [](auto kernel) { return decltype(kernel)::smallestWidth; });
}

// Moment matching of one dimension of a node from its children, with the
// children's weights wL and wR normalised as the build normalises them
// (BallTreeDensity::childShares): the node's mean is wL mL + wR mR, and its
// entry Kernel::bandwidthOfSpread(matchedSpread<Kernel>(..., mean)), the
// kernel whose variance is the mixture's. Where the squares of the means
// overflow (means beyond about 1e154, where the sums give inf - inf), the
// same moments are taken about the node's mean instead: finite where the
// spread itself is, +inf beyond.
template <class Kernel>
double rawSpread(double wL, double wR, double mL, double mR, double hL, double hR, double mean) {
  const double mm = mean * mean;
  return Kernel::spreadOfVariance(wL * (Kernel::varianceOf(hL) + mL * mL) +
                                  wR * (Kernel::varianceOf(hR) + mR * mR) - mm);
}
template <class Kernel>
double matchedSpread(double wL, double wR, double mL, double mR, double hL, double hR, double mean) {
  const double spread = rawSpread<Kernel>(wL, wR, mL, mR, hL, hR, mean);
  if (!std::isnan(spread)) return spread;
  return rawSpread<Kernel>(wL, wR, mL - mean, mR - mean, hL, hR, 0.0);
}

// The normalising constant the values of a density of this type are divided
// by (see each kernel's normalisation()); 1 for a type other than the three.
template <class Density>
double normalisation(const Density& dens) {
  double Z = 1.0;
  withKernel(dens.type, [&](auto kernel) { Z = decltype(kernel)::normalisation(dens); });
  return Z;
}

// log Z, finite also where Z itself under- or overflows (a shared bandwidth
// narrow or wide in many dimensions): the logs of the constant and of the
// bandwidth's factors summed. Where Z is a normal double, exactly log(Z).
template <class Density>
double logNormalisation(const Density& dens) {
  const double Z = normalisation(dens);
  if (std::isnormal(Z)) return std::log(Z);
  double logZ = 0.0;
  withKernel(dens.type, [&](auto kernel) {
    using Kernel = decltype(kernel);
    // The constant of one dimension: a per-point view carries no bandwidth factor.
    Density oneDimension = dens;
    oneDimension.D = 1;
    oneDimension.variableBandwidth = 1;
    logZ = dens.D * std::log(Kernel::normalisation(oneDimension));
    if (dens.variableBandwidth == 0)
      for (uint32_t j = 0; j < dens.D; ++j) logZ += std::log(Kernel::width(dens.bandwidthMax[j]));
  });
  return logZ;
}

// A kernel sum over the normalising constant Z of `dens`: sum / Z, or, where
// Z is not a normal double, through logs, so that a sum of 0 stays 0 (rather
// than 0 / 0) and others keep their precision.
template <class Density>
double divideByNormalisation(double sum, double Z, const Density& dens) {
  if (std::isnormal(Z) || !std::isfinite(sum)) return sum / Z;
  if (sum == 0) return sum;
  return std::copysign(std::exp(std::log(std::fabs(sum)) - logNormalisation(dens)), sum);
}

}  // namespace kernels
