// ballTreeBuild(points, weights): builds a ball tree over weighted points and
// returns it as a ball-tree structure.
#include "host/entry.h"
#include "host/structures.h"

namespace {
enum { IN_POINTS, IN_WEIGHTS, N_INPUTS };
enum { OUT_TREE };
}  // namespace

DT_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs != N_INPUTS) host::fail("Takes 2 input arguments");
  if (nlhs != 1) host::fail("Outputs one result (a structure)");
  const host::PointSet points = host::readPointSet(prhs[IN_POINTS], {IN_POINTS + 1, "points"},
                                                   prhs[IN_WEIGHTS], {IN_WEIGHTS + 1, "weights"});
  plhs[OUT_TREE] = host::createInMatlab(points);
}
