// The exact kernel sum over every pair of points and locations, as fast as the library can make it:
// the baseline every approximate evaluation is measured against.
//
// The points and locations are copied once into a structure of arrays (one row per coordinate); the
// dispatched block sums of treecore/kernels/VectorMath.h then run over them: blocks of locations held
// in vector registers, tiles of points held in cache, the machine's widest vector unit, compensated
// sums. Locations may be split into contiguous chunks over threads; each location's sum is formed the
// same way whatever the split, so the result is bit-identical on any thread count.
#pragma once

#include <cstddef>
#include <vector>

#include "treecore/kernels/VectorMath.h"
#include "treecore/parallel/Parallel.h"

namespace exactloop {

enum class Kernel { Gaussian, Laplacian, Epanechnikov };

// The scale the block sums take for one dimension, from the library's bandwidth entry: a variance for
// the Gaussian, a scale for the Laplacian, a half-width for the Epanechnikov kernel.
inline double scaleOf(Kernel k, double bandwidth) {
  switch (k) {
    case Kernel::Gaussian:
      return 1.0 / (2.0 * bandwidth);
    case Kernel::Laplacian:
      return 1.0 / bandwidth;
    default:
      return 1.0 / (bandwidth * bandwidth);
  }
}

// Rows of a D x n column-major array (points as columns): row d holds coordinate d of every column.
inline std::vector<double> rowsOf(std::size_t D, std::size_t n, const double* columns) {
  std::vector<double> rows(D * n);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t d = 0; d < D; ++d) rows[d * n + j] = columns[j * D + d];
  return rows;
}

// The block sum of kernel k.
inline decltype(&dt::blockSumGaussian) blockSumOf(Kernel k) {
  return k == Kernel::Gaussian    ? dt::blockSumGaussian
         : k == Kernel::Laplacian ? dt::blockSumLaplacian
                                  : dt::blockSumEpanechnikov;
}

// out[i] = sum_j w[j] K(loc_i - point_j), unnormalised, for the M locations and N points given as
// D x M and D x N column-major arrays; scale holds the D per-dimension scales (scaleOf). The
// locations are split over `threads` threads (1: this thread alone).
inline void exactSums(Kernel k, std::size_t D, std::size_t N, const double* points, const double* w,
                      const double* scale, std::size_t M, const double* locations, double* out,
                      unsigned threads = 1) {
  const std::vector<double> pts = rowsOf(D, N, points), loc = rowsOf(D, M, locations);
  const auto sum = blockSumOf(k);
  for (std::size_t i = 0; i < M; ++i) out[i] = 0.0;
  // Chunks of at least a few hundred locations, so that a thread's start is paid back.
  parallel::forRange(M, 256, threads, [&](std::size_t begin, std::size_t end) {
    sum(D, pts.data(), N, w, N, scale, 0, loc.data() + begin, M, end - begin, out + begin);
  });
}

}  // namespace exactloop
