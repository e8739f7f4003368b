// Direct Gaussian sums in single precision for the series method, with the
// error each call adds stated, so that the caller can hold it to a budget.
//
// A node pair's points are moved to coordinates about the location node's
// centre, scaled by 1 / sqrt(2 variance) and rounded to floats (their
// rounding is then relative to the pair's own extent, not to the data's
// offset); the weights come rounded to floats once, scaled by a common
// factor; the single-precision block sums of VectorMath do the rest.
#pragma once

#include <cstddef>
#include <vector>

namespace series {

// Scratch of one thread: grows to the largest pair it meets.
struct FloatScratch {
  std::vector<float> pts, loc;
  // The locations in loc: their first coordinate's address, the centre's and
  // their count (they are converted again when another block comes).
  const double *locFor = nullptr, *centreFor = nullptr;
  std::size_t locCount = 0;
};

// One node pair: na locations y (coordinate d of y_i at loc[d * locStride +
// i]) and nd points x (likewise in pts) with weights w_j = wf[j] * wScale,
// invs the D per-dimension scales; centre a point near the locations (the
// same for every call with the same locations). Every location and point
// lies within reachA[d] and reachD[d] of the centre in dimension d, in scaled
// units. logSpan: the log of the largest |wf| over the smallest nonzero one
// (or anything larger); weightSum: at least sum_j |w_j|.
struct FloatPair {
  unsigned D;
  const double *pts, *loc, *centre, *invs, *reachA, *reachD;
  std::size_t ptsStride, locStride, nd, na;
  const float* wf;
  double wScale, logSpan, weightSum;
};

// The bound on the error of the pair's single-precision sums at each
// location: the returned relative part, against sum_j |w_j| K_ij, plus
// `absolute` (nonzero where the pair reaches far enough for terms to be
// negligible or to leave the normal floats); +infinity where the weights
// themselves would leave them.
double floatErrorBound(const FloatPair& p, double& absolute);

// sums[i] += sum_j w_j exp(-|(y_i - x_j) * invs|^2), within floatErrorBound
// of sum_j |w_j| K_ij.
void floatGaussianSums(const FloatPair& p, FloatScratch& scratch, double* sums);

// The Gaussian gradient sums of the pair in single precision (D at most 6),
// in scaled units: grad[d * gradStride + i] += sum_j w_j exp(-|t_ij|^2)
// t_ijd with t_ij = (y_i - x_j) * invs. With e the relative error
// floatErrorBound returns for the pair, `absolute` its absolute part, u_f =
// dt::kFloatUnitRoundoff, rho_d = reachA_d and S_d = reachA_d + reachD_d,
// each entry is within
//   (e + 19.05 u_f + (nd / 16 + 2) 2^-51) (1 + e) sum_j |w_j K_ij t_ijd|
//   + 2.02 u_f rho_d (1 + e) sum_j |w_j| K_ij  +  absolute S_d (1 + 4 u_f)
// of the exact sum: each float difference is within 1.0001 u_f (2 rho_d +
// |t_ijd|) of the exact one (the coordinates are rounded about the centre,
// and |x_j - centre| <= rho_d + |t_ijd|), the kernel adds its stated
// rounding and that of the difference itself, and the far terms come
// times their largest difference.
void floatGaussianGradientSums(const FloatPair& p, FloatScratch& scratch, double* grad,
                               std::size_t gradStride);

// The sums of the Gaussian variance derivative's factor of the pair in single
// precision (D at most 6), in scaled units: grad[d * gradStride + i] +=
// sum_j w_j exp(-|t_ij|^2) f_ijd with f_ijd = 1 - 2 t_ijd^2. With e,
// `absolute`, u_f, rho_d and S_d as above, each entry is within
//   (e + (22.03 + 2.01 rho_d) u_f + (nd / 16 + 2) 2^-51) (1 + e) sum_j |w_j K_ij f_ijd|
//   + (5.02 + 6.02 rho_d) u_f (1 + e) sum_j |w_j| K_ij  +  absolute (1 + 2 S_d^2) (1 + 4 u_f)
// of the exact sum: the differences' rounding moves 2 t^2 by at most 4.0005
// u_f (2 rho_d |t| + t^2) and the kernel's own by 6.001 u_f t^2 and u_f |f|,
// and t^2 <= (|f| + 1) / 2, |t| <= (3 + |f|) / 4 turn those into parts of
// the two sums; the far terms come times the largest factor.
void floatGaussianVarianceSums(const FloatPair& p, FloatScratch& scratch, double* grad,
                               std::size_t gradStride);

}  // namespace series
