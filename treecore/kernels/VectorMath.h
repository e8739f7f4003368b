// Kernel sums over blocks of points laid out for the vector unit: coordinates
// of one dimension contiguous (structure of arrays), so that a loop over
// points reads each dimension as one stream.
//
// This is the portable version: plain loops and the C library's exp. Its
// error bounds are those of that exp (correctly rounded to within an ulp or
// two) and of a sum taken in order.
#pragma once

#include <cstddef>

namespace dt {

// y[i] = exp(x[i]) for i < n; every result within kVexpMaxRelError (relative)
// of exp; results below the smallest normal may flush to 0 (absolute error
// below 2.3e-308).
void vexp(const double* x, double* y, std::size_t n);
extern const double kVexpMaxRelError;

// sums[i] += sum_{j<nPts} w[j] * K(loc_i - pts_j) for i < nLoc, with coordinate
// d of point j at pts[d*ptsStride + j] and of location i at loc[d*locStride +
// i]; scale[d*scaleStride + j] is the per-dimension scale (scaleStride 0: one
// scale per dimension, shared by all points). Unnormalised:
//  Gaussian:     K = exp(-sum_d (x_d - y_d)^2 * s_d)       (s_d = 1 / (2 variance_d))
//  Laplacian:    K = exp(-sum_d |x_d - y_d| * s_d)          (s_d = 1 / scale_d)
//  Epanechnikov: K = prod_d max(0, 1 - (x_d - y_d)^2 * s_d) (s_d = 1 / halfwidth_d^2)
// The result of each sum is within kBlockSumMaxRelError x (sum of |terms|) of
// the exact sum.
void blockSumGaussian(std::size_t D, const double* pts, std::size_t ptsStride, const double* w,
                      std::size_t nPts, const double* scale, std::size_t scaleStride, const double* loc,
                      std::size_t locStride, std::size_t nLoc, double* sums);
void blockSumLaplacian(std::size_t D, const double* pts, std::size_t ptsStride, const double* w,
                       std::size_t nPts, const double* scale, std::size_t scaleStride, const double* loc,
                       std::size_t locStride, std::size_t nLoc, double* sums);
void blockSumEpanechnikov(std::size_t D, const double* pts, std::size_t ptsStride, const double* w,
                          std::size_t nPts, const double* scale, std::size_t scaleStride, const double* loc,
                          std::size_t locStride, std::size_t nLoc, double* sums);
extern const double kBlockSumMaxRelError;

}  // namespace dt
