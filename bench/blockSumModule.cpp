// A benchmark module: the block kernel sums as an Octave module runs them, to be built with the flags
// the package uses (no machine flags) and again with -march=native, and timed from Octave
// (bench/moduleKernels.m).
//
//   sums = blockSumModule(kernel, points, weights, scales, locations, mode)
//     kernel     0 Gaussian, 1 Laplacian, 2 Epanechnikov
//     points     D x N double, the points as columns
//     weights    N doubles
//     scales     D doubles, the per-dimension scales the block sums take (1 / (2 variance) for the
//                Gaussian, 1 / scale for the Laplacian, 1 / half-width^2 for the Epanechnikov)
//     locations  D x M double
//     mode       0 a plain scalar loop with the C library's exp (this module's flags); 1 the dispatched
//                block sum, one thread; 2, 3, 4 the generic, AVX2 or AVX-512 target's (an error where
//                this processor lacks it); 5 the exact loop of bench/exactLoop.h on all threads;
//                6 and 7 (Gaussian only) the exact gradient loops of bench/exactLoop.h on all threads:
//                6 the position-gradient sums, 7 the variance-gradient sums
//     sums       M x 1, the unnormalised kernel sums
//   [sums, moments] = blockSumModule(0, points, weights, scales, locations, 6 or 7)
//     moments    D x M: mode 6 sum_j w_j K_ij s_d (y_id - x_jd), mode 7 sum_j w_j K_ij (y_id - x_jd)^2
//   name = blockSumModule()  the dispatched target's name
#include <cmath>
#include <vector>

#include "exactLoop.h"
#include "mex.h"

// Only the entry leaves the module, as with the plug-ins.
#define DT_BENCH_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void fail(const char* what) { mexErrMsgIdAndTxt("densitytrees:badInput", "blockSumModule: %s", what); }

bool isReal(const mxArray* a) { return mxIsDouble(a) && !mxIsComplex(a) && !mxIsSparse(a); }

}  // namespace

DT_BENCH_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs == 0) {
    plhs[0] = mxCreateString(dt::vectorTargetName(dt::activeVectorTarget()));
    return;
  }
  if (nrhs != 6 || nlhs > 2) fail("expects 6 inputs and gives at most 2 outputs");
  for (int i = 0; i < 6; ++i)
    if (!isReal(prhs[i])) fail("every input must be a real double array");
  if (mxGetNumberOfElements(prhs[0]) != 1 || mxGetNumberOfElements(prhs[5]) != 1)
    fail("kernel and mode must be scalars");
  const double kernelValue = mxGetScalar(prhs[0]), mode = mxGetScalar(prhs[5]);
  if (kernelValue != 0 && kernelValue != 1 && kernelValue != 2) fail("kernel must be 0, 1 or 2");
  if (!(mode >= 0 && mode <= 7 && mode == std::floor(mode))) fail("mode must be 0 to 7");
  if (mode >= 6 && kernelValue != 0) fail("the gradient loops are Gaussian only");
  if (mode < 6 && nlhs > 1) fail("only modes 6 and 7 give a second output");
  const size_t D = mxGetM(prhs[1]), N = mxGetN(prhs[1]), M = mxGetN(prhs[4]);
  if (mxGetM(prhs[4]) != D) fail("locations must have as many rows as points");
  if (mxGetNumberOfElements(prhs[2]) != N) fail("weights must hold one value per point");
  if (mxGetNumberOfElements(prhs[3]) != D) fail("scales must hold one value per dimension");
  const auto kernel = static_cast<exactloop::Kernel>(int(kernelValue));
  const double *points = mxGetPr(prhs[1]), *w = mxGetPr(prhs[2]), *scale = mxGetPr(prhs[3]),
               *locations = mxGetPr(prhs[4]);
  plhs[0] = mxCreateDoubleMatrix(M, 1, mxREAL);
  double* out = mxGetPr(plhs[0]);

  if (mode == 7 && D > 8) fail("the variance-gradient loop takes at most 8 dimensions");
  if (mode >= 6) {
    plhs[1] = mxCreateDoubleMatrix(D, M, mxREAL);
    std::vector<double> rows(D * M);
    if (mode == 6)
      exactloop::gaussianGradientSums(D, N, points, w, scale, M, locations, out, rows.data(),
                                      parallel::threadCount());
    else
      exactloop::gaussianBandwidthSums(D, N, points, w, scale, M, locations, out, rows.data(),
                                       parallel::threadCount());
    double* moments = mxGetPr(plhs[1]);
    for (size_t i = 0; i < M; ++i)
      for (size_t d = 0; d < D; ++d) moments[i * D + d] = rows[d * M + i];
  } else if (mode == 0) {
    exactloop::naiveSums(kernel, D, N, points, w, scale, M, locations, out);
  } else if (mode == 5) {
    exactloop::exactSums(kernel, D, N, points, w, scale, M, locations, out, parallel::threadCount());
  } else {
    auto sum = exactloop::blockSumOf(kernel);
    if (mode >= 2) {
      const auto target = static_cast<dt::VectorTarget>(int(mode) - 2);
      if (!dt::vectorTargetSupported(target)) fail("this processor lacks that target");
      sum = exactloop::blockSumOf(kernel, dt::vectorKernels(target));
    }
    const std::vector<double> pts = exactloop::rowsOf(D, N, points), loc = exactloop::rowsOf(D, M, locations);
    sum(D, pts.data(), N, w, N, scale, 0, loc.data(), M, M, out);
  }
}
