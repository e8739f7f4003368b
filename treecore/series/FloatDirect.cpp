#include "treecore/series/FloatDirect.h"

#include <algorithm>
#include <cmath>

#include "treecore/kernels/VectorMath.h"

namespace series {

// With u_f the float unit roundoff, each scaled, centred coordinate is
// within 1.0001 u_f of its value from the given doubles (the difference and
// the scaling in double, then the float rounding), so each coordinate
// difference t_d is within 1.0001 u_f S_d, S_d = reachQ_d + reachR_d.
// Squared and summed, that moves a term's exponent a by at most 2.0003 u_f
// sqrt(A a) + 1.0003 u_f^2 A, A = sum_d S_d^2 >= a; the block sums' own
// rounding of the exponent adds (D + 2.01) u_f a (1 + 3 u_f). The weights
// were rounded twice (u_f + u_d) and the product with the common factor
// rounds once more. That bounds the relative error of every term of
// exponent a <= aCap = min(A, A_CAP). A term of larger exponent is at most
// |w| exp(-0.999 aCap) computed and exactly (the kernel holds its exponent
// at 86 at most), and one whose product leaves the normal floats is off by
// at most 2^-126 of the common factor: those go to the absolute part.
double floatErrorBound(const FloatPair& p, double& absolute) {
  constexpr double A_CAP = 60.0;
  absolute = 0.0;
  if (!(p.logSpan <= 80.0)) return INFINITY;  // the weights themselves would leave the normal floats
  double A = 0.0;
  for (unsigned d = 0; d < p.D; ++d) {
    const double S = (p.reachA[d] + p.reachD[d]) * (1 + 1e-12);
    A += S * S;
  }
  if (!std::isfinite(A)) return INFINITY;
  const double uf = dt::kFloatUnitRoundoff;
  const double aCap = std::min(A, A_CAP);
  const double exponent = (p.D + 2.02) * uf * aCap + 2.0004 * uf * std::sqrt(A * aCap) + 1.0004 * uf * uf * A;
  const double term = std::expm1(exponent + dt::kFloatExpMaxRelError + 3.03 * uf);
  // Beyond this the exponent of a far term could move by more than 0.1%
  // (sqrt(A / a) too large), and the sums are of no use anyway.
  if (!(term <= 1e-3)) return INFINITY;
  if (A > aCap) absolute += 2.1 * p.weightSum * std::exp(-0.999 * aCap);
  if (A + p.logSpan > 80.0) absolute += double(p.nd) * p.wScale * 0x1p-120;
  return term + 15.01 * uf * (1 + term) + (double(p.nd) / 16 + 4) * 0x1p-52;
}

namespace {
// One row of n coordinates about c, scaled by s, as floats: in runs of a
// fixed length, which the compiler turns into vector instructions (each
// value the same bits as in the loop over the rest: a difference and a
// product in double, then the rounding to float).
inline __attribute__((always_inline)) void centredRow(const double* row, std::size_t n, double c, double s,
                                                      float* to) {
  constexpr std::size_t RUN = 16;
  std::size_t i = 0;
  for (; i + RUN <= n; i += RUN)
    for (std::size_t k = 0; k < RUN; ++k) to[i + k] = float((row[i + k] - c) * s);
  for (; i < n; ++i) to[i] = float((row[i] - c) * s);
}

void centredRowBaseline(const double* row, std::size_t n, double c, double s, float* to) {
  centredRow(row, n, c, s, to);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx2"))) void centredRowAvx2(const double* row, std::size_t n, double c, double s,
                                                    float* to) {
  centredRow(row, n, c, s, to);
}
__attribute__((target("avx512f"))) void centredRowAvx512(const double* row, std::size_t n, double c, double s,
                                                         float* to) {
  centredRow(row, n, c, s, to);
}
#endif

using CentredRow = void (*)(const double*, std::size_t, double, double, float*);

CentredRow centredRowLoop() {
  switch (dt::activeVectorTarget()) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    case dt::VectorTarget::Avx512:
      return centredRowAvx512;
    case dt::VectorTarget::Avx2:
      return centredRowAvx2;
#endif
    default:
      return centredRowBaseline;
  }
}

// n points' coordinates about the centre, scaled, as floats in rows of n.
void centred(const FloatPair& p, const double* x, std::size_t stride, std::size_t n,
             std::vector<float>& out) {
  static const CentredRow row = centredRowLoop();
  out.resize(std::size_t(p.D) * n);
  for (unsigned d = 0; d < p.D; ++d) row(x + d * stride, n, p.centre[d], p.invs[d], out.data() + d * n);
}

// The pair's points and locations as centred floats in the scratch; the
// locations are laid out again only when they or the centre change.
void layOut(const FloatPair& p, FloatScratch& scratch) {
  if (scratch.locFor != p.loc || scratch.centreFor != p.centre || scratch.locCount != p.na) {
    centred(p, p.loc, p.locStride, p.na, scratch.loc);
    scratch.locFor = p.loc;
    scratch.centreFor = p.centre;
    scratch.locCount = p.na;
  }
  centred(p, p.pts, p.ptsStride, p.nd, scratch.pts);
}
}  // namespace

void floatGaussianSums(const FloatPair& p, FloatScratch& scratch, double* sums) {
  const unsigned D = p.D;
  const std::size_t nd = p.nd, na = p.na;
  if (nd == 0 || na == 0) return;
  layOut(p, scratch);
  // Summed into zeros and scaled back, so the scaling rounds once per
  // location.
  constexpr std::size_t CHUNK = 256;
  double part[CHUNK];
  for (std::size_t i0 = 0; i0 < na; i0 += CHUNK) {
    const std::size_t n = std::min(CHUNK, na - i0);
    std::fill(part, part + n, 0.0);
    dt::blockSumGaussianFloat(D, scratch.pts.data(), nd, p.wf, nd, scratch.loc.data() + i0, na, n, part);
    for (std::size_t i = 0; i < n; ++i) sums[i0 + i] += part[i] * p.wScale;
  }
}

namespace {
// The gradient sums of the pair through one of the single-precision kernels.
void gradientTerms(const FloatPair& p, FloatScratch& scratch, double* grad, std::size_t gradStride,
                   bool variance) {
  const unsigned D = p.D;
  const std::size_t nd = p.nd, na = p.na;
  if (nd == 0 || na == 0) return;
  layOut(p, scratch);
  const auto kernel =
      variance ? dt::blockSumGaussianVarianceGradientFloat : dt::blockSumGaussianGradientFloat;
  // Summed into zeros and scaled back (the weights' common factor), so the
  // scaling rounds once per entry.
  constexpr std::size_t CHUNK = 128;
  double part[CHUNK], partG[6 * CHUNK];
  for (std::size_t i0 = 0; i0 < na; i0 += CHUNK) {
    const std::size_t n = std::min(CHUNK, na - i0);
    std::fill(part, part + n, 0.0);
    std::fill(partG, partG + D * CHUNK, 0.0);
    kernel(D, scratch.pts.data(), nd, p.wf, nd, scratch.loc.data() + i0, na, n, part, partG, CHUNK);
    for (unsigned d = 0; d < D; ++d)
      for (std::size_t i = 0; i < n; ++i) grad[d * gradStride + i0 + i] += partG[d * CHUNK + i] * p.wScale;
  }
}
}  // namespace

void floatGaussianGradientSums(const FloatPair& p, FloatScratch& scratch, double* grad,
                               std::size_t gradStride) {
  gradientTerms(p, scratch, grad, gradStride, false);
}

void floatGaussianVarianceSums(const FloatPair& p, FloatScratch& scratch, double* grad,
                               std::size_t gradStride) {
  gradientTerms(p, scratch, grad, gradStride, true);
}

}  // namespace series
