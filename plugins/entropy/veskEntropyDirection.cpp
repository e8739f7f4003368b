// veskEntropyDirection(density): entropyDirection for the density structure
// inside a "vesk" object; the vesk class's entropyDirection method calls it.
#include "plugins/entropy/entropyEntry.h"

DT_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  entropy_entry::run(nlhs, plhs, nrhs, prhs, false);
}
