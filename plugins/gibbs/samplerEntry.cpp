/*
 * Runs a sampler call from argument checks to outputs, with the sweep and the variate budget
 * passed in as functions. The densities are read and checked first, because their dimension and
 * largest size feed the budget, which in turn sets the memory check and the lengths of the two
 * variate blocks. The sweep then fills the output arrays in place.
 */
#include "plugins/gibbs/samplerEntry.h"

#include <string>

#include "host/HostBuffer.h"
#include "host/args.h"
#include "host/densityCells.h"
#include "host/resources.h"
#include "host/structures.h"
#include "host/variates.h"
#include "treecore/samplers/LabelSampler.h"

namespace gibbs {

namespace {
enum { IN_DENSITIES, IN_NP, IN_NITER };
enum { OUT_POINTS, OUT_LABELS };

// The densities all have the first one's dimension, at least one point and
// weights of positive total.
void checkDensities(const host::HostBuffer<BallTreeDensity>& trees, const host::Arg& arg) {
  for (size_t j = 0; j < trees.size(); ++j) {
    const std::string which = "density " + std::to_string(j + 1) + " of " + arg.describe();
    if (trees[j].D != trees[0].D)
      host::badInput(which + " has dimension " + std::to_string(trees[j].D) + ", density 1 has " +
                     std::to_string(trees[0].D) + "; all densities must have the same dimension");
    if (trees[j].N == 0) host::badInput(which + " has no points");
    host::requireSamplingTotal(trees[j], which);
  }
  // Takes all densities together, so it follows the loop that has made their dimensions agree and
  // ruled out empty ones.
  host::requireProductRange(trees.data(), trees.size(), [&](size_t j) {
    return "density " + std::to_string(j + 1) + " of " + arg.describe();
  });
}
}  // namespace

void runSamplerEntry(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], Sweep sweep, Budget budget) {
  if (nrhs < 3) host::fail("Takes 3-5 input arguments");
  // The labels are optional: without them the samples alone come back.
  if (nlhs > 2) host::fail("Outputs 2 results");

  const host::Arg densitiesArg{IN_DENSITIES + 1, "densities"};
  const uint32_t Ndens = host::cellColumnsArg(prhs[IN_DENSITIES], densitiesArg);
  host::HostBuffer<BallTreeDensity> trees(Ndens);
  host::readGaussianCells(prhs[IN_DENSITIES], densitiesArg, trees,
                          [](size_t j) { return "density " + std::to_string(j + 1) + " of densities"; });
  checkDensities(trees, densitiesArg);

  SamplerSizes sizes;
  sizes.D = trees[0].D;
  sizes.Ndens = Ndens;
  sizes.Np = host::countArg(prhs[IN_NP], {IN_NP + 1, "Np"});
  sizes.Niter = host::countArg(prhs[IN_NITER], {IN_NITER + 1, "Niter"});
  sizes.maxN = largestN(Ndens, trees.data());
  const VariateBudget b = budget(sizes);
  // Runs before the outputs and variates are allocated. With D = 2, Ndens = 3 and Np = 1000, the
  // samples take 16000 bytes and the labels 12000.
  host::requireMemory("this call", {{host::bytes({sizes.D, sizes.Np, 8}), "the samples", true},
                                    {host::bytes({Ndens, sizes.Np, 4}), "the labels", true},
                                    {host::bytes({b.U, 8}), "the uniform variates"},
                                    {host::bytes({b.V, 8}), "the normal variates"}});

  plhs[OUT_POINTS] = mxCreateDoubleMatrix(sizes.D, sizes.Np, mxREAL);
  // Created whatever nlhs is, because the sweep is always handed a label array to write to.
  mxArray* labelArray = mxCreateNumericMatrix(Ndens, sizes.Np, mxUINT32_CLASS, mxREAL);
  double* points = static_cast<double*>(mxGetData(plhs[OUT_POINTS]));
  auto* labels = static_cast<uint32_t*>(mxGetData(labelArray));

  host::VariateSource source;
  // The order of the two fetches matters where the host's generators share one stream: swapping
  // them would change the samples for a given seed. Both blocks must outlive the sweep, which gets
  // bare pointers into them.
  const host::ScopedArray uniforms = source.uniform(1, b.U);
  const host::ScopedArray normals = source.normal(1, b.V);
  const unsigned threads = host::threadCount();
  host::interruptible([&] {
    sweep(Ndens, trees.data(), sizes.Np, sizes.Niter, points, labels, uniforms.data(), normals.data(),
          threads);
  });
  // Ownership of the labels is settled here: they go to the caller when a second output was asked
  // for, and are destroyed otherwise.
  if (nlhs > 1)
    plhs[OUT_LABELS] = labelArray;
  else
    mxDestroyArray(labelArray);
}

}  // namespace gibbs
