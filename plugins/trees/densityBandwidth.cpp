// densityBandwidth(points, weights, rule [, kernelType]): the D x 1 bandwidth
// argument of densityBuild chosen from the points by Scott's or Silverman's
// rule or by maximising the leave-one-out likelihood, in the units of the
// kernel type; with 'full' for the kernel type, the D x D covariance of a
// shared Gaussian kernel by the same rules.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "host/HostBuffer.h"
#include "host/entry.h"
#include "host/resources.h"
#include "host/structures.h"
#include "treecore/bandwidth/BandwidthSelection.h"
#include "treecore/parallel/Parallel.h"
#include "treecore/trees/Values.h"
#include "treecore/trees/Whitening.h"

namespace {
enum { IN_POINTS, IN_WEIGHTS, IN_RULE, IN_TYPE };
enum { OUT_BANDWIDTHS };

const host::Arg POINTS_ARG{IN_POINTS + 1, "points"};
const host::Arg WEIGHTS_ARG{IN_WEIGHTS + 1, "weights"};
const host::Arg RULE_ARG{IN_RULE + 1, "rule"};
const host::Arg TYPE_ARG{IN_TYPE + 1, "kernel type"};

// The likelihood's factor c is sought between 1/1000 and 1000 times Scott's
// bandwidth, down to a relative width of 0.1%.
const double SEARCH_LIMIT = std::log(1000.0);
const double SEARCH_WIDTH = 1e-3;

enum class Rule { Scott, Silverman, Likelihood };

Rule readRule(const mxArray* a) {
  std::string rule = host::textArg(a, RULE_ARG, 16);
  for (char& c : rule) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (rule == "scott") return Rule::Scott;
  if (rule == "silverman") return Rule::Silverman;
  if (rule == "likelihood") return Rule::Likelihood;
  host::badInput(RULE_ARG.describe() + " must be \"scott\", \"silverman\" or \"likelihood\" (got \"" + rule +
                 "\")");
}

// Finite points; finite, non-negative weights of positive sum; at least two
// distinct points of positive weight, which differ in every coordinate (a
// coordinate without spread has no bandwidth to choose).
void checkPoints(const host::PointSet& p) {
  const size_t values = size_t(p.D) * p.N;
  for (size_t n = 0; n < values; ++n)
    if (!std::isfinite(p.points[n]))
      host::badInput(POINTS_ARG.describe() + " must be finite (column " + std::to_string(n / p.D + 1) +
                     " holds " + values::format(p.points[n]) + ")");
  double total = 0.0;
  for (uint32_t i = 0; i < p.N; ++i) {
    if (!std::isfinite(p.weights[i]) || p.weights[i] < 0)
      host::badInput(WEIGHTS_ARG.describe() + " must be finite and non-negative (weight " +
                     std::to_string(i + 1) + " is " + values::format(p.weights[i]) + ")");
    total += p.weights[i];
  }
  if (!(total > 0) || !std::isfinite(total))
    host::badInput(WEIGHTS_ARG.describe() + " must have a positive, finite sum (got " +
                   values::format(total) + ")");
  // The first point of positive weight, and per coordinate whether another
  // such point differs from it there.
  uint32_t first = 0;
  while (!(p.weights[first] > 0)) ++first;
  host::HostBuffer<uint8_t> spread(p.D);
  for (uint32_t i = first + 1; i < p.N; ++i)
    if (p.weights[i] > 0)
      for (uint32_t d = 0; d < p.D; ++d)
        if (p.points[size_t(i) * p.D + d] != p.points[size_t(first) * p.D + d]) spread[d] = 1;
  bool distinct = false;
  for (const uint8_t s : spread) distinct = distinct || s != 0;
  if (!distinct)
    host::badInput(POINTS_ARG.describe() + " must hold at least two distinct points of positive weight");
  for (uint32_t d = 0; d < p.D; ++d)
    if (!spread[d])
      host::badInput(
          POINTS_ARG.describe() + ": coordinate " + std::to_string(d + 1) +
          " has the same value at every point of positive weight; no bandwidth can be chosen for it");
}
// What a bandwidth entry holds, per kernel type.
const char* const KERNEL_UNITS[] = {"the Gaussian kernel's variance", "the Epanechnikov kernel's half-width",
                                    "the Laplacian kernel's scale"};

// The full covariance of the rule (gaussian_kde's), written to out (D x D);
// false when the points' covariance is singular. The likelihood scales
// Scott's covariance by the factor c^2 that maximises the leave-one-out
// likelihood, sought in the coordinates that Scott's covariance whitens
// (where its kernel is the identity), which changes the likelihood by a
// constant only. found is false when that search has no maximum.
bool fullCovariance(const host::PointSet& p, Rule rule, double* out, bool& found) {
  const bandwidth::Spread spread = bandwidth::weightedSpread(p.D, p.N, p.points, p.weights);
  std::vector<double> S = bandwidth::weightedCovariance(p.D, p.N, p.points, p.weights), L(S.size());
  const double f = rule == Rule::Silverman ? bandwidth::silvermanFactor(spread.n, p.D)
                                           : bandwidth::scottFactor(spread.n, p.D);
  for (double& v : S) v *= f * f;
  if (whitening::factorise(p.D, S.data(), L.data()) < p.D) return false;
  if (rule == Rule::Likelihood) {
    const whitening::Transform t{p.D, S.data(), L.data()};
    std::vector<double> z(size_t(p.D) * p.N);
    whitening::whiten(t, p.points, p.N, z.data());
    bandwidth::LeaveOneOut likelihood(p.D, p.N, z.data(), p.weights, std::vector<double>(p.D, 1.0),
                                      BallTreeDensity::Gaussian, parallel::threadCount());
    const bandwidth::Maximum best = bandwidth::maximise(std::ref(likelihood), SEARCH_LIMIT, SEARCH_WIDTH);
    found = best.found;
    const double c = std::exp(best.logC);
    for (double& v : S) v *= c * c;
  }
  std::copy(S.begin(), S.end(), out);
  return true;
}
}  // namespace

DT_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs != 3 && nrhs != 4) host::fail("Takes 3-4 input arguments");
  if (nlhs > 1) host::fail("Outputs 1 result");

  const host::PointSet points =
      host::readPointSet(prhs[IN_POINTS], POINTS_ARG, prhs[IN_WEIGHTS], WEIGHTS_ARG);
  checkPoints(points);
  const Rule rule = readRule(prhs[IN_RULE]);
  const bool full =
      nrhs == 4 && host::isFullWord(prhs[IN_TYPE], TYPE_ARG, "the full covariance of a Gaussian kernel");
  const uint32_t type = (nrhs == 4 && !full) ? host::kernelTypeArg(prhs[IN_TYPE], TYPE_ARG) : 0;
  host::warnUnlessNormalised(points, WEIGHTS_ARG,
                             "the bandwidths are those of w / sum(w), but a density built with these "
                             "weights integrates to %S (pass w / sum(w) to densityBuild)");

  // The output first, so that nothing but host memory is held when the
  // search reports that it found no maximum.
  plhs[OUT_BANDWIDTHS] = mxCreateDoubleMatrix(points.D, full ? points.D : 1, mxREAL);
  double* out = mxGetPr(plhs[OUT_BANDWIDTHS]);
  if (full) {
    bool found = true;
    const bool regular = host::interruptible([&] { return fullCovariance(points, rule, out, found); });
    if (!regular)
      host::badInput(POINTS_ARG.describe() +
                     ": the weighted covariance of the points of positive weight is singular (they lie in a "
                     "lower-dimensional subspace), so no full covariance can be chosen");
    if (!found)
      host::badInput(POINTS_ARG.describe() +
                     ": the leave-one-out likelihood has no maximum between 1/1000 and 1000 times Scott's "
                     "covariance (it still rises at an end; points that are all duplicated make it grow as "
                     "the bandwidth shrinks)");
    return;
  }
  host::HostBuffer<double> sd(points.D);
  const unsigned threads = parallel::threadCount();
  const bool found = host::interruptible([&] {
    const bandwidth::Spread spread =
        bandwidth::weightedSpread(points.D, points.N, points.points, points.weights);
    const std::vector<double> ruleSd =
        rule == Rule::Silverman ? bandwidth::silverman(spread) : bandwidth::scott(spread);
    for (uint32_t d = 0; d < points.D; ++d) sd[d] = ruleSd[d];
    bool maximum = true;
    if (rule == Rule::Likelihood) {
      const std::vector<int> exponents =
          bandwidth::searchExponents(points.D, points.N, points.points, ruleSd);
      std::vector<double> base(ruleSd);
      host::HostBuffer<double> scaled(exponents.empty() ? 0 : size_t(points.D) * points.N);
      const double* searched = points.points;
      if (!exponents.empty()) {
        for (size_t n = 0; n < scaled.size(); ++n)
          scaled[n] = std::ldexp(points.points[n], -exponents[n % points.D]);
        for (uint32_t d = 0; d < points.D; ++d) base[d] = std::ldexp(base[d], -exponents[d]);
        searched = scaled.data();
      }
      bandwidth::LeaveOneOut likelihood(points.D, points.N, searched, points.weights, base, type, threads);
      const bandwidth::Maximum best = bandwidth::maximise(std::ref(likelihood), SEARCH_LIMIT, SEARCH_WIDTH);
      maximum = best.found;
      for (uint32_t d = 0; d < points.D; ++d) sd[d] *= std::exp(best.logC);
    }
    for (uint32_t d = 0; d < points.D; ++d) out[d] = bandwidth::kernelUnits(sd[d], type);
    return maximum;
  });
  if (!found)
    host::badInput(POINTS_ARG.describe() +
                   ": the leave-one-out likelihood has no maximum between 1/1000 and 1000 times Scott's "
                   "bandwidth (it still rises at an end; points that are all duplicated make it grow as the "
                   "bandwidth shrinks)");
  for (uint32_t d = 0; d < points.D; ++d)
    if (!(std::isfinite(out[d]) && out[d] > 0))
      host::badInput(
          POINTS_ARG.describe() + ": coordinate " + std::to_string(d + 1) +
          " gives a kernel standard deviation of " + values::format(sd[d], 3) + ", whose bandwidth (" +
          KERNEL_UNITS[type] + ") is " + values::format(out[d], 3) +
          ", beyond the range of double precision: a bandwidth must lie between the smallest positive "
          "double and the largest (a Gaussian kernel's standard deviation between about 2e-162 and "
          "1.3e154); rescale the points");
}
