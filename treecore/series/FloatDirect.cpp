#include "treecore/series/FloatDirect.h"

#include <algorithm>
#include <cmath>

#include "treecore/kernels/VectorMath.h"

namespace series {

// With u_f the float unit roundoff, each scaled, centred coordinate is
// within 1.0001 u_f of its value from the given doubles (the difference and
// the scaling in double, then the float rounding), so each coordinate
// difference t_d is within 1.0001 u_f S_d, S_d = reachQ_d + reachR_d.
// Squared and summed, that moves the exponent a by at most 2.0003 u_f
// sqrt(A a) <= 2.0003 u_f A, A = sum_d S_d^2 >= a; the block sums' own
// rounding of the exponent adds (D + 2.01) u_f a (1 + 3 u_f). The weights
// were rounded twice (u_f + u_d) and the product with the common factor
// rounds once more. Every nonzero term is at least exp(-A - logSpan) times
// the largest weight over the common factor (at most 1), which is kept above
// exp(-80) so that no term leaves the normal floats.
double floatErrorBound(const FloatPair& p) {
  double A = 0.0;
  for (unsigned d = 0; d < p.D; ++d) {
    const double S = (p.reachQ[d] + p.reachR[d]) * (1 + 1e-12);
    A += S * S;
  }
  if (!(A + p.logSpan <= 80.0)) return INFINITY;
  const double uf = dt::kFloatUnitRoundoff;
  const double term = std::expm1((p.D + 4.02) * uf * A + dt::kFloatExpMaxRelError + 3.03 * uf);
  return term + 15.01 * uf * (1 + term) + (double(p.nR) / 16 + 4) * 0x1p-52;
}

namespace {
// n points' coordinates about the centre, scaled, as floats in rows of n.
void centred(const FloatPair& p, const double* x, std::size_t stride, std::size_t n,
             std::vector<float>& out) {
  out.resize(std::size_t(p.D) * n);
  for (unsigned d = 0; d < p.D; ++d) {
    const double c = p.centre[d], s = p.invs[d];
    const double* row = x + d * stride;
    float* to = out.data() + d * n;
    for (std::size_t i = 0; i < n; ++i) to[i] = float((row[i] - c) * s);
  }
}
}  // namespace

void floatGaussianSums(const FloatPair& p, FloatScratch& scratch, double* sums) {
  const unsigned D = p.D;
  const std::size_t nR = p.nR, nQ = p.nQ;
  if (nR == 0 || nQ == 0) return;
  if (scratch.locFor != p.loc || scratch.centreFor != p.centre || scratch.locCount != nQ) {
    centred(p, p.loc, p.locStride, nQ, scratch.loc);
    scratch.locFor = p.loc;
    scratch.centreFor = p.centre;
    scratch.locCount = nQ;
  }
  centred(p, p.pts, p.ptsStride, nR, scratch.pts);
  // Summed into zeros and scaled back, so the scaling rounds once per
  // location.
  constexpr std::size_t CHUNK = 256;
  double part[CHUNK];
  for (std::size_t i0 = 0; i0 < nQ; i0 += CHUNK) {
    const std::size_t n = std::min(CHUNK, nQ - i0);
    std::fill(part, part + n, 0.0);
    dt::blockSumGaussianFloat(D, scratch.pts.data(), nR, p.wf, nR, scratch.loc.data() + i0, nQ, n, part);
    for (std::size_t i = 0; i < n; ++i) sums[i0 + i] += part[i] * p.wScale;
  }
}

}  // namespace series
