// densityBandwidth(points, weights, rule [, kernelType] [, 'Verbose', tf]):
// the D x 1 bandwidth argument of densityBuild chosen from the points by
// Scott's or Silverman's rule or by maximising the leave-one-out likelihood,
// in the units of the kernel type; with 'full' for the kernel type, the
// D x D covariance of a shared Gaussian kernel by the same rules. 'Verbose'
// prints a line per leave-one-out evaluation of the likelihood search.
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "host/HostBuffer.h"
#include "host/entry.h"
#include "host/options.h"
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

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

Rule readRule(const mxArray* a) {
  const std::string rule = lowered(host::textArg(a, RULE_ARG, 16));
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
// The text of an input that may be an option name (empty for any other).
std::string optionName(const mxArray* a, const host::Arg& arg) {
  return a != nullptr && mxIsChar(a) && mxGetM(a) <= 1 && mxGetNumberOfElements(a) <= 32
             ? host::textArg(a, arg, 32)
             : std::string();
}

// The trailing 'Verbose', tf pair (any letter case), at prhs[first] when
// present.
bool readVerbose(int nrhs, const mxArray* const prhs[], int first) {
  if (first >= nrhs) return false;
  const host::Arg nameArg{first + 1, "option name"};
  const std::string name = optionName(prhs[first], nameArg);
  if (lowered(name) != "verbose")
    host::badInput(nameArg.describe() + " must be 'Verbose' (got " +
                   (name.empty() ? host::describeArray(prhs[first]) : "'" + name + "'") + ")");
  if (first + 1 >= nrhs)
    host::badInput("option 'Verbose' (argument " + std::to_string(first + 1) + ") has no value");
  const host::Arg valueArg{first + 2, "Verbose"};
  const mxArray* v = prhs[first + 1];
  if (v == nullptr || !(mxIsLogical(v) || mxIsNumeric(v)) || mxIsComplex(v) || mxGetNumberOfElements(v) != 1)
    host::badInput(valueArg.describe() + " must be true or false (got " + host::describeArray(v) + ")");
  const double t = mxGetScalar(v);
  if (t != 0 && t != 1)
    host::badInput(valueArg.describe() + " must be true or false (got " + values::format(t) + ")");
  return t != 0;
}

// One line per evaluation of the search, printed as it ends: the factor c
// of the rule's bandwidth, the bandwidth there in the kernel's units (the
// covariance's factor c^2 with 'full'), the leave-one-out log-likelihood
// and the bound on its error (large values are first taken coarsely, and
// again finer only where the search cannot tell two of them apart).
struct ProgressLines {
  std::vector<double> ruleSd;  // empty for 'full'
  uint32_t type;
  unsigned count = 0;
  void operator()(double c, double logLikelihood, double within) {
    std::string line =
        "densityBandwidth: evaluation " + std::to_string(++count) + ", c = " + values::format(c, 6);
    if (ruleSd.empty()) {
      line += ", covariance c^2 x Scott's = " + values::format(c * c, 6) + " x Scott's";
    } else {
      line += ", bandwidth [";
      for (size_t d = 0; d < ruleSd.size(); ++d)
        line += (d ? " " : "") + values::format(kernels::entryOfDeviation(type, c * ruleSd[d]), 6);
      line += "]";
    }
    line += ", log-likelihood " + values::format(logLikelihood, 10) + " (within " +
            values::format(within, 2) + ")\n";
    mexPrintf("%s", line.c_str());
    mexEvalString("fflush(stdout);");
  }
};
}  // namespace

DT_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs < 3 || nrhs > 6) host::fail("Takes 3-4 input arguments, then 'Verbose' and its value");
  if (nlhs > 1) host::fail("Outputs 1 result");
  // An odd number of inputs after the rule: the kernel type first.
  const bool typed = (nrhs - 3) % 2 == 1;
  if (nrhs > 3 && lowered(optionName(prhs[nrhs - 1], host::Arg{nrhs, "option name"})) == "verbose")
    host::badInput("option 'Verbose' (argument " + std::to_string(nrhs) + ") has no value");

  const host::PointSet points =
      host::readPointSet(prhs[IN_POINTS], POINTS_ARG, prhs[IN_WEIGHTS], WEIGHTS_ARG);
  checkPoints(points);
  const Rule rule = readRule(prhs[IN_RULE]);
  const bool full =
      typed && host::isFullWord(prhs[IN_TYPE], TYPE_ARG, "the full covariance of a Gaussian kernel");
  const uint32_t type = (typed && !full) ? host::kernelTypeArg(prhs[IN_TYPE], TYPE_ARG) : 0;
  const bool verbose = readVerbose(nrhs, prhs, typed ? IN_TYPE + 1 : IN_TYPE);
  host::warnUnlessNormalised(points, WEIGHTS_ARG,
                             "the bandwidths are those of w / sum(w), but a density built with these "
                             "weights integrates to %S (pass w / sum(w) to densityBuild)");

  // The output first, so that nothing but host memory is held when the
  // search reports that it found no maximum.
  plhs[OUT_BANDWIDTHS] = mxCreateDoubleMatrix(points.D, full ? points.D : 1, mxREAL);
  double* out = mxGetPr(plhs[OUT_BANDWIDTHS]);
  bandwidth::Progress progress;
  if (verbose && rule == Rule::Likelihood)
    progress = ProgressLines{
        full ? std::vector<double>()
             : bandwidth::scott(bandwidth::weightedSpread(points.D, points.N, points.points, points.weights)),
        type};
  // The search's evaluations take memory as they go (the series method).
  const char* searching = "densityBandwidth's likelihood search";
  if (full) {
    bandwidth::CovarianceOutcome outcome = bandwidth::CovarianceOutcome::Found;
    host::withMemoryCheck(searching, [&] {
      outcome = host::interruptible([&] {
        return bandwidth::ruleCovariance(points.D, points.N, points.points, points.weights, rule,
                                         parallel::threadCount(), out, progress);
      });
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
  bool found = true;
  host::withMemoryCheck(searching, [&] {
    found = host::interruptible([&] {
      return bandwidth::ruleBandwidths(points.D, points.N, points.points, points.weights, rule, type, threads,
                                       sd.data(), out, progress);
    });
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
