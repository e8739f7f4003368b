// densityEvaluate(density, tolerance) or densityEvaluate(density, locations,
// tolerance), each optionally followed by 'Method' ('bounds', 'series' or
// 'grid'),
// 'AbsTol' and 'Log': the density's values (or their logs) at the locations
// (a ball tree, or a D x M matrix of points), or, leaving each point out, at
// its own points, each within the tolerances.
#include <cmath>
#include <string>

#include "host/entry.h"
#include "host/options.h"
#include "host/resources.h"
#include "host/structures.h"
#include "treecore/operations/Operations.h"

namespace {
enum { IN_DENSITY, IN_LOCATIONS };
enum { OUT_VALUES };

const host::Arg DENSITY_ARG{IN_DENSITY + 1, "density"};
const host::Arg LOCATIONS_ARG{IN_LOCATIONS + 1, "locations"};
const host::EntryForm FORM{2,
                           1,
                           {"tol", nullptr},
                           "densityEvaluate(density, locations, tol, ...)",
                           "densityEvaluate(density, tol, ...)",
                           host::METHOD | host::GRID_METHOD | host::ABS_TOL | host::LOG,
                           nullptr};
}  // namespace

DT_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs < 2) host::fail("Takes 2-3 input arguments");
  if (nlhs > 1) host::fail("Outputs 1 results");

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
  host::withMemoryCheck("densityEvaluate", [&] {
    host::interruptible([&] { operations::evaluate(density, at, out, settings); });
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
}
