// densityBuild(points, weights, bandwidths [, kernelType]): builds a density
// tree over weighted kernels and returns it as a density structure.
// densityBuild(points, weights, S, 'full'): the Gaussian density whose
// kernels share the full covariance S, built over the whitened points.
#include <cmath>
#include <string>

#include "host/HostBuffer.h"
#include "host/entry.h"
#include "host/structures.h"
#include "treecore/trees/Values.h"

namespace {
enum { IN_POINTS, IN_WEIGHTS, IN_BANDWIDTHS, IN_TYPE };
enum { OUT_DENSITY };

const host::Arg WEIGHTS_ARG{IN_WEIGHTS + 1, "weights"};
const host::Arg BANDWIDTHS_ARG{IN_BANDWIDTHS + 1, "bandwidths"};
const host::Arg TYPE_ARG{IN_TYPE + 1, "kernel type"};

void warnUnlessNormalised(const host::PointSet& points) {
  host::warnUnlessNormalised(points, WEIGHTS_ARG,
                             "the density integrates to %S and its values are %S times those of the "
                             "density with weights w / sum(w); the weights are kept as given (pass "
                             "w / sum(w) for a probability density)");
}
}  // namespace

DT_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs != 3 && nrhs != 4) host::fail("Takes 3-4 input arguments");
  if (nlhs != 1) host::fail("Outputs one result (a structure)");
  const bool full =
      nrhs == 4 && host::isFullWord(prhs[IN_TYPE], TYPE_ARG,
                                    "a Gaussian kernel with the full covariance given as bandwidths");
  // Only the three kernel types every plug-in evaluates are built: any other
  // value (a negative one would be stored wrapped) is refused.
  const uint32_t type = (nrhs == 4 && !full) ? host::kernelTypeArg(prhs[IN_TYPE], TYPE_ARG) : 0;
  const host::PointSet points =
      host::readPointSet(prhs[IN_POINTS], {IN_POINTS + 1, "points"}, prhs[IN_WEIGHTS], WEIGHTS_ARG);
  // Every node holds the sum of its points' weights.
  double magnitude = 0.0;
  for (uint32_t i = 0; i < points.N; ++i) magnitude += std::fabs(points.weights[i]);
  if (!std::isfinite(magnitude))
    host::badInput(
        "weights (argument 2) have magnitudes that sum beyond the largest double (1.8e308), so the "
        "tree's node weights would overflow; scale the weights");
  if (full) {
    // The kernel N(0, S) is the identity kernel of the whitened points L \ x.
    host::HostBuffer<double> covariance(size_t(points.D) * points.D), factor(size_t(points.D) * points.D);
    whitening::Transform transform =
        host::readCovariance(prhs[IN_BANDWIDTHS], BANDWIDTHS_ARG, points.D, covariance.data(), factor.data());
    // Points far from 0 are whitened about their mean, which keeps the
    // digits of their differences.
    host::HostBuffer<double> origin(points.D);
    if (whitening::chooseOrigin(points.D, points.N, points.points, covariance.data(), origin.data()))
      transform.origin = origin.data();
    warnUnlessNormalised(points);
    host::HostBuffer<double> whitened(size_t(points.D) * points.N);
    whitening::whiten(transform, points.points, points.N, whitened.data());
    // Whitened points beyond the doubles, or a tree over them that the
    // readers' check refuses (differences below what doubles resolve where
    // the points lie), would give a density no plug-in takes.
    const size_t far = values::firstNonFinite(whitened.data(), whitened.size());
    if (far < whitened.size())
      host::badInput(BANDWIDTHS_ARG.describe() + ": point " + std::to_string(far / points.D + 1) +
                     " whitened by this covariance, L \\ (x - c), leaves the doubles (a whitened "
                     "coordinate beyond 1.8e308); scale the points or the covariance");
    const host::PointSet z{points.D, points.N, whitened.data(), points.weights};
    plhs[OUT_DENSITY] = host::createInMatlab(z, transform);
    if (const structure::Problem p = host::checkBuiltDensity(plhs[OUT_DENSITY]))
      host::badInput(BANDWIDTHS_ARG.describe() +
                     ": the tree over the points whitened by this covariance, L \\ "
                     "(x - c), fails the check every reader makes (node " +
                     std::to_string(p.node) + " " + p.detail +
                     "): the whitened points' differences are below what doubles resolve at "
                     "their magnitude; scale the points or the covariance");
    return;
  }
  host::HostBuffer<double> sharedColumn(points.D);
  const host::Bandwidths bw =
      host::readBandwidths(prhs[IN_BANDWIDTHS], BANDWIDTHS_ARG, points, sharedColumn.data());
  warnUnlessNormalised(points);
  plhs[OUT_DENSITY] = host::createInMatlab(points, bw, type);
}
