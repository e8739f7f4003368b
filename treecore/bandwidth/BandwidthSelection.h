// Bandwidths of a product kernel chosen from the points themselves, and the
// full covariances of a shared Gaussian kernel chosen by the same rules.
//
// Every rule picks h_d, the kernel's standard deviation in dimension d, from
// s_d, the weighted standard deviation of coordinate d (weights normalised to
// sum 1, divisor 1), and n = (sum w)^2 / sum(w^2), the effective sample size:
//   Scott:      h_d = s_d n^(-1/(D+4))
//   Silverman:  h_d = s_d (4 / ((D+2) n))^(1/(D+4))
//   likelihood: h_d = c (Scott's h_d), c > 0 maximising the leave-one-out
//               log-likelihood sum_i w_i log p_-i(x_i) of the points.
// kernels::entryOfDeviation turns a standard deviation into what a bandwidth
// entry holds for the kernel type (the Gaussian's variance, the
// Epanechnikov's half-width, the Laplacian's scale).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "treecore/trees/TreeStorage.h"

namespace bandwidth {

// Weighted spread of D x N points (column-major) with N weights: the
// per-dimension standard deviations s and the effective sample size n.
// The weights must be finite and non-negative with a positive sum.
struct Spread {
  std::vector<double> s;
  double n = 0;
};
Spread weightedSpread(uint32_t D, uint32_t N, const double* points, const double* weights);

// Per-dimension standard deviations of the two rules of thumb.
std::vector<double> scott(const Spread& spread);
std::vector<double> silverman(const Spread& spread);

// The full covariances of the two rules (as scipy's gaussian_kde chooses
// them): the points' weighted covariance C, normalised as an unbiased
// estimate with weights, sum_i W_i (x_i - m)(x_i - m)' / (1 - sum_i W_i^2)
// for weights W normalised to sum 1 (divisor n - 1 for equal weights), times
// the square of Scott's factor n^(-1/(D+4)) or Silverman's
// (n (D+2) / 4)^(-1/(D+4)), n the effective sample size. D x D,
// column-major.
std::vector<double> weightedCovariance(uint32_t D, uint32_t N, const double* points, const double* weights);
double scottFactor(double n, uint32_t D);
double silvermanFactor(double n, uint32_t D);

// The powers of two by which the likelihood search scales each dimension of
// the points (D x N) with rule standard deviations sd: none (empty) for
// ordinary points; where the points or their spread lie far from 1 (beyond
// 2^400 or below 2^-400), ilogb(sd) per dimension, so that each dimension has
// a standard deviation in [1, 2) and neither the kernels' squares nor the
// search's factors of up to 1000 leave double's range (the likelihood's
// maximum does not move under such a scaling). A spread of 0 (an interrupted
// call's) is not scaled.
std::vector<int> searchExponents(uint32_t D, uint32_t N, const double* points, const std::vector<double>& sd);

// What a search reports after each evaluation, when asked: the factor c of
// the rule's bandwidths (or of the square root of its covariance), the
// leave-one-out log-likelihood there and the bound on that value's error
// (LeaveOneOut::errorOf of the tolerance it was taken at).
using Progress = std::function<void(double c, double logLikelihood, double within)>;

// The leave-one-out log-likelihood of the points under the density of the
// given type with standard deviations c * base (shared by every point), as
// a function of log c; the tree over the points is built once. Each
// evaluation is the series method's leave-one-out sum (the bounds method's
// where the series sums cannot serve the kernel's widths), within the same
// relative error.
class LeaveOneOut {
 public:
  // weights: N finite, non-negative values of positive sum (normalised here).
  LeaveOneOut(uint32_t D, uint32_t N, const double* points, const double* weights, std::vector<double> base,
              uint32_t type, unsigned threads, Progress progress = {});

  // sum_i w_i log p_-i(x_i) over the points of positive weight (weights
  // normalised), each density value within relative error `tol` (by
  // default the final `tolerance`); may be -infinity (a point that no other
  // kernel reaches). With every value within relative error tol, the sum
  // is within errorOf(tol) of the exact one.
  double operator()(double logC) { return (*this)(logC, tolerance); }
  double operator()(double logC, double tol);
  unsigned evaluations() const { return evaluations_; }

  // The relative error allowed in each density value of a final value.
  static constexpr double tolerance = 1e-8;
  // The relative errors a search asks for, coarsest first (each evaluation
  // is cheaper the coarser it is): values far apart are told apart at the
  // coarse ones, and only values too close to tell apart are taken again
  // finer, down to `tolerance`. Below COARSE_FROM points an evaluation is
  // cheap, and every value is taken at `tolerance` at once.
  std::vector<double> tolerances() const;
  static constexpr uint32_t COARSE_FROM = 4096;
  static double errorOf(double tol);

 private:
  std::vector<double> base_, normalised_, bw_, values_;
  uint32_t type_;
  unsigned threads_;
  DensityStorage storage_;
  BallTreeDensity density_;
  unsigned evaluations_ = 0;
  Progress progress_;
};

// The maximum of f (the leave-one-out log-likelihood as a function of log c)
// over [-limit, limit]: a bracket grown from 0 by doubling steps in the
// rising direction (from the first finite value above 0 when f(0) is
// -infinity), then Brent's search (golden sections and parabolic steps)
// until the maximum of the bracket lies within width / 2 of the best point.
// found is false when the best point lies within `width` of an end of the
// interval (f still rises there) or f is -infinity everywhere.
struct Maximum {
  double logC = 0;
  double value = 0;
  bool found = false;
};
Maximum maximise(const std::function<double(double)>& f, double limit, double width);

// The same search on a function known only approximately: f(t, tols[k]) is
// within errorOf(tols[k]) of the exact value (tols coarsest first, the last
// the final precision). Each value is taken at the coarsest tolerance that
// the comparisons it enters allow: two values closer than their errors are
// taken again finer before they are compared, until both are final, so that
// each comparison the search makes has the outcome it has on final values
// whenever the two differ by more than their errors.
Maximum maximise(const std::function<double(double, double)>& f, const std::vector<double>& tols,
                 const std::function<double(double)>& errorOf, double limit, double width);

// The rules by name, for the hosts' entries.
enum class Rule { Scott, Silverman, Likelihood };

// The likelihood's factor c is sought between 1/1000 and 1000 times Scott's
// bandwidth (or covariance), down to a relative width of 0.1%.
inline constexpr double SEARCH_FACTOR = 1000.0;
inline constexpr double SEARCH_WIDTH = 1e-3;

// The D bandwidth entries of the rule for the kernel type (0, 1, 2), in the
// kernel's units (kernels::entryOfDeviation), written to out, and the rule's standard
// deviations to sd (both D values). The points must be finite and the
// weights as weightedSpread takes them. Returns false when the likelihood
// search finds no maximum (found false); the rules of thumb always succeed.
// An entry beyond double's range comes out as 0 or infinity, for the caller
// to refuse.
bool ruleBandwidths(uint32_t D, uint32_t N, const double* points, const double* weights, Rule rule,
                    uint32_t type, unsigned threads, double* sd, double* out, const Progress& progress = {});

// The D x D full covariance of the rule for a shared Gaussian kernel (as
// gaussian_kde chooses it; the likelihood scales Scott's covariance by the
// factor c^2 that maximises the leave-one-out likelihood, sought in the
// coordinates that Scott's covariance whitens), written to out.
enum class CovarianceOutcome { Found, Singular, NoMaximum };
CovarianceOutcome ruleCovariance(uint32_t D, uint32_t N, const double* points, const double* weights,
                                 Rule rule, unsigned threads, double* out, const Progress& progress = {});

}  // namespace bandwidth
