// The exact kernel sum over every pair of points and locations, as fast as the library can make it:
// the baseline every approximate evaluation is measured against.
//
// The points and locations are copied once into a structure of arrays (one row per coordinate); the
// dispatched block sums of treecore/kernels/VectorMath.h then run over them: blocks of locations held
// in vector registers, tiles of points held in cache, the machine's widest vector unit, compensated
// sums. Locations may be split into contiguous chunks over threads; each location's sum is formed the
// same way whatever the split, so the result is bit-identical on any thread count.
#pragma once

#include <algorithm>
#include <cmath>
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

// The block sum of kernel k: the dispatched one, or that of one target.
inline decltype(&dt::blockSumGaussian) blockSumOf(Kernel k) {
  return k == Kernel::Gaussian    ? dt::blockSumGaussian
         : k == Kernel::Laplacian ? dt::blockSumLaplacian
                                  : dt::blockSumEpanechnikov;
}
inline decltype(&dt::blockSumGaussian) blockSumOf(Kernel k, const dt::VectorKernels& target) {
  return k == Kernel::Gaussian    ? target.gaussian
         : k == Kernel::Laplacian ? target.laplacian
                                  : target.epanechnikov;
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
  // Chunks of at least a few million point pairs (about a millisecond), so that a thread's start is
  // paid back.
  parallel::forRange(M, parallel::grainFor(double(N), 4e6), threads, [&](std::size_t begin, std::size_t end) {
    sum(D, pts.data(), N, w, N, scale, 0, loc.data() + begin, M, end - begin, out + begin);
  });
}

// The loop one writes first, for comparison: points as columns, the C library's exp, one pair at a
// time; the same sums as exactSums, summed plainly.
template <Kernel k>
void naiveLoop(std::size_t D, std::size_t N, const double* points, const double* w, const double* scale,
               std::size_t M, const double* locations, double* out) {
  for (std::size_t i = 0; i < M; ++i) {
    const double* y = locations + i * D;
    double sum = 0;
    for (std::size_t j = 0; j < N; ++j) {
      const double* x = points + j * D;
      double a = 0, product = 1;
      for (std::size_t d = 0; d < D; ++d) {
        const double t = y[d] - x[d];
        if (k == Kernel::Gaussian) a += t * t * scale[d];
        if (k == Kernel::Laplacian) a += std::fabs(t) * scale[d];
        if (k == Kernel::Epanechnikov) product *= std::max(0.0, 1 - t * t * scale[d]);
      }
      sum += w[j] * (k == Kernel::Epanechnikov ? product : std::exp(-a));
    }
    out[i] = sum;
  }
}

inline void naiveSums(Kernel k, std::size_t D, std::size_t N, const double* points, const double* w,
                      const double* scale, std::size_t M, const double* locations, double* out) {
  const auto loop = k == Kernel::Gaussian    ? naiveLoop<Kernel::Gaussian>
                    : k == Kernel::Laplacian ? naiveLoop<Kernel::Laplacian>
                                             : naiveLoop<Kernel::Epanechnikov>;
  loop(D, N, points, w, scale, M, locations, out);
}

}  // namespace exactloop
