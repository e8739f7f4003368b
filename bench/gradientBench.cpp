// The log-likelihood gradient's default method (llGrad, the bounds method; kind Position, both sides)
// at tolEval = tolGrad = 1e-3 against the exact vectorised gradient loop measured in the same run:
// Gaussian kernel, equal weights (1/N for the kernels, 1/M for the locations), shared bandwidth
// (Silverman's rule), clustered data (three Gaussian blobs of different widths), N = M, one thread
// unless DENSITYTREES_THREADS says otherwise, in 1-D, 3-D and 5-D.
//
// The exact loop is two passes of the dispatched gradient block sums (bench/exactLoop.h: blocks of
// locations in vector registers, tiles of points in cache, the machine's widest vector unit): the
// location side with the density p, and the density side, the same work with the roles swapped. As
// in the series table it is timed over S = 5000 evenly spaced locations and its time scaled to all M
// and doubled; its ns per pair is printed.
//
// The errors are measured at 200 of those locations (location side) and at 200 evenly spaced density
// points (density side) against a long double loop written here over every pair, as the largest
// error of an entry over the tolerance's own scale (own weight x the other side's total weight x
// tolGrad). The counts of the gradient pass's walk (pairs visited, settled, summed directly) tell whether a
// change moved any settling decision.
//
// Usage: bench_gradient [N [dimensions [repeats]]] (defaults 10^5, "1,3,5", 1); with repeats > 1
// the times are medians; with 0 only the default method runs (for profiling). DENSITYTREES_VECTOR=avx2 caps
// the vector unit.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "benchData.h"
#include "exactLoop.h"
#include "treecore/gradient/DensityGradient.h"
#include "treecore/kernels/VectorMath.h"
#include "treecore/parallel/Parallel.h"
#include "treecore/trees/TreeStorage.h"

namespace {

using Index = BallTree::index;
using benchdata::Clock;
using benchdata::seconds;

constexpr double TOL = 1e-3;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void runCase(Index D, Index N, unsigned repeats, unsigned threads) {
  const Index M = N;
  const std::vector<double> x = benchdata::blobs(D, N, 1000 + D), y = benchdata::blobs(D, M, 2000 + D);
  const std::vector<double> w(N, 1.0 / N), u(M, 1.0 / M);
  const std::vector<double> var = benchdata::silvermanVariance(D, N, x);
  DensityStorage ds =
      DensityStorage::build(D, N, x.data(), w.data(), var.data(), 1, BallTreeDensity::Gaussian);
  BallTreeStorage ls = BallTreeStorage::build(D, M, y.data(), u.data());
  const BallTreeDensity dens = ds.view();
  const BallTree at = ls.view();

  // The exact loop's first pass at the sample.
  const Index S = std::min<Index>(M, 5000), stride = M / S;
  std::vector<double> ys(size_t(D) * S);
  for (Index s = 0; s < S; ++s)
    for (Index d = 0; d < D; ++d) ys[size_t(s) * D + d] = y[size_t(s * stride) * D + d];
  std::vector<double> scale(D), sums(S), moments(size_t(D) * S);
  for (Index d = 0; d < D; ++d) scale[d] = 1 / (2 * var[d]);
  std::vector<double> exactTimes, boundsTimes;
  std::vector<double> gD(size_t(D) * N), gA(size_t(D) * M);
  traversal::Stats gradStats, evalStats;
  const bool boundsOnly = repeats == 0;
  for (unsigned r = 0; r < std::max(repeats, 1u); ++r) {
    auto t0 = Clock::now();
    if (!boundsOnly)
      exactloop::gaussianGradientSums(D, N, x.data(), w.data(), scale.data(), S, ys.data(), sums.data(),
                                      moments.data(), threads);
    exactTimes.push_back(2 * seconds(t0) * double(M) / double(S));

    std::fill(gD.begin(), gD.end(), 0.0);
    std::fill(gA.begin(), gA.end(), 0.0);
    t0 = Clock::now();
    GradientEvaluation run(dens, at, gD.data(), gA.data(), false);
    run.llGrad(TOL, TOL, BallTreeDensity::Position, threads);
    boundsTimes.push_back(seconds(t0));
    gradStats = run.stats;
    evalStats = run.evaluation.stats;
  }
  if (boundsOnly) {
    std::printf("%2u %8u bounds %.2f s: %llu visits, %llu settled, %llu direct\n", D, N, boundsTimes[0],
                (unsigned long long)gradStats.visits, (unsigned long long)gradStats.settled,
                (unsigned long long)gradStats.baseCases);
    return;
  }
  const double exactTime = median(exactTimes), boundsTime = median(boundsTimes);
  const double nsPerPair = exactTime / (2.0 * double(N) * double(M)) * 1e9;

  // Errors against a long double loop: p at every location (the vectorised exact sums on all threads,
  // then refined where sampled), the terms at the sampled entries.
  std::vector<double> p(M);
  exactloop::exactSums(exactloop::Kernel::Gaussian, D, N, x.data(), w.data(), scale.data(), M, y.data(),
                       p.data(), std::max(1u, std::thread::hardware_concurrency()));
  // The weighted terms u_i w_j dK/dy_d / p_i of pair (i, j) in every dimension, added to sum.
  auto addTerms = [&](Index i, Index j, long double sign, std::vector<long double>& sum) {
    long double e = 0;
    for (Index k = 0; k < D; ++k) {
      const long double t = (long double)y[size_t(i) * D + k] - x[size_t(j) * D + k];
      e += t * t / (2 * (long double)var[k]);
    }
    const long double c = u[i] * w[j] * std::exp(-e) / p[i];
    for (Index d = 0; d < D; ++d)
      sum[d] += sign * c * -((long double)y[size_t(i) * D + d] - x[size_t(j) * D + d]) / var[d];
  };
  double errA = 0, errD = 0;
  std::vector<long double> sum(D);
  for (Index s = 0; s < S; s += std::max<Index>(1, S / 200)) {
    const Index i = s * stride;
    std::fill(sum.begin(), sum.end(), 0.0L);
    for (Index j = 0; j < N; ++j) addTerms(i, j, 1, sum);
    for (Index d = 0; d < D; ++d)
      errA = std::max(errA, double(std::fabs(gA[size_t(i) * D + d] - sum[d])) / (u[i] * TOL));
  }
  for (Index j = 0; j < N; j += std::max<Index>(1, N / 200)) {
    std::fill(sum.begin(), sum.end(), 0.0L);
    for (Index i = 0; i < M; ++i) addTerms(i, j, -1, sum);
    for (Index d = 0; d < D; ++d)
      errD = std::max(errD, double(std::fabs(gD[size_t(j) * D + d] - sum[d])) / (w[j] * TOL));
  }

  std::printf("%2u %8u %8.2f %7.3f %8.2f %6.2fx %12llu %11llu %11llu %9.2f %9.2f\n", D, N, exactTime,
              nsPerPair, boundsTime, exactTime / boundsTime, (unsigned long long)gradStats.visits,
              (unsigned long long)gradStats.settled, (unsigned long long)gradStats.baseCases, errD, errA);
  std::printf("   evaluation pass: %llu visits, %llu settled, %llu direct\n",
              (unsigned long long)evalStats.visits, (unsigned long long)evalStats.settled,
              (unsigned long long)evalStats.baseCases);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Index N = argc > 1 ? Index(std::atof(argv[1])) : 100000;
  const std::string dims = argc > 2 ? argv[2] : "1,3,5";
  const unsigned repeats = argc > 3 ? unsigned(std::max(0, std::atoi(argv[3]))) : 1;
  const unsigned threads = parallel::threadCount();
  std::printf(
      "llGrad default (bounds; Position, both sides, tolEval = tolGrad = %g) vs the exact vectorised\n"
      "gradient loop; Gaussian, equal weights, three blobs, Silverman's bandwidth; %u thread(s), vector "
      "unit %s\n",
      TOL, threads, dt::vectorTargetName(dt::activeVectorTarget()));
  std::printf("%2s %8s %8s %7s %8s %7s %12s %11s %11s %9s %9s\n", " D", "N=M", "exact s", "ns/pair",
              "bounds s", "speed", "visits", "settled", "direct", "err/tol D", "err/tol L");
  size_t at = 0;
  while (at < dims.size()) {
    const size_t comma = dims.find(',', at);
    const std::string one = dims.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    runCase(Index(std::atoi(one.c_str())), N, repeats, threads);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  std::printf(
      "exact s: two passes of the vectorised gradient sums, timed at 5000 locations and scaled;\n"
      "ns/pair: per point pair and pass. speed: exact s / bounds s.\n"
      "err/tol: largest error of an entry / (own weight x other side's total weight x tolGrad), at 200\n"
      "entries of each side against a long double loop.\n");
  return 0;
}
