// densityBandwidth(points, weights, rule [, kernelType]): the D x 1 bandwidth
// argument of densityBuild chosen from the points by Scott's or Silverman's
// rule or by maximising the leave-one-out likelihood, in the units of the
// kernel type; with 'full' for the kernel type, the D x D covariance of a
// shared Gaussian kernel by the same rules.
#include <cctype>
#include <cmath>
#include <string>

#include "host/HostBuffer.h"
#include "host/entry.h"
#include "host/resources.h"
#include "host/structures.h"
#include "treecore/bandwidth/BandwidthSelection.h"
#include "treecore/kernels/Kernels.h"
#include "treecore/parallel/Parallel.h"
#include "treecore/trees/Values.h"

namespace {
enum { IN_POINTS, IN_WEIGHTS, IN_RULE, IN_TYPE };
enum { OUT_BANDWIDTHS };

const host::Arg POINTS_ARG{IN_POINTS + 1, "points"};
const host::Arg WEIGHTS_ARG{IN_WEIGHTS + 1, "weights"};
const host::Arg RULE_ARG{IN_RULE + 1, "rule"};
const host::Arg TYPE_ARG{IN_TYPE + 1, "kernel type"};

using bandwidth::Rule;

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
    const bandwidth::CovarianceOutcome outcome = host::interruptible([&] {
      return bandwidth::ruleCovariance(points.D, points.N, points.points, points.weights, rule,
                                       parallel::threadCount(), out);
    });
    if (outcome == bandwidth::CovarianceOutcome::Singular)
      host::badInput(POINTS_ARG.describe() +
                     ": the weighted covariance of the points of positive weight is singular (they lie in a "
                     "lower-dimensional subspace), so no full covariance can be chosen");
    if (outcome == bandwidth::CovarianceOutcome::NoMaximum)
      host::badInput(POINTS_ARG.describe() +
                     ": the leave-one-out likelihood has no maximum between 1/1000 and 1000 times Scott's "
                     "covariance (it still rises at an end; points that are all duplicated make it grow as "
                     "the bandwidth shrinks)");
    return;
  }
  host::HostBuffer<double> sd(points.D);
  const unsigned threads = parallel::threadCount();
  const bool found = host::interruptible([&] {
    return bandwidth::ruleBandwidths(points.D, points.N, points.points, points.weights, rule, type, threads,
                                     sd.data(), out);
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
          kernels::entryMeaning(type) + ") is " + values::format(out[d], 3) +
          ", beyond the range of double precision: a bandwidth must lie between the smallest positive "
          "double and the largest (a Gaussian kernel's standard deviation between about 2e-162 and "
          "1.3e154); rescale the points");
}
