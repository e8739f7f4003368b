// The vector loops compiled once per instruction set, and the choice among them at run time.
//
// The same source (VectorMathBody.h) is compiled in a namespace per target: the baseline, and on
// x86-64 also with AVX2 and FMA and with AVX-512F enabled for those functions alone, so the file needs no
// machine flags and the module stays free of any vector library. The first call asks the processor
// (cpuid, and the operating system's saved register state, through the compiler's
// __builtin_cpu_supports) which of them it can run.
#include "treecore/kernels/VectorMath.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <utility>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#if defined(__clang__)
#define DT_VM_INLINE inline __attribute__((always_inline))
#define DT_VM_LAMBDA_INLINE __attribute__((always_inline))
#define DT_VM_UNROLL _Pragma("clang loop unroll_count(8)")
#elif defined(__GNUC__)
#define DT_VM_INLINE inline __attribute__((always_inline))
#define DT_VM_LAMBDA_INLINE __attribute__((always_inline))
#define DT_VM_UNROLL _Pragma("GCC unroll 8")
#else
#define DT_VM_INLINE inline
#define DT_VM_LAMBDA_INLINE
#define DT_VM_UNROLL
#endif

// An empty statement that claims to change x in a vector register (DT_VM_REGISTER, the constraint
// naming the target's vector registers): the compiler must round a product before it can be used, so
// it cannot fuse it into a following addition.
#if defined(__x86_64__) || defined(__i386__)
#define DT_VM_X86 1
#define DT_VM_OPAQUE(x) __asm__("" : "+" DT_VM_REGISTER(x))
#elif defined(__aarch64__)
#define DT_VM_OPAQUE(x) __asm__("" : "+w"(x))
#else
#define DT_VM_OPAQUE(x) (void)0
#endif

// Compile options for the functions between BEGIN and END: GCC's target pragma, clang's attribute.
#if defined(__clang__)
#define DT_VM_TARGET_BEGIN(isa) \
  _Pragma(DT_VM_STRING(clang attribute push(__attribute__((target(isa))), apply_to = function)))
#define DT_VM_TARGET_END _Pragma("clang attribute pop")
#else
#define DT_VM_TARGET_BEGIN(isa) _Pragma("GCC push_options") _Pragma(DT_VM_STRING(GCC target(isa)))
#define DT_VM_TARGET_END _Pragma("GCC pop_options")
#endif
#define DT_VM_STRING(text) #text

namespace dt {

// The error bounds, with u = 2^-53 (half an ulp of 1).
//
// exp: 2^k scales exactly, so the error is that of y = 1 + s, s = r + r^2 p(r): the last rounding
// costs at most u relative (y in [0.707, 1.415]); rounding s, at most u / 4 of y (|s| < 0.42); rounding
// r after the low part of k ln2, at most u / 4 relative; r^2 p(r) and the fit together below 0.05 u:
// about 1.55 u = 1.7e-16 in all. The tests measure at most 1.48e-16 over 1.4 million arguments on
// every target; the stated 2.25 u leaves room for what this sketch neglects.
//
// Block sums: each term w K carries the exp's 2.25 u, u for the product with w, and the compensated
// sum 2 u (plus n u^2, nothing for any n a call can hold) and u for its final correction: 6.25 u. The
// exponent's D terms carry at most 4 u each (the difference, doubled by squaring, the square or
// magnitude, the scale) and its D - 1 additions u each: (D + 3) u a <= 4 D u a. An Epanechnikov factor
// is within 5 u of its exact value, the D - 1 products and the sum add 3 u: (6 D + 3) u <= 9 u D. The
// constant 9 u = 1e-15 covers every case with D >= 1; D = 0 sums the weights alone.
const double kVexpMaxRelError = 2.5e-16;
const double kBlockSumMaxRelError = 1e-15;

// Single precision, u_f = 2^-24. exp(-a): -a - k ln2_hi is exact (k has at most 7 bits, ln2_hi 16),
// the low part and its rounding move r by at most u_f |r| + 1e-11, which is 0.36 u_f of exp(r); the
// Taylor polynomial of degree 6 leaves out at most |r|^7 / 7! e^|r| <= 1.8e-7 of e^r >= 0.705 (4.3
// u_f); its coefficients are rounded within u_f each and Horner's rule (six steps, two roundings each
// without FMA) is within gamma_12 of sum |c_i r^i| <= e^|r| (Higham's bound): 2.01 (u_f + 12.01 u_f)
// relative. 2^k scales exactly. In all below 31 u_f; stated 32 u_f.
const double kFloatExpMaxRelError = 32 * 0x1p-24;
const double kFloatUnitRoundoff = 0x1p-24;

namespace vectortargets {

namespace generic {
#define DT_VM_REGISTER "x"
#define DT_VM_WIDTH 2
#define DT_VM_BLOCK_VECTORS 4
#include "treecore/kernels/VectorMathBody.h"
#undef DT_VM_WIDTH
#undef DT_VM_REGISTER
#undef DT_VM_BLOCK_VECTORS
}  // namespace generic

#if DT_VM_X86
DT_VM_TARGET_BEGIN("avx2,fma")
namespace avx2 {
#define DT_VM_REGISTER "x"
#define DT_VM_FMA(a, b, c) ((Vd)_mm256_fmadd_pd((__m256d)(a), (__m256d)(b), (__m256d)(c)))
#define DT_VM_FMAF(a, b, c) ((Vf)_mm256_fmadd_ps((__m256)(a), (__m256)(b), (__m256)(c)))
#define DT_VM_WIDTH 4
#define DT_VM_BLOCK_VECTORS 2
#include "treecore/kernels/VectorMathBody.h"
#undef DT_VM_WIDTH
#undef DT_VM_REGISTER
#undef DT_VM_BLOCK_VECTORS
#undef DT_VM_FMA
#undef DT_VM_FMAF
}  // namespace avx2
DT_VM_TARGET_END

DT_VM_TARGET_BEGIN("avx512f")
namespace avx512 {
#define DT_VM_REGISTER "v"
#define DT_VM_FMA(a, b, c) ((Vd)_mm512_fmadd_pd((__m512d)(a), (__m512d)(b), (__m512d)(c)))
#define DT_VM_FMAF(a, b, c) ((Vf)_mm512_fmadd_ps((__m512)(a), (__m512)(b), (__m512)(c)))
#define DT_VM_WIDTH 8
#define DT_VM_BLOCK_VECTORS 2
#include "treecore/kernels/VectorMathBody.h"
#undef DT_VM_WIDTH
#undef DT_VM_REGISTER
#undef DT_VM_BLOCK_VECTORS
#undef DT_VM_FMA
#undef DT_VM_FMAF
}  // namespace avx512
DT_VM_TARGET_END
#endif

}  // namespace vectortargets

const VectorKernels& vectorKernels(VectorTarget t) {
  switch (t) {
#if DT_VM_X86
    case VectorTarget::Avx2:
      return vectortargets::avx2::kernels;
    case VectorTarget::Avx512:
      return vectortargets::avx512::kernels;
#endif
    default:
      return vectortargets::generic::kernels;
  }
}

namespace {

// Chosen once per process; every call after the first reads it.
const VectorKernels& active() {
  static const VectorKernels& chosen = vectorKernels(activeVectorTarget());
  return chosen;
}

}  // namespace

void vexp(const double* x, double* y, std::size_t n) { active().vexp(x, y, n); }

void blockSumGaussian(std::size_t D, const double* pts, std::size_t ptsStride, const double* w,
                      std::size_t nPts, const double* scale, std::size_t scaleStride, const double* loc,
                      std::size_t locStride, std::size_t nLoc, double* sums) {
  active().gaussian(D, pts, ptsStride, w, nPts, scale, scaleStride, loc, locStride, nLoc, sums);
}
void blockSumLaplacian(std::size_t D, const double* pts, std::size_t ptsStride, const double* w,
                       std::size_t nPts, const double* scale, std::size_t scaleStride, const double* loc,
                       std::size_t locStride, std::size_t nLoc, double* sums) {
  active().laplacian(D, pts, ptsStride, w, nPts, scale, scaleStride, loc, locStride, nLoc, sums);
}
void blockSumEpanechnikov(std::size_t D, const double* pts, std::size_t ptsStride, const double* w,
                          std::size_t nPts, const double* scale, std::size_t scaleStride, const double* loc,
                          std::size_t locStride, std::size_t nLoc, double* sums) {
  active().epanechnikov(D, pts, ptsStride, w, nPts, scale, scaleStride, loc, locStride, nLoc, sums);
}

void blockSumRunsGaussian(std::size_t D, const double* pts, std::size_t ptsStride, const double* w,
                          std::size_t nPts, std::size_t nFirst, const double* scale, std::size_t scaleStride,
                          const double* loc, std::size_t locStride, std::size_t nLoc, double* first,
                          double* second) {
  active().gaussianRuns(D, pts, ptsStride, w, nPts, nFirst, scale, scaleStride, loc, locStride, nLoc, first,
                        second);
}
void blockSumRunsLaplacian(std::size_t D, const double* pts, std::size_t ptsStride, const double* w,
                           std::size_t nPts, std::size_t nFirst, const double* scale, std::size_t scaleStride,
                           const double* loc, std::size_t locStride, std::size_t nLoc, double* first,
                           double* second) {
  active().laplacianRuns(D, pts, ptsStride, w, nPts, nFirst, scale, scaleStride, loc, locStride, nLoc, first,
                         second);
}
void blockSumRunsEpanechnikov(std::size_t D, const double* pts, std::size_t ptsStride, const double* w,
                              std::size_t nPts, std::size_t nFirst, const double* scale,
                              std::size_t scaleStride, const double* loc, std::size_t locStride,
                              std::size_t nLoc, double* first, double* second) {
  active().epanechnikovRuns(D, pts, ptsStride, w, nPts, nFirst, scale, scaleStride, loc, locStride, nLoc,
                            first, second);
}

void pairBoundsGaussian(std::size_t D, const PairBoxes& boxes, double* kMin, double* kMax) {
  active().gaussianBounds(D, boxes, kMin, kMax);
}
void pairBoundsLaplacian(std::size_t D, const PairBoxes& boxes, double* kMin, double* kMax) {
  active().laplacianBounds(D, boxes, kMin, kMax);
}

void blockSumGaussianGradient(std::size_t D, const double* pts, std::size_t ptsStride, const double* w,
                              std::size_t nPts, const double* scale, std::size_t scaleStride,
                              const double* loc, std::size_t locStride, std::size_t nLoc, double* sums,
                              double* grad, std::size_t gradStride) {
  active().gaussianGradient(D, pts, ptsStride, w, nPts, scale, scaleStride, loc, locStride, nLoc, sums, grad,
                            gradStride);
}

// Four of the widest target's vectors (8 doubles) per Hermite value or power of every dimension,
// and room to align them.
std::size_t seriesScratchSize(const SeriesTerms& terms) { return 8 * 4 * (terms.D * terms.order + 1) + 8; }
void hermiteSeries(const SeriesTerms& terms, const double* coeffs, const double* x, std::size_t xStride,
                   const double* centre, std::size_t n, double* out, double* scratch) {
  active().hermiteSeries(terms, coeffs, x, xStride, centre, n, out, scratch);
}
void taylorSeries(const SeriesTerms& terms, const double* coeffs, const double* x, std::size_t xStride,
                  const double* centre, std::size_t n, double* out, double* scratch) {
  active().taylorSeries(terms, coeffs, x, xStride, centre, n, out, scratch);
}

// Eight sources at a time: the partial sums, the prefixes and values of every term, and the Hermite
// values of every dimension, and room to align them.
std::size_t sourceScratchSize(const SeriesTerms& terms) {
  return 8 * (3 * terms.count + terms.D * (terms.order + 1)) + 8;
}
void hermiteSources(const SeriesTerms& terms, const double* x, std::size_t xStride, const double* centre,
                    const double* w, std::size_t n, double* coeffs, double* scratch) {
  active().hermiteSources(terms, x, xStride, centre, w, n, coeffs, scratch);
}
void taylorSources(const SeriesTerms& terms, const double* x, std::size_t xStride, const double* centre,
                   const double* w, std::size_t n, double* coeffs, double* scratch) {
  active().taylorSources(terms, x, xStride, centre, w, n, coeffs, scratch);
}

void blockSumGaussianVarianceGradient(std::size_t D, const double* pts, std::size_t ptsStride,
                                      const double* w, std::size_t nPts, const double* scale,
                                      std::size_t scaleStride, const double* loc, std::size_t locStride,
                                      std::size_t nLoc, double* sums, double* grad, std::size_t gradStride) {
  active().gaussianVarianceGradient(D, pts, ptsStride, w, nPts, scale, scaleStride, loc, locStride, nLoc,
                                    sums, grad, gradStride);
}

void blockSumGaussianGradientFloat(std::size_t D, const float* pts, std::size_t ptsStride, const float* w,
                                   std::size_t nPts, const float* loc, std::size_t locStride,
                                   std::size_t nLoc, double* sums, double* grad, std::size_t gradStride) {
  active().gaussianGradientFloat(D, pts, ptsStride, w, nPts, loc, locStride, nLoc, sums, grad, gradStride);
}

void blockSumGaussianVarianceGradientFloat(std::size_t D, const float* pts, std::size_t ptsStride,
                                           const float* w, std::size_t nPts, const float* loc,
                                           std::size_t locStride, std::size_t nLoc, double* sums,
                                           double* grad, std::size_t gradStride) {
  active().gaussianVarianceGradientFloat(D, pts, ptsStride, w, nPts, loc, locStride, nLoc, sums, grad,
                                         gradStride);
}

void blockSumGaussianFloat(std::size_t D, const float* pts, std::size_t ptsStride, const float* w,
                           std::size_t nPts, const float* loc, std::size_t locStride, std::size_t nLoc,
                           double* sums) {
  active().gaussianFloat(D, pts, ptsStride, w, nPts, loc, locStride, nLoc, sums);
}

void gradientPairTerms(const GradientPairs& pairs) { active().gradientPairTerms(pairs); }

}  // namespace dt
