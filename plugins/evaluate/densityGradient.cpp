// densityGradient(density, locations, tolEval, tolGrad, kind) or
// densityGradient(density, tolEval, tolGrad, kind): the gradient of the
// weighted log-likelihood of the locations (or, leaving each point out, of the
// density's own points) with respect to the density's positions, Gaussian
// variances or weights, and the location-side sums.
#include <cctype>
#include <cmath>
#include <string>

#include "host/entry.h"
#include "host/options.h"
#include "host/resources.h"
#include "host/structures.h"
#include "treecore/kernels/Kernels.h"
#include "treecore/operations/Operations.h"
#include "treecore/trees/Values.h"

namespace {
enum { IN_DENSITY, IN_LOCATIONS };
enum { OUT_GRAD_DENSITY, OUT_GRAD_LOCATIONS };

const host::Arg DENSITY_ARG{IN_DENSITY + 1, "density"};
const host::Arg LOCATIONS_ARG{IN_LOCATIONS + 1, "locations"};
const host::EntryForm FORM{4,
                           2,
                           {"tolEval", "tolGrad"},
                           "densityGradient(density, locations, tolEval, tolGrad, kind, ...)",
                           "densityGradient(density, tolEval, tolGrad, kind, ...)",
                           host::METHOD,
                           "kind"};

BallTreeDensity::Gradient readKind(const mxArray* a, const host::Arg& arg) {
  std::string kind = host::textArg(a, arg, 16);
  for (char& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (kind == "position") return BallTreeDensity::Position;
  if (kind == "bandwidth") return BallTreeDensity::Bandwidth;
  if (kind == "weight") return BallTreeDensity::Weight;
  host::badInput(arg.describe() + " must be \"position\", \"bandwidth\" or \"weight\" (got \"" + kind +
                 "\")");
}
// The derivative terms take a separation times a kernel value: a separation
// that overflows (coordinates beyond half the largest double) would give
// inf times 0. Coordinates, and so every box, lie within +-2^1021 (about
// 2.2e307), where no separation or box reach overflows.
void requireGradientRange(const BallTree& tree, const std::string& what) {
  const double limit = std::ldexp(1.0, 1021);
  if (tree.N == 0) return;
  for (uint32_t d = 0; d < tree.D; ++d)
    if (!(std::fabs(tree.centerOf(0)[d]) + tree.rangeOf(0)[d] <= limit))
      host::badInput(what + " has coordinates beyond +-2.2e307 (2^1021) in dimension " +
                     std::to_string(d + 1) + "; the gradient supports coordinates within that range");
}
// The Epanechnikov derivative divides by the half-width squared, which
// underflows below 2^-511: half-widths from the kernel's smallest width
// (2^-500, about 3e-151) on.
void requireEpanechnikovWidths(const BallTreeDensity& density) {
  const double smallest = kernels::smallestWidth(density.type);
  if (!(smallest > 0)) return;
  const double* hmin = density.bandwidthMinOf(0);
  for (uint32_t d = 0; d < density.D; ++d)
    if (!(hmin[d] >= smallest))
      host::badInput(DENSITY_ARG.describe() + " has an Epanechnikov half-width of " +
                     values::format(hmin[d]) + " in dimension " + std::to_string(d + 1) +
                     "; the gradient divides by its square and supports half-widths from 3e-151 on");
}
}  // namespace

DT_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs < 4) {
    host::reportMissing(nrhs, prhs, FORM);
    host::fail("Takes 4-5 input arguments");
  }
  if (nlhs > 2) host::fail("Outputs 2 results");

  // The gradient presumes a known kernel, at least one point on each side and
  // locations of the density's dimension.
  whitening::Transform transform;
  const BallTreeDensity density =
      host::readKernelDensity(prhs[IN_DENSITY], DENSITY_ARG, "densityGradient", &transform);
  // Four inputs and then name-value pairs: the density's own points; five and
  // then pairs: locations given (unless the inputs show otherwise).
  const host::CallForm form = host::callForm(nrhs, prhs, FORM);
  const bool ownPoints = !form.locations;
  host::LocationSet locations;
  if (!ownPoints)
    locations = host::readLocationSet(prhs[IN_LOCATIONS], LOCATIONS_ARG, density, DENSITY_ARG, transform);
  const int first = form.first;  // position of tolEval, 0-based
  const double tolEval = host::toleranceArg(prhs[first], {first + 1, "tolEval"});
  const double tolGrad = host::toleranceArg(prhs[first + 1], {first + 2, "tolGrad"});
  const host::Arg kindArg{first + 3, "kind"};
  const BallTreeDensity::Gradient kind = readKind(prhs[first + 2], kindArg);
  operations::GradientSettings settings;
  settings.method = host::readOptions(nrhs, prhs, first + 3, FORM.options).method;
  settings.tolEval = tolEval;
  settings.tolGrad = tolGrad;
  settings.kind = kind;
  settings.leaveOneOut = ownPoints;

  // Only some combinations of kernel and kind are derivatives, and the
  // series method computes some kinds only.
  const std::string problem =
      operations::gradientKindProblem(density.type, kind, settings.method, "the " + DENSITY_ARG.describe());
  if (!problem.empty()) host::badInput(kindArg.describe() + " " + problem);
  if (transform && kind == BallTreeDensity::Bandwidth)
    host::badInput(kindArg.describe() +
                   " \"bandwidth\" is the gradient with respect to per-dimension "
                   "variances; the " +
                   DENSITY_ARG.describe() + " has a full covariance (\"position\" and \"weight\" apply)");
  if (ownPoints) host::requireLeaveOneOutWeights(density, DENSITY_ARG);

  // Without locations the terms are at the density's own points, each
  // leaving its own kernel out.
  const BallTree& at = ownPoints ? static_cast<const BallTree&>(density) : locations.tree();
  requireGradientRange(density, DENSITY_ARG.describe());
  if (!ownPoints) requireGradientRange(at, LOCATIONS_ARG.describe());
  requireEpanechnikovWidths(density);
  host::warnBelowResolution(density, at);
  const size_t rows = (kind == BallTreeDensity::Weight) ? 1 : density.D;
  plhs[OUT_GRAD_DENSITY] = mxCreateDoubleMatrix(rows, density.N, mxREAL);
  double* gradD = mxGetPr(plhs[OUT_GRAD_DENSITY]);
  double* gradA = nullptr;
  if (nlhs > 1) {
    plhs[OUT_GRAD_LOCATIONS] = mxCreateDoubleMatrix(rows, at.N, mxREAL);
    gradA = mxGetPr(plhs[OUT_GRAD_LOCATIONS]);
  }
  settings.threads = host::threadCount();
  host::interruptible([&] { operations::gradient(density, at, gradD, gradA, settings); });
  // A full covariance: the position gradients with respect to the whitened
  // points, taken to the host's coordinates (weight terms are ratios of
  // kernel values and need nothing).
  if (transform && kind == BallTreeDensity::Position) {
    whitening::toHostGradient(transform, gradD, density.N);
    if (gradA != nullptr) whitening::toHostGradient(transform, gradA, at.N);
  }
}
