// squaredDifferenceIntegral(p1, p2, tolerance [, 'Method', 'bounds' or
// 'series']): an error-bounded estimate of the integral of (p1 - p2)^2 for two
// Gaussian density structures.
#include "host/HostBuffer.h"
#include "host/entry.h"
#include "host/options.h"
#include "host/resources.h"
#include "host/structures.h"
#include "plugins/product/productEntry.h"
#include "treecore/kernels/Kernels.h"
#include "treecore/operations/Operations.h"

namespace {
// Validates two Gaussian densities and returns one scalar, the estimated integral of their squared
// difference. Both trees sit in one buffer so that the shape and range checks can treat them as a
// two-density product. The chosen method and the tolerance go to the evaluation together, after
// every argument check has passed.
enum { IN_P1, IN_P2, IN_TOL };
enum { OUT_VALUE };
}  // namespace

DT_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs < 3) host::fail("Takes 3 input arguments");
  if (nlhs > 1) host::fail("Outputs 1 results");
  const host::Arg args[2] = {{IN_P1 + 1, "p1"}, {IN_P2 + 1, "p2"}};
  host::HostBuffer<BallTreeDensity> trees(2);
  for (int i = 0; i < 2; ++i) trees[size_t(i)] = host::readDensity(prhs[IN_P1 + i], args[i]);
  // Expanding (p1 - p2)^2 gives products of kernels within and across the densities, so both
  // kernel types must be closed under products.
  if (!kernels::closedUnderProducts(trees[0].type) || !kernels::closedUnderProducts(trees[1].type))
    host::fail(host::GAUSSIAN_ONLY, host::UNSUPPORTED_ID);
  product_entry::checkProductShape(trees.data(), 2, [&](size_t i) { return args[i].describe(); });
  host::requireProductRange(trees.data(), 2, [&](size_t i) { return args[i].describe(); });
  // A call such as (p1, p2, 'Method', 'series') puts the option name in the tolerance's place.
  // Testing for it before toleranceArg lets the error name the argument that was left out.
  if (host::isOptionName(prhs[IN_TOL], host::METHOD))
    host::badInput("the tolerance is missing: squaredDifferenceIntegral(p1, p2, tol, ...)");
  const double tolerance = host::toleranceArg(prhs[IN_TOL], {IN_TOL + 1, "tolerance"});
  const host::EvalOptions options = host::readOptions(nrhs, prhs, IN_TOL + 1, host::METHOD);
  const bool viaSeries = options.method == host::Method::Series;
  // The loop condition includes viaSeries, so with 'bounds' the body never runs and per-point
  // bandwidths are accepted.
  for (int i = 0; i < 2 && viaSeries; ++i)
    if (trees[size_t(i)].variableBandwidth)
      host::badInput(args[i].describe() +
                     " has per-point bandwidths; 'Method', 'series' takes densities with a shared bandwidth "
                     "(use 'bounds')");

  plhs[OUT_VALUE] = mxCreateDoubleMatrix(1, 1, mxREAL);
  double* value = mxGetPr(plhs[OUT_VALUE]);
  const operations::IntegralSettings settings{options.method, tolerance, host::threadCount()};
  host::withMemoryCheck("squaredDifferenceIntegral", [&] {
    *value = host::interruptible(
        [&] { return operations::squaredDifferenceIntegral(trees[0], trees[1], settings); });
  });
}
