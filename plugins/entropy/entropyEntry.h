// The body shared by entropyDirection, which takes a "vesk" object, and
// veskEntropyDirection, the module the vesk class's own entropyDirection
// method calls with the object's underlying density structure (Octave hands
// no object of such a class to a module).
#pragma once

#include "host/densityCells.h"
#include "host/entry.h"
#include "host/resources.h"
#include "host/structures.h"
#include "treecore/entropy/EntropyDirection.h"
#include "treecore/kernels/Kernels.h"

namespace entropy_entry {

enum { IN_DENSITY, N_INPUTS };
enum { OUT_DIRECTIONS };

inline void run(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], bool objectOnly) {
  if (nrhs != N_INPUTS) host::fail("Takes 1 input arguments");
  if (nlhs > 1) host::fail("Outputs 1 results");
  if (objectOnly && !mxIsClass(prhs[IN_DENSITY], host::DENSITY_CLASS))
    host::fail("Takes one TOLV class variable", host::UNSUPPORTED_ID);
  const BallTreeDensity dens = host::readDensity(prhs[IN_DENSITY], {IN_DENSITY + 1, "density"});
  if (!kernels::closedUnderProducts(dens.type)) host::fail(host::GAUSSIAN_ONLY, host::UNSUPPORTED_ID);
  // Created even when no output is requested: the host's ans slot takes it.
  plhs[OUT_DIRECTIONS] = mxCreateDoubleMatrix(dens.D, dens.N, mxREAL);
  const unsigned threads = host::threadCount();
  host::interruptible([&] { entropy::entDirISE(dens, mxGetPr(plhs[OUT_DIRECTIONS]), threads); });
}

}  // namespace entropy_entry
