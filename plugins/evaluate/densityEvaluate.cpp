// densityEvaluate(density, tolerance) or densityEvaluate(density, locations,
// tolerance), each optionally followed by 'Method' ('bounds', 'series',
// 'grid' or 'auto'), 'AbsTol' and 'Log': the density's values (or their
// logs) at the locations (a ball tree, or a D x M matrix of points), or,
// leaving each point out, at its own points, each within the tolerances.
// With options, a second output is the statistics of the call: the method
// that ran and what the grid did.
#include <cmath>
#include <string>

#include "host/entry.h"
#include "host/options.h"
#include "host/resources.h"
#include "host/structures.h"
#include "treecore/operations/Operations.h"

namespace {
enum { IN_DENSITY, IN_LOCATIONS };
enum { OUT_VALUES, OUT_INFO };

const host::Arg DENSITY_ARG{IN_DENSITY + 1, "density"};
const host::Arg LOCATIONS_ARG{IN_LOCATIONS + 1, "locations"};
// The statistics' fields, in order.
const char* INFO_FIELDS[] = {"method",      "requested", "reason",  "certified",
                             "uncertified", "gridNodes", "spacing", "order"};

// The statistics of one call as a 1 x 1 structure: the method asked for and
// the one that ran, why the grid did not run where it was considered (else
// ""), and for the grid the locations it certified and those evaluated
// again, its nodes, their spacing in bandwidths and its order.
mxArray* infoOf(const operations::EvaluateStats& stats, operations::Method requested) {
  mxArray* info = mxCreateStructMatrix(1, 1, int(sizeof INFO_FIELDS / sizeof *INFO_FIELDS), INFO_FIELDS);
  mxSetField(info, 0, "method", mxCreateString(operations::methodName(stats.method)));
  mxSetField(info, 0, "requested", mxCreateString(operations::methodName(requested)));
  mxSetField(info, 0, "reason", mxCreateString(operations::refusalText(stats.refusal)));
  mxSetField(info, 0, "certified", mxCreateDoubleScalar(double(stats.certified)));
  mxSetField(info, 0, "uncertified", mxCreateDoubleScalar(double(stats.toTree)));
  mxSetField(info, 0, "gridNodes", mxCreateDoubleScalar(double(stats.gridNodes)));
  mxSetField(info, 0, "spacing", mxCreateDoubleScalar(stats.spacing));
  mxSetField(info, 0, "order", mxCreateDoubleScalar(double(stats.order)));
  return info;
}

const host::EntryForm FORM{2,
                           1,
                           {"tol", nullptr},
                           "densityEvaluate(density, locations, tol, ...)",
                           "densityEvaluate(density, tol, ...)",
                           host::METHOD | host::EVALUATION_METHODS | host::ABS_TOL | host::LOG,
                           nullptr};
}  // namespace

DT_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs < 2) host::fail("Takes 2-3 input arguments");
  // The statistics come as a second output in the name-value form only (at
  // least one option given), so that the defined forms keep their count.
  const bool named = nrhs >= 4;
  if (nlhs > 1 && !named) host::fail("Outputs 1 results");
  if (nlhs > 2) host::fail("Outputs 2 results at most (the values, then the statistics)");

  // The evaluation presumes a known kernel, at least one point on each side
  // and locations of the density's dimension.
  whitening::Transform transform;
  const BallTreeDensity density =
      host::readKernelDensity(prhs[IN_DENSITY], DENSITY_ARG, "densityEvaluate", &transform);
  // Two inputs and then name-value pairs: the density's own points; three and
  // then pairs: locations given (unless the inputs show otherwise).
  const host::CallForm form = host::callForm(nrhs, prhs, FORM);
  const bool ownPoints = !form.locations;
  host::LocationSet locations;
  if (!ownPoints)
    locations = host::readLocationSet(prhs[IN_LOCATIONS], LOCATIONS_ARG, density, DENSITY_ARG, transform);
  const double tolerance = host::toleranceArg(prhs[form.first], {form.first + 1, "tolerance"});
  const host::EvalOptions options = host::readOptions(nrhs, prhs, form.first + 1, FORM.options);
  if (ownPoints) host::requireLeaveOneOutWeights(density, DENSITY_ARG);
  if (options.log) {
    if (options.absTol > 0)
      host::badInput(
          "'AbsTol' does not apply to 'Log', true: every log value is within the tolerance of the "
          "exact log-density (give 'AbsTol' 0)");
    host::requireNonNegativeWeights(density, DENSITY_ARG,
                                    "'Log', true needs non-negative weights (a density of weights of both "
                                    "signs may be negative, with no logarithm)");
  }

  // Without locations the values are at the density's own points, each
  // leaving its own kernel out.
  const BallTree& at = ownPoints ? static_cast<const BallTree&>(density) : locations.tree();
  host::warnBelowResolution(density, at);
  plhs[OUT_VALUES] = mxCreateDoubleMatrix(1, at.N, mxREAL);
  double* out = mxGetPr(plhs[OUT_VALUES]);
  // A full covariance: the whitened density's values over det L.
  const double logDet = transform ? whitening::logDeterminant(transform) : 0.0;
  operations::EvaluateSettings settings;
  settings.method = options.method;
  settings.tol = tolerance;
  settings.absTol = transform ? options.absTol * std::exp(logDet) : options.absTol;
  settings.leaveOneOut = ownPoints;
  settings.log = options.log;
  settings.threads = host::threadCount();
  operations::EvaluateStats stats;
  host::withMemoryCheck("densityEvaluate", [&] {
    host::interruptible([&] { stats = operations::evaluate(density, at, out, settings); });
  });
  if (transform) {
    // Where 1 / det L is not a normal double (variances near the ends of the
    // doubles in several dimensions) the values are taken over it through
    // logs, so that a value of 0 stays 0 rather than 0 x inf.
    const double scale = std::exp(-logDet);
    auto overDeterminant = [&](double v) {
      if (std::isnormal(scale) || !std::isfinite(v)) return v * scale;
      if (v == 0) return v;
      return std::copysign(std::exp(std::log(std::fabs(v)) - logDet), v);
    };
    for (size_t k = 0; k < at.N; ++k) out[k] = options.log ? out[k] - logDet : overDeterminant(out[k]);
  }
  if (nlhs > 1) plhs[OUT_INFO] = infoOf(stats, options.method);
}
