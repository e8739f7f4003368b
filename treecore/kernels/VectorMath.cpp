// The portable version of the vectorised kernel sums: plain loops.
#include "treecore/kernels/VectorMath.h"

#include <cmath>

namespace dt {

// glibc's exp is within 1 ulp; two ulps leave room for other C libraries.
const double kVexpMaxRelError = 4.5e-16;
// One exp and a few roundings per term, and a sum over at most 2^32 terms
// taken in order, bounded by the usual n * eps of a recursive sum (n up to
// the block sizes the callers use, a few thousand): 2^-40 covers blocks of
// up to 2^12 points with a wide margin.
const double kBlockSumMaxRelError = 1.0 / 1099511627776.0;

void vexp(const double* x, double* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = std::exp(x[i]);
}

namespace {

// Scale of dimension d for point j: per point, or one per dimension.
inline double scaleOf(const double* scale, std::size_t stride, std::size_t d, std::size_t j) {
  return stride != 0 ? scale[d * stride + j] : scale[d];
}

// The exponent or the factor of one dimension for one point pair.
// exp(-e) below the smallest subnormal is 0: returned at once, since the C
// library takes a slow path for results that underflow.
inline double expNegative(double e) { return e > 746.0 ? 0.0 : std::exp(-e); }
struct GaussTerm {
  static double part(double diff, double s) { return diff * diff * s; }
  static double combine(double e) { return expNegative(e); }
};
struct LaplaceTerm {
  static double part(double diff, double s) { return std::fabs(diff) * s; }
  static double combine(double e) { return expNegative(e); }
};

template <typename Term>
void exponentialSum(std::size_t D, const double* pts, std::size_t ptsStride, const double* w,
                    std::size_t nPts, const double* scale, std::size_t scaleStride, const double* loc,
                    std::size_t locStride, std::size_t nLoc, double* sums) {
  for (std::size_t i = 0; i < nLoc; ++i) {
    double acc = 0.0;
    for (std::size_t j = 0; j < nPts; ++j) {
      double e = 0.0;
      for (std::size_t d = 0; d < D; ++d)
        e += Term::part(loc[d * locStride + i] - pts[d * ptsStride + j], scaleOf(scale, scaleStride, d, j));
      acc += w[j] * Term::combine(e);
    }
    sums[i] += acc;
  }
}

}  // namespace

void blockSumGaussian(std::size_t D, const double* pts, std::size_t ptsStride, const double* w,
                      std::size_t nPts, const double* scale, std::size_t scaleStride, const double* loc,
                      std::size_t locStride, std::size_t nLoc, double* sums) {
  exponentialSum<GaussTerm>(D, pts, ptsStride, w, nPts, scale, scaleStride, loc, locStride, nLoc, sums);
}

void blockSumLaplacian(std::size_t D, const double* pts, std::size_t ptsStride, const double* w,
                       std::size_t nPts, const double* scale, std::size_t scaleStride, const double* loc,
                       std::size_t locStride, std::size_t nLoc, double* sums) {
  exponentialSum<LaplaceTerm>(D, pts, ptsStride, w, nPts, scale, scaleStride, loc, locStride, nLoc, sums);
}

void blockSumEpanechnikov(std::size_t D, const double* pts, std::size_t ptsStride, const double* w,
                          std::size_t nPts, const double* scale, std::size_t scaleStride, const double* loc,
                          std::size_t locStride, std::size_t nLoc, double* sums) {
  for (std::size_t i = 0; i < nLoc; ++i) {
    double acc = 0.0;
    for (std::size_t j = 0; j < nPts; ++j) {
      double k = 1.0;
      for (std::size_t d = 0; d < D; ++d) {
        const double diff = loc[d * locStride + i] - pts[d * ptsStride + j];
        const double f = 1.0 - diff * diff * scaleOf(scale, scaleStride, d, j);
        k *= f > 0 ? f : 0.0;
      }
      acc += w[j] * k;
    }
    sums[i] += acc;
  }
}

}  // namespace dt
