// Reading a cell array of densities, as the Gibbs samplers and the product
// plug-ins take them, and the fixed message of the plug-ins that take
// Gaussian densities only.
#pragma once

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

}  // namespace host
