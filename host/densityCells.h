// Reading a cell array of densities, as the Gibbs samplers and the product
// plug-ins take them, the fixed message of the plug-ins that take Gaussian
// densities only, and the weights every sampler needs.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string>

#include "host/HostBuffer.h"
#include "host/args.h"
#include "host/structures.h"
#include "treecore/kernels/Kernels.h"

namespace host {

constexpr const char* GAUSSIAN_ONLY = "Sorry -- only Gaussian kernels supported";

// Reads cells 0 .. trees.size()-1 (linear index) of `cells` into views, cell
// i named label(i) in the messages (at the argument's position); trees is
// sized by cellColumnsArg. Once all are read, ends the call with the fixed
// kernel message when any density's kernels do not multiply into kernels
// (kernels::closedUnderProducts: the Gaussian's).
template <typename Label>
void readGaussianCells(const mxArray* cells, const Arg& arg, HostBuffer<BallTreeDensity>& trees,
                       Label label) {
  for (size_t i = 0; i < trees.size(); ++i) {
    const std::string name = label(i);
    trees[i] = readDensity(mxGetCell(cells, i), {arg.position, name.c_str()});
  }
  for (const BallTreeDensity& t : trees)
    if (!kernels::closedUnderProducts(t.type)) fail(GAUSSIAN_ONLY, UNSUPPORTED_ID);
}

// A density that a sampler chooses kernels from by weight: its points'
// weights must sum to a positive, finite total. Ends the call naming the
// density (`which`, with its argument) and the total otherwise.
inline void requireSamplingTotal(const BallTreeDensity& density, const std::string& which) {
  double total = 0.0;
  for (uint32_t leaf = density.N; leaf < 2 * density.N; ++leaf) total += density.weights[leaf];
  if (!(total > 0) || !std::isfinite(total)) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", total);
    badInput(which + ": the weights sum to " + text + "; sampling needs a positive, finite total");
  }
}

// Densities whose Gaussian kernels are multiplied together (the Gibbs and
// product samplers, the integral of a squared difference): the products
// multiply variances pairwise and take each kernel's precision 1/v and its
// mean over v, which must all stay within double's range, also when summed
// over the count densities. Every variance must lie within 2^-510 to 2^510
// (about 3e-154 to 3e153) and no coordinate over a variance exceed the
// largest double over 4 count. Ends the call naming density i (describe(i))
// and the supported range otherwise.
template <typename Describe>
void requireProductRange(const BallTreeDensity* trees, size_t count, Describe describe) {
  double farthest = 0.0;
  for (size_t i = 0; i < count; ++i)
    for (uint32_t d = 0; d < trees[i].D; ++d)
      farthest = std::fmax(farthest, std::fabs(trees[i].centerOf(0)[d]) + trees[i].rangeOf(0)[d]);
  const double limit = DBL_MAX / (4.0 * double(count)), lowest = 0x1p-510, highest = 0x1p510;
  for (size_t i = 0; i < count; ++i) {
    const double* vmin = trees[i].bandwidthMinOf(0);
    const double* vmax = trees[i].bandwidthMaxOf(0);
    for (uint32_t d = 0; d < trees[i].D; ++d)
      if (!(vmin[d] >= lowest && vmax[d] <= highest && farthest / vmin[d] < limit)) {
        char text[256];
        std::snprintf(text, sizeof text,
                      " has variances from %.3g to %.3g in dimension %u (coordinates up to %.3g): a product "
                      "of Gaussians needs variances from 3e-154 to 3e153, and |x|/v below %.3g",
                      vmin[d], vmax[d], unsigned(d + 1), farthest, limit);
        badInput(describe(i) + text);
      }
  }
}

}  // namespace host
