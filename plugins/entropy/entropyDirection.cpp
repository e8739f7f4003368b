// entropyDirection(density): for every point of a Gaussian density object,
// its entropy direction with respect to the uniform density on [-1, 1]^D, as
// a D x N matrix whose column n belongs to point n.
#include "plugins/entropy/entropyEntry.h"

DT_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  entropy_entry::run(nlhs, plhs, nrhs, prhs, true);
}
