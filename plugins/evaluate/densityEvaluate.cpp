// densityEvaluate(density, tolerance) or densityEvaluate(density, locations,
// tolerance), each optionally followed by 'Method' ('bounds' or 'series') and
// 'AbsTol': the density's values at the locations (a ball tree, or a D x M
// matrix of points), or, leaving each point out, at its own points, each
// within the tolerances.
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
constexpr unsigned OPTIONS = host::METHOD | host::ABS_TOL;
}  // namespace

DT_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs < 2) host::fail("Takes 2-3 input arguments");
  if (nlhs > 1) host::fail("Outputs 1 results");

  // The evaluation presumes a known kernel, at least one point on each side
  // and locations of the density's dimension.
  const BallTreeDensity density = host::readKernelDensity(prhs[IN_DENSITY], DENSITY_ARG, "densityEvaluate");
  // Two inputs and then name-value pairs: the density's own points; three and
  // then pairs: locations given.
  // A count that leaves a name without its value reads as the other form;
  // where the inputs show that, report the name instead.
  const bool ownPoints = !host::hasLocations(nrhs, 2);
  if (ownPoints && nrhs > 2 && prhs[1] != nullptr && !mxIsNumeric(prhs[1]))
    host::readOptions(nrhs, prhs, 3, OPTIONS);
  if (!ownPoints && prhs[1] != nullptr && prhs[2] != nullptr && mxIsChar(prhs[2]) && mxIsNumeric(prhs[1]) &&
      mxGetNumberOfElements(prhs[1]) == 1)
    host::readOptions(nrhs, prhs, 2, OPTIONS);
  host::LocationSet locations;
  if (!ownPoints) locations = host::readLocationSet(prhs[IN_LOCATIONS], LOCATIONS_ARG, density, DENSITY_ARG);
  const int tolPosition = ownPoints ? 1 : 2;
  const double tolerance = host::toleranceArg(prhs[tolPosition], {tolPosition + 1, "tolerance"});
  const host::EvalOptions options = host::readOptions(nrhs, prhs, tolPosition + 1, OPTIONS);

  // Without locations the values are at the density's own points, each
  // leaving its own kernel out.
  const BallTree& at = ownPoints ? static_cast<const BallTree&>(density) : locations.tree();
  host::warnBelowResolution(density, at);
  plhs[OUT_VALUES] = mxCreateDoubleMatrix(1, at.N, mxREAL);
  double* out = mxGetPr(plhs[OUT_VALUES]);
  operations::EvaluateSettings settings;
  settings.method = options.method;
  settings.tol = tolerance;
  settings.absTol = options.absTol;
  settings.leaveOneOut = ownPoints;
  settings.threads = host::threadCount();
  host::withMemoryCheck("densityEvaluate", [&] {
    host::interruptible([&] { operations::evaluate(density, at, out, settings); });
  });
}
