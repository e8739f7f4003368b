// entropyDirection(density): for every point of a Gaussian density object,
// its entropy direction with respect to the uniform density on [-1, 1]^D, as
// a D x N matrix whose column n belongs to point n.
#include "treecore/entropy/EntropyDirection.h"

#include "host/entry.h"
#include "host/resources.h"
#include "host/structures.h"

namespace {
enum { IN_DENSITY, N_INPUTS };
enum { OUT_DIRECTIONS };
}  // namespace

DT_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs != N_INPUTS) host::fail("Takes 1 input arguments");
  if (nlhs > 1) host::fail("Outputs 1 results");
  if (!mxIsClass(prhs[IN_DENSITY], host::DENSITY_CLASS))
    host::fail("Takes one TOLV class variable", host::UNSUPPORTED_ID);
  const BallTreeDensity dens = host::readDensity(prhs[IN_DENSITY], {IN_DENSITY + 1, "density"});
  if (dens.type != BallTreeDensity::Gaussian)
    host::fail("Sorry -- only Gaussian kernels supported", host::UNSUPPORTED_ID);
  // Created even when no output is requested: the host's ans slot takes it.
  plhs[OUT_DIRECTIONS] = mxCreateDoubleMatrix(dens.D, dens.N, mxREAL);
  const unsigned threads = host::threadCount();
  host::interruptible([&] { entropy::entDirISE(dens, mxGetPr(plhs[OUT_DIRECTIONS]), threads); });
}
