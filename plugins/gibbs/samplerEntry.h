// The procedure shared by the four Gibbs sampler entries:
//   [points, labels] = plugin(densities, Np, Niter [, ignored, ignored]),
// labels optional.
// They differ only in the sweep they run and in how many variates they ask
// the host for.
#pragma once

#include <cstdint>

#include "mex.h"
#include "treecore/trees/BallTreeDensity.h"

namespace gibbs {

// What the variate budget depends on.
struct SamplerSizes {
  uint32_t D, Ndens, Np, Niter;
  uint32_t maxN;  // largest N among the densities
};

// Lengths of the uniform and normal blocks.
struct VariateBudget {
  uint32_t U, V;
};

using Sweep = void (*)(uint32_t Ndens, const BallTreeDensity* densities, uint32_t Np, uint32_t Niter,
                       double* points, uint32_t* labels, const double* uniforms, const double* normals,
                       unsigned threads);
using Budget = VariateBudget (*)(const SamplerSizes&);

// Checks the arguments, wraps the densities, creates the outputs, fetches the
// variate blocks and runs the sweep on up to parallel::threadCount() threads
// (the variates are all fetched before, so no worker calls the host).
void runSamplerEntry(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], Sweep sweep, Budget budget);

}  // namespace gibbs
