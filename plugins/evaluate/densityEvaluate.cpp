// densityEvaluate(density, tolerance) or densityEvaluate(density, locations,
// tolerance): the density's values at the locations (or, leaving each point
// out, at its own points), each within the relative tolerance.
#include <string>

#include "host/entry.h"
#include "host/resources.h"
#include "host/structures.h"

namespace {
enum { IN_DENSITY, IN_LOCATIONS };
enum { OUT_VALUES };

const host::Arg DENSITY_ARG{IN_DENSITY + 1, "density"};
const host::Arg LOCATIONS_ARG{IN_LOCATIONS + 1, "locations"};
}  // namespace

DT_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs != 2 && nrhs != 3) host::fail("Takes 2-3 input arguments");
  if (nlhs > 1) host::fail("Outputs 1 results");

  // The evaluation presumes a known kernel, at least one point on each side
  // and locations of the density's dimension.
  const BallTreeDensity density = host::readKernelDensity(prhs[IN_DENSITY], DENSITY_ARG, "densityEvaluate");
  const bool ownPoints = (nrhs == 2);
  BallTree locations;
  if (!ownPoints) locations = host::readLocations(prhs[IN_LOCATIONS], LOCATIONS_ARG, density, DENSITY_ARG);
  const int tolPosition = nrhs - 1;
  const double tolerance = host::toleranceArg(prhs[tolPosition], {tolPosition + 1, "tolerance"});

  // Passing the density itself as the locations asks for leave-one-out values.
  const BallTree& at = ownPoints ? static_cast<const BallTree&>(density) : locations;
  plhs[OUT_VALUES] = mxCreateDoubleMatrix(1, at.N, mxREAL);
  const unsigned threads = host::threadCount();
  host::interruptible([&] { density.evaluate(at, mxGetPr(plhs[OUT_VALUES]), tolerance, threads); });
}
