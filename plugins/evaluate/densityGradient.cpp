// densityGradient(density, locations, tolEval, tolGrad, kind) or
// densityGradient(density, tolEval, tolGrad, kind): the gradient of the
// weighted log-likelihood of the locations (or, leaving each point out, of the
// density's own points) with respect to the density's positions, Gaussian
// variances or weights, and the location-side sums.
#include <cctype>
#include <string>

#include "host/entry.h"
#include "host/resources.h"
#include "host/structures.h"

namespace {
enum { IN_DENSITY, IN_LOCATIONS };
enum { OUT_GRAD_DENSITY, OUT_GRAD_LOCATIONS };

const host::Arg DENSITY_ARG{IN_DENSITY + 1, "density"};
const host::Arg LOCATIONS_ARG{IN_LOCATIONS + 1, "locations"};

const char* kernelName(uint32_t type) {
  switch (type) {
    case BallTreeDensity::Gaussian:
      return "Gaussian";
    case BallTreeDensity::Epanetchnikov:
      return "Epanechnikov";
    default:
      return "Laplacian";
  }
}

BallTreeDensity::Gradient readKind(const mxArray* a, const host::Arg& arg) {
  std::string kind = host::textArg(a, arg, 16);
  for (char& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (kind == "position") return BallTreeDensity::Position;
  if (kind == "bandwidth") return BallTreeDensity::Bandwidth;
  if (kind == "weight") return BallTreeDensity::Weight;
  host::badInput(arg.describe() + " must be \"position\", \"bandwidth\" or \"weight\" (got \"" + kind +
                 "\")");
}
}  // namespace

DT_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs != 4 && nrhs != 5) host::fail("Takes 4-5 input arguments");
  if (nlhs > 2) host::fail("Outputs 2 results");

  // The gradient presumes a known kernel, at least one point on each side and
  // locations of the density's dimension.
  const BallTreeDensity density = host::readKernelDensity(prhs[IN_DENSITY], DENSITY_ARG, "densityGradient");
  const bool ownPoints = (nrhs == 4);
  BallTree locations;
  if (!ownPoints) locations = host::readLocations(prhs[IN_LOCATIONS], LOCATIONS_ARG, density, DENSITY_ARG);
  const int first = ownPoints ? 1 : 2;  // position of tolEval, 0-based
  const double tolEval = host::toleranceArg(prhs[first], {first + 1, "tolEval"});
  const double tolGrad = host::toleranceArg(prhs[first + 1], {first + 2, "tolGrad"});
  const host::Arg kindArg{first + 3, "kind"};
  const BallTreeDensity::Gradient kind = readKind(prhs[first + 2], kindArg);

  // Only these combinations are derivatives: bandwidth entries are variances
  // for the Gaussian kernel alone, and the Epanechnikov weight terms are not
  // its kernel values.
  if (kind == BallTreeDensity::Bandwidth && density.type != BallTreeDensity::Gaussian)
    host::badInput(kindArg.describe() +
                   " \"bandwidth\" is defined for the Gaussian kernel only (bandwidth "
                   "entries that are variances); the density (argument 1) has the " +
                   std::string(kernelName(density.type)) + " kernel");
  if (kind == BallTreeDensity::Weight && density.type == BallTreeDensity::Epanetchnikov)
    host::badInput(kindArg.describe() +
                   " \"weight\" is defined for the Gaussian and Laplacian kernels only; "
                   "the density (argument 1) has the Epanechnikov kernel");

  // Passing the density itself as the locations asks for leave-one-out terms.
  const BallTree& at = ownPoints ? static_cast<const BallTree&>(density) : locations;
  const size_t rows = (kind == BallTreeDensity::Weight) ? 1 : density.D;
  plhs[OUT_GRAD_DENSITY] = mxCreateDoubleMatrix(rows, density.N, mxREAL);
  double* gradA = nullptr;
  if (nlhs > 1) {
    plhs[OUT_GRAD_LOCATIONS] = mxCreateDoubleMatrix(rows, at.N, mxREAL);
    gradA = mxGetPr(plhs[OUT_GRAD_LOCATIONS]);
  }
  host::interruptible(
      [&] { density.llGrad(at, mxGetPr(plhs[OUT_GRAD_DENSITY]), gradA, tolEval, tolGrad, kind); });
}
