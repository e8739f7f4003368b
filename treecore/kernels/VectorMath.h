// Vectorised exp and kernel sums over blocks of point pairs, with stated error bounds.
//
// The loops are compiled for several instruction sets in one binary (the x86-64 baseline with SSE2,
// AVX2 with FMA, AVX-512F) and the widest one the processor and the operating system support is
// chosen at the first call, so a module built for generic x86-64 at -O2 still runs on the machine's
// vector unit (DENSITYTREES_VECTOR caps the choice, to measure a narrower unit on the same machine). Within a
// target every lane runs the same IEEE operations in the same order: a result never depends on the lane it
// fell in, on how many locations a call holds or on how a caller splits the locations (over threads, say).
// The two targets with FMA give bit-identical results; the generic one rounds the product of each
// multiply-add separately and agrees with them within the bounds below.
//
// Arrays are only read (sums and y written) for the duration of a call; nothing is kept.
#pragma once

#include <cstddef>

namespace dt {

// y[i] = exp(x[i]) for i < n (y may be x: in place; no other overlap). Every result is within
// kVexpMaxRelError (relative) of exp(x[i]) where that is a normal double; below the smallest normal
// (x < -708.39) results underflow gradually and are within kVexpMaxRelError relative plus 2^-1074
// absolute. exp(x) >= 2^1024 (x > 709.78, and +inf) gives +inf; x = -inf gives 0; NaN gives NaN.
void vexp(const double* x, double* y, std::size_t n);
extern const double kVexpMaxRelError;

// sums[i] += S_i, S_i = sum_{j < nPts} w[j] * K(loc_i - pts_j), for i < nLoc.
//
// Coordinate d of point j is pts[d * ptsStride + j], of location i loc[d * locStride + i] (each
// coordinate a row of a structure of arrays; a stride may exceed the count). The scale of dimension d
// is scale[d] for every point when scaleStride is 0, and point j's own, scale[d * scaleStride + j],
// otherwise. The kernels are the library's product kernels, unnormalised:
//   Gaussian:     K = exp(-a), a = sum_d (x_d - y_d)^2 * s_d   (s_d = 1 / (2 variance_d))
//   Laplacian:    K = exp(-a), a = sum_d |x_d - y_d| * s_d     (s_d = 1 / scale_d)
//   Epanechnikov: K = prod_d max(0, 1 - (x_d - y_d)^2 * s_d)    (s_d = 1 / halfwidth_d^2)
// The normalising constants, and with per-point bandwidths each point's own bandwidth factor, are the
// caller's: fold the latter into w.
//
// S_i is formed with compensated (Kahan) summation over the points in order, then added to sums[i]
// with one rounding. With u = kBlockSumMaxRelError, its error against the exact sum over the given
// doubles is at most
//   Gaussian, Laplacian: u * sum_j |w_j| K_ij (1 + D a_ij)  +  2^-1074 * sum_j (1 + |w_j|)
//   Epanechnikov:        u * max(D, 1) * sum_j |w_j|
// whatever nPts. The D a_ij term is the exponent's own conditioning: rounding the D terms of a_ij
// moves exp(-a_ij) by about D u a_ij relative, however exactly exp is then taken; the 2^-1074 term is
// gradual underflow. Near the edge of its support an Epanechnikov factor 1 - q is the difference of
// two numbers close to 1, so there the error is absolute, relative to the weights.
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

// The Gaussian sums of blockSumGaussian (the same bits), and with them, for d < D,
//   grad[d * gradStride + i] += G_id = sum_{j < nPts} w[j] K_ij s_dj (x_d - y_d)
// (x the location, y the point, s_dj the scale as above), so that dS_i / dx_d = -2 G_id. Each G_id is
// formed like S_i; its error is at most
//   u * sum_j |w_j K_ij s_dj (x_d - y_d)| (3 + D a_ij)  +  2^-1074 * sum_j (1 + |w_j s_dj (x_d - y_d)|).
void blockSumGaussianGradient(std::size_t D, const double* pts, std::size_t ptsStride, const double* w,
                              std::size_t nPts, const double* scale, std::size_t scaleStride,
                              const double* loc, std::size_t locStride, std::size_t nLoc, double* sums,
                              double* grad, std::size_t gradStride);

// The Gaussian sums of blockSumGaussian (the same bits), and with them, for d < D, the sums of the
// variance derivative's factor
//   grad[d * gradStride + i] += V_id = sum_{j < nPts} w[j] K_ij s_dj (1 - 2 s_dj (x_d - y_d)^2)
// (the derivative of the unnormalised kernel times the normalisation, dK/dv = K s (2 s d^2 - 1) with
// v = 1 / (2 s), with its sign turned), each V_id formed like S_i; its error is at most
//   u * sum_j |w_j| K_ij s_dj (1 + 2 s_dj (x_d - y_d)^2) (4 + D a_ij)  +  2^-1074 * sum_j (1 + |w_j s_dj|).
void blockSumGaussianVarianceGradient(std::size_t D, const double* pts, std::size_t ptsStride,
                                      const double* w, std::size_t nPts, const double* scale,
                                      std::size_t scaleStride, const double* loc, std::size_t locStride,
                                      std::size_t nLoc, double* sums, double* grad, std::size_t gradStride);

// The sums of blockSum over two consecutive runs of points at once, for small blocks (the direct sums
// of the node pairs of one split): first[i] += the sum over points [0, nFirst), second[i] += the sum
// over points [nFirst, nPts), for i < nLoc, each the same bits as blockSum's over its run alone (and
// with its error bound); a run without points adds nothing. The layout is blockSum's. Small blocks
// (nLoc * D up to about 2000) are summed with the runs and two location vectors side by side, larger
// ones run by run.
void blockSumRunsGaussian(std::size_t D, const double* pts, std::size_t ptsStride, const double* w,
                          std::size_t nPts, std::size_t nFirst, const double* scale, std::size_t scaleStride,
                          const double* loc, std::size_t locStride, std::size_t nLoc, double* first,
                          double* second);
void blockSumRunsLaplacian(std::size_t D, const double* pts, std::size_t ptsStride, const double* w,
                           std::size_t nPts, std::size_t nFirst, const double* scale, std::size_t scaleStride,
                           const double* loc, std::size_t locStride, std::size_t nLoc, double* first,
                           double* second);
void blockSumRunsEpanechnikov(std::size_t D, const double* pts, std::size_t ptsStride, const double* w,
                              std::size_t nPts, std::size_t nFirst, const double* scale,
                              std::size_t scaleStride, const double* loc, std::size_t locStride,
                              std::size_t nLoc, double* first, double* second);

// The bounds of an exponential kernel (without per-point factors) over the pairs of a split at once,
// as the kernel types form them one pair at a time (kernels/Kernels.h): for each pair (density box
// i < nd, location box j < na), with the boxes' centres cd, ca and half-widths rd, ra (D doubles each),
//   kMin[2i + j] = exp(-(1/2) sum_k s_k^2 / hFar_k)   (Gaussian)   or   exp(-sum_k s_k / hFar_k)
// with s_k the boxes' largest separation |ca_k - cd_k| + r_k (r_k = ra_k + rd_k), and kMax[2i + j]
// the same with hNear and their smallest, the gap |ca_k - cd_k| - r_k where it exceeds
// 2^-49 (|ca_k| / 2 + |cd_k| / 2 + r_k / 2) and 0 otherwise (boxdistance.h); a square that overflows is
// taken of s_k / sqrt(h_k). The exponents are formed with the scalar bounds' operations in their
// order, and exp is vexp's: the same bits as vexp of the scalar exponent, on every target, however
// many pairs a call holds. nd and na are 1 or 2; entries of pairs beyond them may be written.
struct PairBoxes {
  const double* cd[2];
  const double* rd[2];
  const double* ca[2];
  const double* ra[2];
  const double* hNear;
  const double* hFar;
  std::size_t nd, na;
};
void pairBoundsGaussian(std::size_t D, const PairBoxes& boxes, double* kMin, double* kMax);
void pairBoundsLaplacian(std::size_t D, const PairBoxes& boxes, double* kMin, double* kMax);

// A cheaper Gaussian sum in single precision, for callers that charge its error to a budget:
//   sums[i] += S_i = sum_{j < nPts} w[j] exp(-a_ij),  a_ij = sum_d (loc_id - pts_jd)^2,
// coordinates already scaled (and best centred near the block, since the rounding grows with their
// size), laid out as for blockSumGaussian (loc[d * locStride + i], pts[d * ptsStride + j]); D at most
// 32. Each location's sum runs over the points in order: runs of 16 are summed in single precision,
// each run's sum added to a double. Taking the floats as exact, with u_f = kFloatUnitRoundoff, each
// term is within relative
//   e_ij = expm1((D + 2.01) u_f a_ij + kFloatExpMaxRelError + 1.01 u_f)
// of w_j exp(-a_ij) (the differences within u_f |t|, the squares' sum within gamma_D, the exp, the
// product with the weight), and S_i within
//   sum_j |w_j| exp(-a_ij) (e_ij + 15.01 u_f (1 + e_ij) + (nPts / 16 + 2) 2^-52)
// (the runs' float sums, their double sums). Beyond a_ij = 86 the kernel is held at exp(-86), which
// adds up to |w_j| exp(-86); a product w_j exp(-a_ij) below the normal floats (2^-126) adds up to
// 2^-126 more.
void blockSumGaussianFloat(std::size_t D, const float* pts, std::size_t ptsStride, const float* w,
                           std::size_t nPts, const float* loc, std::size_t locStride, std::size_t nLoc,
                           double* sums);
// The sums of blockSumGaussianFloat and with them, for d < D (D at most 6),
//   grad[d * gradStride + i] += G_id = sum_{j < nPts} w[j] exp(-a_ij) (loc_id - pts_jd),
// each term's product w_j exp(-a_ij) (its error as above) multiplied by the float difference t =
// loc_id - pts_jd in a multiply-add, runs of 16 summed in single precision and each run's sum added to
// a double. Taking the floats as exact, each G_id is within
//   sum_j |w_j exp(-a_ij) t_ijd| (e_ij + 1.01 u_f + 15.01 u_f (1 + e_ij) + (nPts / 16 + 2) 2^-52)
// of the sum of its terms, with e_ij as for the sums; the terms held at exp(-86) and those below the
// normal floats add what they add to the sums times |t_ijd|.
void blockSumGaussianGradientFloat(std::size_t D, const float* pts, std::size_t ptsStride, const float* w,
                                   std::size_t nPts, const float* loc, std::size_t locStride,
                                   std::size_t nLoc, double* sums, double* grad, std::size_t gradStride);
// The sums of blockSumGaussianFloat and with them, for d < D (D at most 6), the sums of the variance
// derivative's factor in scaled units,
//   grad[d * gradStride + i] += V_id = sum_{j < nPts} w[j] exp(-a_ij) f_ijd,  f_ijd = 1 - 2 t_ijd^2,
// t = loc_id - pts_jd the float difference, the factor formed as 1 - (t + t) t in one multiply-add
// (two roundings without FMA) and multiplied into each term's product w_j exp(-a_ij) in a
// multiply-add, runs of 16 summed in single precision and each run's sum added to a double. Taking
// the floats as exact, each V_id is within
//   sum_j |w_j| exp(-a_ij) (|f_ijd| (e_ij + 17.03 u_f + (nPts / 16 + 2) 2^-51) (1 + e_ij) + 6.02 u_f t_ijd^2)
// of the sum of its terms, with e_ij as for the sums (the difference's rounding moves 2 t^2 by
// 2.0001 u_f of itself, the factor's own rounding adds u_f of it without FMA and u_f of |f|, the
// products and the runs' sums 16 roundings); the terms held at exp(-86) and those below the normal
// floats add what they add to the sums times |f_ijd| (1 + 3.1 u_f).
void blockSumGaussianVarianceGradientFloat(std::size_t D, const float* pts, std::size_t ptsStride,
                                           const float* w, std::size_t nPts, const float* loc,
                                           std::size_t locStride, std::size_t nLoc, double* sums,
                                           double* grad, std::size_t gradStride);
extern const double kFloatExpMaxRelError;
extern const double kFloatUnitRoundoff;

// The terms of the log-likelihood gradient's direct sums over a block of point pairs, for the three
// kernels and the three kinds of derivative. With d = loc_i - pts_j (location minus point), the scales
// s as for the block sums (shared, or point j's own), the kernel without constant or per-point factor
// e_ij (Gaussian exp(-sum_k s_k d_k^2), Laplacian exp(-sum_k s_k |d_k|)) and the Epanechnikov factors
// f_k = max(0, 1 - s_k d_k^2), the term g_ijk of dimension k is
//   Position:   Gaussian -2 s_k d_k e;  Laplacian -sign(d_k) s_k e;
//               Epanechnikov -2 s_k d_k prod_{m != k} f_m where f_k > 0 (else 0)
//   Bandwidth:  Gaussian s_k (1 - 2 s_k d_k^2) e;  Laplacian s_k (1 - sign(d_k)^2 s_k) e / 2;
//               Epanechnikov s_k prod_m f_m
//   Weight:     k = 0 only: Gaussian and Laplacian -e; Epanechnikov -2 prod_{m != 0} f_m where f_0 > 0
// (sign(0) = sign(NaN) = 0), and the sums are
//   locTerms[k * locTermsStride + i] += sum_j w_j g_ijk   (unless locTerms is null)
//   ptsTerms[k * ptsTermsStride + j] += sum_i r_i g_ijk   (unless ptsTerms is null)
// for k below D (Weight: k = 0), leaving out the pairs with j = i + own when skipOwn. Layout as for
// the block sums: coordinate k of point j at pts[k * ptsStride + j], of location i at
// loc[k * locStride + i]. D is at least 1 and at most kGradientPairMaxDims.
//
// The sums run over the larger of the two sides in lanes, in groups of 8 whatever the target's width:
// an entry of the lane side sums its terms in order, an entry of the other side sums each of the 8
// lane positions over the groups in order and adds the 8 in a fixed tree, so that the targets with
// FMA agree bit for bit, each side's sums are the same whether or not the other side is asked for,
// and a pair's terms do not depend on how a caller groups the blocks. Each term is formed with a few
// roundings beyond those of e (see blockSumGaussian) and each sum is a plain sum of its terms.
enum class GradientPairKernel { Gaussian, Laplacian, Epanechnikov };
enum class GradientPairTerm { Position, Bandwidth, Weight };
struct GradientPairs {
  GradientPairKernel kernel;
  GradientPairTerm term;
  std::size_t D;
  const double* pts;
  std::size_t ptsStride;
  const double* w;  // nPts weights of the points
  std::size_t nPts;
  const double* scale;
  std::size_t scaleStride;  // 0: shared
  const double* loc;
  std::size_t locStride;
  const double* r;  // nLoc weights of the locations
  std::size_t nLoc;
  std::ptrdiff_t own;
  bool skipOwn;
  double* locTerms;
  std::size_t locTermsStride;
  double* ptsTerms;
  std::size_t ptsTermsStride;
};
constexpr std::size_t kGradientPairMaxDims = 16;
void gradientPairTerms(const GradientPairs& pairs);

// Truncated Gaussian series at n points x_i (coordinate d at x[d * xStride + i]) about a centre c,
// each point's value added to out[i]: with t = x_i - c,
//   hermiteSeries: sum_k coeffs[k] h_alpha_k(t),  h_alpha(t) = prod_d H_alpha_d(t_d) exp(-|t|^2)
//   taylorSeries:  sum_k coeffs[k] t^alpha_k
// (H_n the Hermite polynomials), over the terms of a graded list: term 0 is the constant, term k > 0
// its parent's times t_step[k], where that power then has exponent lastExponent[k]; order exceeds
// every exponent, and the list holds every multi-index of degree below it. Each point runs in a lane of its
// own with the operations of the scalar recurrences (multiply-adds fused where the target has FMA), so its
// value does not depend on the others; rounding as for the scalar sums, with exp within kVexpMaxRelError.
// scratch holds seriesScratchSize(terms) doubles.
struct SeriesTerms {
  std::size_t D, count, order;
  const unsigned* parent;
  const unsigned char* step;
  const unsigned char* lastExponent;
  const double* inverseFactorial;  // 1 / alpha_k! (for the sums over sources), or null for 1
  // The terms in nested order (the exponent of dimension 0 outermost, then
  // dimension 1, ...; every multi-index of degree below order), as indices
  // into the list; the values at many points then take one multiply-add per
  // term.
  const unsigned* nested;
};
std::size_t seriesScratchSize(const SeriesTerms& terms);
void hermiteSeries(const SeriesTerms& terms, const double* coeffs, const double* x, std::size_t xStride,
                   const double* centre, std::size_t n, double* out, double* scratch);
void taylorSeries(const SeriesTerms& terms, const double* coeffs, const double* x, std::size_t xStride,
                  const double* centre, std::size_t n, double* out, double* scratch);

// The coefficients of n sources x_j with weights w_j about a centre c, added to coeffs: with
// t_j = x_j - c and f_k = terms.inverseFactorial[k] (1 where null),
//   hermiteSources: coeffs[k] += f_k sum_j w_j h_alpha_k(t_j)   (local expansions)
//   taylorSources:  coeffs[k] += f_k sum_j w_j t_j^alpha_k      (far-field moments)
// Sources go one per lane in blocks of 8 whatever the target, each lane summing its own and the lanes
// added in a fixed tree at the end: the targets with FMA agree bit for bit, and each sum is within
// (n + 3) u of the sum of its terms' magnitudes beyond their own rounding. scratch holds
// sourceScratchSize(terms) doubles.
std::size_t sourceScratchSize(const SeriesTerms& terms);
void hermiteSources(const SeriesTerms& terms, const double* x, std::size_t xStride, const double* centre,
                    const double* w, std::size_t n, double* coeffs, double* scratch);
void taylorSources(const SeriesTerms& terms, const double* x, std::size_t xStride, const double* centre,
                   const double* w, std::size_t n, double* coeffs, double* scratch);

// The instruction sets the loops are compiled for. Generic is the baseline of the architecture
// (SSE2 on x86-64), always available.
enum class VectorTarget { Generic, Avx2, Avx512 };

// One target's loops, with the signatures above.
struct VectorKernels {
  void (*vexp)(const double*, double*, std::size_t);
  void (*gaussian)(std::size_t, const double*, std::size_t, const double*, std::size_t, const double*,
                   std::size_t, const double*, std::size_t, std::size_t, double*);
  void (*laplacian)(std::size_t, const double*, std::size_t, const double*, std::size_t, const double*,
                    std::size_t, const double*, std::size_t, std::size_t, double*);
  void (*epanechnikov)(std::size_t, const double*, std::size_t, const double*, std::size_t, const double*,
                       std::size_t, const double*, std::size_t, std::size_t, double*);
  void (*gaussianGradient)(std::size_t, const double*, std::size_t, const double*, std::size_t, const double*,
                           std::size_t, const double*, std::size_t, std::size_t, double*, double*,
                           std::size_t);
  void (*gaussianFloat)(std::size_t, const float*, std::size_t, const float*, std::size_t, const float*,
                        std::size_t, std::size_t, double*);
  void (*hermiteSeries)(const SeriesTerms&, const double*, const double*, std::size_t, const double*,
                        std::size_t, double*, double*);
  void (*taylorSeries)(const SeriesTerms&, const double*, const double*, std::size_t, const double*,
                       std::size_t, double*, double*);
  void (*hermiteSources)(const SeriesTerms&, const double*, std::size_t, const double*, const double*,
                         std::size_t, double*, double*);
  void (*taylorSources)(const SeriesTerms&, const double*, std::size_t, const double*, const double*,
                        std::size_t, double*, double*);
  void (*gaussianGradientFloat)(std::size_t, const float*, std::size_t, const float*, std::size_t,
                                const float*, std::size_t, std::size_t, double*, double*, std::size_t);
  void (*gaussianVarianceGradient)(std::size_t, const double*, std::size_t, const double*, std::size_t,
                                   const double*, std::size_t, const double*, std::size_t, std::size_t,
                                   double*, double*, std::size_t);
  void (*gaussianVarianceGradientFloat)(std::size_t, const float*, std::size_t, const float*, std::size_t,
                                        const float*, std::size_t, std::size_t, double*, double*,
                                        std::size_t);
  void (*gradientPairTerms)(const GradientPairs&);
  // blockSumRuns of each kernel, in the order of the block sums above.
  using RunsSum = void (*)(std::size_t, const double*, std::size_t, const double*, std::size_t, std::size_t,
                           const double*, std::size_t, const double*, std::size_t, std::size_t, double*,
                           double*);
  RunsSum gaussianRuns, laplacianRuns, epanechnikovRuns;
  // pairBounds of the Gaussian and the Laplacian.
  void (*gaussianBounds)(std::size_t, const PairBoxes&, double*, double*);
  void (*laplacianBounds)(std::size_t, const PairBoxes&, double*, double*);
};

// Whether this processor and operating system can run target t (and this build holds it).
bool vectorTargetSupported(VectorTarget t);
// Target t's loops; only for a supported target (tests and benchmarks compare them).
const VectorKernels& vectorKernels(VectorTarget t);
// The target the functions above dispatch to: the widest supported one, or, where the environment
// variable DENSITYTREES_VECTOR names a target when the first call is made, the widest supported one
// not wider than it (vectorTargetCappedAt). Read once per process.
VectorTarget activeVectorTarget();
// The widest supported target not wider than the one `cap` names ("generic", "avx2", "avx512"); the
// widest supported one when cap is null, empty or names none of them.
VectorTarget vectorTargetCappedAt(const char* cap);
// "generic", "avx2", "avx512".
const char* vectorTargetName(VectorTarget t);

}  // namespace dt
