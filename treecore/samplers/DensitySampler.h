// Independent draws from one density: a point chosen with probability
// proportional to its weight, then a draw from that point's kernel (each
// dimension on its own, the kernel being a product over dimensions).
//
// Variates read per draw s (D the dimension):
//   choice[s]                  one uniform (0, 1): which point
//   offsets[s*D .. s*D + D-1]  the kernel's draw: standard normals for the
//                              Gaussian kernel, uniforms (0, 1) for the
//                              Epanechnikov and Laplacian kernels
// so the draws are independent of one another and may run in parallel.
#pragma once

#include <cstdint>

#include "treecore/trees/BallTreeDensity.h"

namespace densitysampler {

// n draws from the density (kernel type 0, 1 or 2, at least one point,
// non-negative finite weights of positive sum), each coordinate's from its
// kernel type's drawOffset (kernels::normalVariates says which variates it
// reads). x (D x n) receives the
// draws, index (n) the 1-based input column of each chosen point, as a
// double. A choice variate outside [0, 1) is taken as the nearest end of the
// interval, so a point of zero weight is never chosen. Up to `threads`
// threads share a large call; the results are the same bits for any count.
// When the call's stop is requested (parallel::stopRequested) it returns
// early, its outputs unfinished.
void sampleDensity(const BallTreeDensity& density, uint32_t n, const double* choice, const double* offsets,
                   double* x, double* index, unsigned threads);

}  // namespace densitysampler
