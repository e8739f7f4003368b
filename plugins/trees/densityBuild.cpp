// densityBuild(points, weights, bandwidths [, kernelType]): builds a density
// tree over weighted kernels and returns it as a density structure.
#include <cmath>

#include "host/entry.h"
#include "host/structures.h"

namespace {
enum { IN_POINTS, IN_WEIGHTS, IN_BANDWIDTHS, IN_TYPE };
enum { OUT_DENSITY };
}  // namespace

DT_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs != 3 && nrhs != 4) host::fail("Takes 3-4 input arguments");
  if (nlhs != 1) host::fail("Outputs one result (a structure)");
  // Only the three kernel types every plug-in evaluates are built: any other
  // value (a negative one would be stored wrapped) is refused.
  const uint32_t type = (nrhs == 4) ? host::kernelTypeArg(prhs[IN_TYPE], {IN_TYPE + 1, "kernel type"}) : 0;
  const host::PointSet points = host::readPointSet(prhs[IN_POINTS], {IN_POINTS + 1, "points"},
                                                   prhs[IN_WEIGHTS], {IN_WEIGHTS + 1, "weights"});
  // Every node holds the sum of its points' weights.
  double magnitude = 0.0;
  for (uint32_t i = 0; i < points.N; ++i) magnitude += std::fabs(points.weights[i]);
  if (!std::isfinite(magnitude))
    host::badInput(
        "weights (argument 2) have magnitudes that sum beyond the largest double (1.8e308), so the "
        "tree's node weights would overflow; scale the weights");
  const host::Bandwidths bw =
      host::readBandwidths(prhs[IN_BANDWIDTHS], {IN_BANDWIDTHS + 1, "bandwidths"}, points);
  plhs[OUT_DENSITY] = host::createInMatlab(points, bw, type);
}
