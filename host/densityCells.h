// Reading a cell array of densities, as the Gibbs samplers and the product
// plug-ins take them, the fixed message of the plug-ins that take Gaussian
// densities only, and the weights every sampler needs.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

#include "host/HostBuffer.h"
#include "host/args.h"
#include "host/structures.h"

namespace host {

constexpr const char* GAUSSIAN_ONLY = "Sorry -- only Gaussian kernels supported";

// Reads cells 0 .. trees.size()-1 (linear index) of `cells` into views, cell
// i named label(i) in the messages (at the argument's position); trees is
// sized by cellColumnsArg. Once all are read, ends the call with the fixed
// kernel message when any density is not Gaussian.
template <typename Label>
void readGaussianCells(const mxArray* cells, const Arg& arg, HostBuffer<BallTreeDensity>& trees,
                       Label label) {
  for (size_t i = 0; i < trees.size(); ++i) {
    const std::string name = label(i);
    trees[i] = readDensity(mxGetCell(cells, i), {arg.position, name.c_str()});
  }
  for (const BallTreeDensity& t : trees)
    if (t.type != BallTreeDensity::Gaussian) fail(GAUSSIAN_ONLY, UNSUPPORTED_ID);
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

}  // namespace host
