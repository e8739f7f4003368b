// [reduced, isd, kept, groups, qp] = densityReduce(density, m): a Gaussian
// density thinned to m of its kernels, weighted by the reduced-set programme
// to be closest to it in integrated squared difference (isd); kept names the
// points kept, groups the kept kernel that stands for each point, and qp
// holds the programme (Q and b) as it was handed to the solver.
#include <algorithm>
#include <cmath>
#include <string>

#include "host/entry.h"
#include "host/options.h"
#include "host/resources.h"
#include "host/structures.h"
#include "treecore/kernels/Kernels.h"
#include "treecore/trees/Values.h"
#include "treecore/weights/ReducedDensity.h"

namespace {
enum { IN_DENSITY, IN_COUNT, N_INPUTS };
enum { OUT_REDUCED, OUT_ISD, OUT_KEPT, OUT_GROUPS, OUT_PROGRAMME, N_OUTPUTS };

const host::Arg DENSITY_ARG{IN_DENSITY + 1, "density"};
const host::Arg COUNT_ARG{IN_COUNT + 1, "m"};

// The reduction works on Gaussian kernels of one shared bandwidth, with
// weights that a probability density can have.
void checkDensity(const BallTreeDensity& density) {
  if (!kernels::closedUnderProducts(density.type))
    host::badInput(DENSITY_ARG.describe() + " has the " + kernels::kernelName(density.type) +
                   " kernel; densityReduce takes Gaussian densities (their kernel products are Gaussian)");
  if (density.variableBandwidth)
    host::badInput(DENSITY_ARG.describe() +
                   " has per-point bandwidths; densityReduce takes one bandwidth shared by every point "
                   "(diagonal, or a full covariance)");
  host::requireNonNegativeWeights(density, DENSITY_ARG, "densityReduce needs non-negative weights");
  if (!(density.weights[0] > 0))
    host::badInput(DENSITY_ARG.describe() + ": the weights sum to 0; densityReduce needs a positive total");
}

// A 1 x n row of 1-based indices.
mxArray* indexRow(const std::vector<uint32_t>& zeroBased) {
  mxArray* a = mxCreateDoubleMatrix(1, zeroBased.size(), mxREAL);
  double* out = mxGetPr(a);
  for (size_t k = 0; k < zeroBased.size(); ++k) out[k] = host::toHostIndex(zeroBased[k]);
  return a;
}
}  // namespace

DT_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs != N_INPUTS) host::fail("Takes 2 input arguments");
  if (nlhs > N_OUTPUTS) host::fail("Outputs 5 results");

  whitening::Transform transform;
  const BallTreeDensity density =
      host::readKernelDensity(prhs[IN_DENSITY], DENSITY_ARG, "densityReduce", &transform);
  checkDensity(density);
  const uint32_t m = host::countArg(prhs[IN_COUNT], COUNT_ARG);
  if (m < 1 || m > density.N)
    host::badInput(COUNT_ARG.describe() + " must be from 1 to the density's number of points, " +
                   std::to_string(density.N) + " (got " + std::to_string(m) + ")");
  host::requireMemory(
      "densityReduce",
      {{host::bytes({uint64_t(m), m, 16}), "the kernel products of the kept points"},
       {host::bytes({2, density.N, 32 * uint64_t(density.D) + 40}), "a copy of the density"}});

  // The result is held only while the outputs are made from it, so that an
  // error afterwards leaves nothing but host memory behind.
  weights::SolverStatus status = weights::SolverStatus::Converged;
  {
    reduction::Reduction r;
    host::withMemoryCheck("densityReduce", [&] {
      host::interruptible([&] { r = reduction::reduce(density, m, host::threadCount()); });
    });
    status = r.status;
    if (status == weights::SolverStatus::Converged) {
      // The reduced density in the coordinates the density is stored in:
      // with a full covariance, the whitened points and the same transform.
      const host::PointSet points{density.D, m, r.points.data(), r.weights.data()};
      plhs[OUT_REDUCED] = transform ? host::createInMatlab(points, transform)
                                    : host::createInMatlab(points, host::Bandwidths{density.bandwidthMax, 1},
                                                           BallTreeDensity::Gaussian);
      const double isd = transform ? r.squaredDifference * std::exp(-whitening::logDeterminant(transform))
                                   : r.squaredDifference;
      // The difference scales as the square of the weights' total: beyond
      // double precision at totals near its square root.
      if (!std::isfinite(isd))
        host::badInput(DENSITY_ARG.describe() + ": its weights sum to " + values::format(density.weights[0]) +
                       ", at which the integrated squared difference (which grows as the square of the "
                       "total) lies beyond the largest double; scale the weights");
      if (nlhs > OUT_ISD) plhs[OUT_ISD] = mxCreateDoubleScalar(isd);
      if (nlhs > OUT_KEPT) plhs[OUT_KEPT] = indexRow(r.kept);
      if (nlhs > OUT_GROUPS) plhs[OUT_GROUPS] = indexRow(r.group);
      if (nlhs > OUT_PROGRAMME) {
        mxArray* Q = mxCreateDoubleMatrix(m, m, mxREAL);
        mxArray* b = mxCreateDoubleMatrix(m, 1, mxREAL);
        std::copy(r.Q.begin(), r.Q.end(), mxGetPr(Q));
        std::copy(r.b.begin(), r.b.end(), mxGetPr(b));
        plhs[OUT_PROGRAMME] = host::createRecord({{"Q", Q}, {"b", b}});
      }
    }
  }
  if (status == weights::SolverStatus::Stopped) host::interrupted();
  if (status != weights::SolverStatus::Converged)
    host::badInput(DENSITY_ARG.describe() +
                   ": the weights of the kept kernels could not be solved for (the kernels may be too "
                   "narrow for any kernel kept to reach the others' points within double precision)");
}
