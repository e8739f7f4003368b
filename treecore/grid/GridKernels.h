// The grid method's inner loops (the passes along a line or over columns,
// a point's spreading and a location's interpolation), compiled for the
// x86-64 baseline, AVX2 with FMA and AVX-512F and chosen at run time as the
// library's other vector loops are (treecore/kernels/VectorMath.h: the
// widest unit the processor supports, capped by DENSITYTREES_VECTOR).
// GridKernelsBody.h states what each computes.
#pragma once

#include <cstddef>

namespace grid {

struct GridKernels {
  void (*line)(const double* in, double* out, std::size_t L, const double* taps, long r, long lo, long hi,
               double* buffer);
  void (*columns)(const double* in, double* out, std::size_t L, std::size_t st, std::size_t width,
                  const double* taps, long r, long lo, long hi);
  void (*spread)(int P, int P1, int k2From, int k2To, const double* L0, const double* L1, const double* L2,
                 std::size_t ls, double w, double* base, std::size_t stride1, std::size_t stride2);
  double (*interpolate)(int P, int P1, int P2, const double* L0, const double* L1, const double* L2,
                        std::size_t ls, const double* base, std::size_t stride1, std::size_t stride2);
  void (*place)(int P, std::size_t n, const double* u, double* cell, double* L, std::size_t is,
                std::size_t ks, const double* inverseDenominators);
};

// The loops of the active vector target.
const GridKernels& gridKernels();

}  // namespace grid
