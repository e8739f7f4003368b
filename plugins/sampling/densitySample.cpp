// [x, ind] = densitySample(density, n): n independent draws from a density of
// any of the three kernels (or with a full covariance), each a point chosen
// by weight and then a draw from its kernel; ind holds the 1-based column of
// each chosen point.
#include <cmath>
#include <string>

#include "host/densityCells.h"
#include "host/entry.h"
#include "host/resources.h"
#include "host/structures.h"
#include "host/variates.h"
#include "treecore/kernels/Kernels.h"
#include "treecore/parallel/Parallel.h"
#include "treecore/samplers/DensitySampler.h"
#include "treecore/trees/Values.h"

namespace {
enum { IN_DENSITY, IN_COUNT, N_INPUTS };
enum { OUT_SAMPLES, OUT_INDICES };

const host::Arg DENSITY_ARG{IN_DENSITY + 1, "density"};

// Choosing by weight needs weights that are probabilities up to a factor.
void checkWeights(const BallTreeDensity& density) {
  for (uint32_t leaf = density.N; leaf < 2 * density.N; ++leaf) {
    const double w = density.weights[leaf];
    if (!std::isfinite(w) || w < 0)
      host::badInput(DENSITY_ARG.describe() + ": the weight of point " +
                     std::to_string(density.perm[leaf] + 1) + " is " + values::format(w) +
                     "; sampling needs finite, non-negative weights");
  }
  host::requireSamplingTotal(density, DENSITY_ARG.describe());
}
}  // namespace

DT_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs != N_INPUTS) host::fail("Takes 2 input arguments");
  if (nlhs > 2) host::fail("Outputs 2 results");

  whitening::Transform transform;
  const BallTreeDensity density =
      host::readKernelDensity(prhs[IN_DENSITY], DENSITY_ARG, "densitySample", &transform);
  checkWeights(density);
  const uint32_t n = host::countArg(prhs[IN_COUNT], {IN_COUNT + 1, "n"});
  host::checkedProduct({density.D, n}, "the sample output (dimension x n)");
  host::requireMemory("this call", {{host::bytes({density.D, n, 8}), "the samples", true},
                                    {host::bytes({n, 8}), "the indices", nlhs > 1},
                                    {host::bytes({n, 8}), "the uniform variates of the choices"},
                                    {host::bytes({density.D, n, 8}), "the variates of the kernels' draws"}});

  // The point choices first, then the kernels' draws, both before sampling.
  host::VariateSource source;
  const host::ScopedArray choice = source.uniform(1, n);
  const host::ScopedArray offsets =
      kernels::normalVariates(density.type) ? source.normal(density.D, n) : source.uniform(density.D, n);

  // The sampler writes every entry of both, and answers Ctrl-C as it goes.
  plhs[OUT_SAMPLES] = host::createUnset(density.D, n);
  mxArray* indices = host::createUnset(1, n);
  double* samples = mxGetPr(plhs[OUT_SAMPLES]);
  const unsigned threads = host::threadCount();
  host::interruptible([&] {
    densitysampler::sampleDensity(density, n, choice.data(), offsets.data(), samples, mxGetPr(indices),
                                  threads);
  });
  // A full covariance: draws of the whitened density, taken to the host's
  // coordinates.
  if (transform) whitening::colour(transform, samples, n, samples);
  if (nlhs > 1)
    plhs[OUT_INDICES] = indices;
  else
    mxDestroyArray(indices);
}
