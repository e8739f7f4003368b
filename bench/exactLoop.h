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

// The exact Gaussian position-gradient sums at M locations: sums[i] = sum_j w[j] K_ij and
// grad[d * M + i] = sum_j w[j] K_ij s_d (y_id - x_jd) (y the location, x the point; dS_i / dy_id is
// -2 grad), through the dispatched vectorised gradient block sums, the locations split over threads.
// Points and locations as columns (D x N, D x M).
inline void gaussianGradientSums(std::size_t D, std::size_t N, const double* points, const double* w,
                                 const double* scale, std::size_t M, const double* locations, double* sums,
                                 double* grad, unsigned threads = 1) {
  const std::vector<double> pts = rowsOf(D, N, points), loc = rowsOf(D, M, locations);
  std::fill(sums, sums + M, 0.0);
  std::fill(grad, grad + D * M, 0.0);
  parallel::forRange(M, parallel::grainFor(double(N), 4e6), threads, [&](std::size_t begin, std::size_t end) {
    dt::blockSumGaussianGradient(D, pts.data(), N, w, N, scale, 0, loc.data() + begin, M, end - begin,
                                 sums + begin, grad + begin, M);
  });
}

namespace detail {

// The bandwidth-gradient sums of a block of BL locations over a tile of at most T points: the
// exponents of the tile, the dispatched vector exp over all of them at once, then the weighted kernel
// values and their squared deviations in lanes of 16 (fixed trip counts the compiler vectorises for
// the target it compiles the caller for); each location's lanes are added in a fixed order.
constexpr std::size_t BL = 8, T = 256, LANES = 16;

template <std::size_t Dc>
inline __attribute__((always_inline)) void bandwidthBlock(std::size_t Dr, const double* pts, std::size_t N,
                                                          const double* w, const double* scale,
                                                          const double* loc, std::size_t M, std::size_t i0,
                                                          std::size_t nl, double* s0, double* s2) {
  const std::size_t D = Dc > 0 ? Dc : Dr;
  alignas(64) double e[BL * T];
  alignas(64) double xt[8][T], wt[T];
  alignas(64) double acc0[BL][LANES] = {}, acc2[BL][8][LANES] = {};
  double y[BL][8];
  for (std::size_t l = 0; l < BL; ++l)
    for (std::size_t d = 0; d < D; ++d) y[l][d] = loc[d * M + i0 + (l < nl ? l : 0)];
  for (std::size_t j0 = 0; j0 < N; j0 += T) {
    // The tile's points, padded with weight 0 at the location of the block's first, so that every
    // loop below runs a fixed count.
    const std::size_t nt = std::min(T, N - j0);
    for (std::size_t d = 0; d < D; ++d) {
      for (std::size_t j = 0; j < nt; ++j) xt[d][j] = pts[d * N + j0 + j];
      for (std::size_t j = nt; j < T; ++j) xt[d][j] = y[0][d];
    }
    for (std::size_t j = 0; j < nt; ++j) wt[j] = w[j0 + j];
    for (std::size_t j = nt; j < T; ++j) wt[j] = 0.0;
    for (std::size_t l = 0; l < BL; ++l) {
      double* el = e + l * T;
      for (std::size_t j = 0; j < T; ++j) el[j] = 0.0;
      for (std::size_t d = 0; d < D; ++d) {
        const double yd = y[l][d], sd = scale[d];
        for (std::size_t j = 0; j < T; ++j) {
          const double t = yd - xt[d][j];
          el[j] -= t * t * sd;
        }
      }
    }
    dt::vexp(e, e, BL * T);
    for (std::size_t l = 0; l < BL; ++l) {
      const double* el = e + l * T;
      for (std::size_t j = 0; j < T; j += LANES) {
        double k[LANES];
        for (std::size_t v = 0; v < LANES; ++v) {
          k[v] = wt[j + v] * el[j + v];
          acc0[l][v] += k[v];
        }
        for (std::size_t d = 0; d < D; ++d) {
          const double yd = y[l][d];
          for (std::size_t v = 0; v < LANES; ++v) {
            const double t = yd - xt[d][j + v];
            acc2[l][d][v] += k[v] * t * t;
          }
        }
      }
    }
  }
  for (std::size_t l = 0; l < nl; ++l) {
    double a = 0.0;
    for (std::size_t v = 0; v < LANES; ++v) a += acc0[l][v];
    s0[i0 + l] = a;
    for (std::size_t d = 0; d < D; ++d) {
      double b = 0.0;
      for (std::size_t v = 0; v < LANES; ++v) b += acc2[l][d][v];
      s2[d * M + i0 + l] = b;
    }
  }
}

template <std::size_t Dc>
inline __attribute__((always_inline)) void bandwidthRange(std::size_t D, const double* pts, std::size_t N,
                                                          const double* w, const double* scale,
                                                          const double* loc, std::size_t M, std::size_t begin,
                                                          std::size_t end, double* s0, double* s2) {
  for (std::size_t i = begin; i < end; i += BL)
    bandwidthBlock<Dc>(D, pts, N, w, scale, loc, M, i, std::min(BL, end - i), s0, s2);
}

// GCC builds these at -O3 whatever the build type; clang has no such pragma
// and builds them at the build's level.
#if !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("O3")
#endif
#define DT_EXACT_BANDWIDTH(name, attribute)                                                            \
  attribute inline void name(std::size_t D, const double* pts, std::size_t N, const double* w,         \
                             const double* scale, const double* loc, std::size_t M, std::size_t begin, \
                             std::size_t end, double* s0, double* s2) {                                \
    if (D == 3)                                                                                        \
      bandwidthRange<3>(D, pts, N, w, scale, loc, M, begin, end, s0, s2);                              \
    else                                                                                               \
      bandwidthRange<0>(D, pts, N, w, scale, loc, M, begin, end, s0, s2);                              \
  }
DT_EXACT_BANDWIDTH(bandwidthGeneric, )
#if defined(__x86_64__)
DT_EXACT_BANDWIDTH(bandwidthAvx2, __attribute__((target("avx2,fma"))))
DT_EXACT_BANDWIDTH(bandwidthAvx512, __attribute__((target("avx512f"))))
#endif
#undef DT_EXACT_BANDWIDTH
#if !defined(__clang__)
#pragma GCC pop_options
#endif

}  // namespace detail

// The exact sums of the Gaussian bandwidth gradient at M locations (D at most 8): s0[i] = sum_j
// w[j] K_ij and s2[d * M + i] = sum_j w[j] K_ij (y_id - x_jd)^2, whose combination
// sum_j w_j K_ij ((y_id - x_jd)^2 / v_d - 1) / (2 v_d) = (s2 / v_d - s0) / (2 v_d) is the derivative
// of the kernel sum in the variance v_d. Blocked over locations and point tiles, the exp
// through the dispatched vector exp, the rest compiled for the dispatched target; the locations split
// over threads. Points and locations as columns (D x N, D x M).
inline void gaussianBandwidthSums(std::size_t D, std::size_t N, const double* points, const double* w,
                                  const double* scale, std::size_t M, const double* locations, double* s0,
                                  double* s2, unsigned threads = 1) {
  const std::vector<double> pts = rowsOf(D, N, points), loc = rowsOf(D, M, locations);
  auto body = detail::bandwidthGeneric;
#if defined(__x86_64__)
  if (dt::activeVectorTarget() == dt::VectorTarget::Avx512) body = detail::bandwidthAvx512;
  if (dt::activeVectorTarget() == dt::VectorTarget::Avx2) body = detail::bandwidthAvx2;
#endif
  parallel::forRange(M, parallel::grainFor(double(N), 4e6), threads, [&](std::size_t begin, std::size_t end) {
    body(D, pts.data(), N, w, scale, loc.data(), M, begin, end, s0, s2);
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
