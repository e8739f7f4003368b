// The series evaluation ('Method', 'series') against the exact double loop,
// measured in the same run: Gaussian kernel, equal weights, three blobs,
// Silverman's bandwidth (and a factor of it), N = M in {10^4, 10^5, 10^6},
// D in {1, 2, 3, 5}, one thread and all threads.
//
// The exact loop is the project's baseline (bench/exactLoop.h): points and
// locations laid out by dimension, through the dispatched vectorised block
// sums of treecore/kernels/VectorMath, which the evaluation's direct sums use
// too. Its ns per point pair is printed. It runs over every location when
// that takes under 20 s; otherwise over 2000 evenly spaced locations, its time
// extrapolated to all (marked "~"), and the error is measured there. From
// 10^6 points on only the main rows run (tol 1e-3, Silverman's bandwidth, one
// thread and all threads).
//
// Each case runs in its own process, so that the peak memory printed
// (ru_maxrss) is the case's own; a case whose evaluation takes longer than
// the time limit is reported as such.
//
// Usage: bench_series [limit seconds [largest N [threads [extras]]]]
// (defaults 270, 10^6, all the machine's threads for the last column;
// "extras": only the product integral and the gradient).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "benchData.h"
#include "exactLoop.h"
#include "treecore/kernels/Kernels.h"
#include "treecore/kernels/VectorMath.h"
#include "treecore/parallel/Parallel.h"
#include "treecore/series/SeriesEvaluation.h"
#include "treecore/series/SeriesGradient.h"
#include "treecore/series/SeriesProduct.h"
#include "treecore/trees/TreeStorage.h"

namespace {

using Index = BallTree::index;
using benchdata::Clock;
using benchdata::seconds;

char overTime[200];
void onTimeLimit(int) {
  const ssize_t written = write(STDOUT_FILENO, overTime, std::strlen(overTime));
  (void)written;
  _exit(0);
}

struct Row {
  double factor, tol, absFactor;  // bandwidth factor, relative tolerance, AbsTol / largest value
  unsigned threads;
};

void runCase(Index D, Index N, const Row& row, unsigned limit) {
  const Index M = N;
  const std::vector<double> points = benchdata::blobs(D, N, 1000 + D),
                            locs = benchdata::blobs(D, M, 2000 + D);
  const std::vector<double> w(N, 1.0 / N), ones(M, 1.0);
  std::vector<double> var = benchdata::silvermanVariance(D, N, points);
  for (double& v : var) v *= row.factor * row.factor;
  DensityStorage ds =
      DensityStorage::build(D, N, points.data(), w.data(), var.data(), 1, BallTreeDensity::Gaussian);
  BallTreeStorage ls = BallTreeStorage::build(D, M, locs.data(), ones.data());
  const BallTreeDensity dens = ds.view();
  const BallTree at = ls.view();

  // The exact loop at the sampled locations (all of them when it is quick).
  std::vector<double> scale(D);
  double Z = std::pow(kernels::TWO_PI, D / 2.0);
  for (Index d = 0; d < D; ++d) {
    scale[d] = 1 / (2 * var[d]);
    Z *= std::sqrt(var[d]);
  }
  auto exactLoop = [&](const std::vector<Index>& which, std::vector<double>& values) {
    const size_t S = which.size();
    std::vector<double> y(size_t(D) * S);
    for (size_t s = 0; s < S; ++s)
      for (Index d = 0; d < D; ++d) y[s * D + d] = locs[size_t(which[s]) * D + d];
    values.assign(S, 0.0);
    const auto t0 = Clock::now();
    exactloop::exactSums(exactloop::Kernel::Gaussian, D, N, points.data(), w.data(), scale.data(), S,
                         y.data(), values.data(), 1);
    for (double& v : values) v /= Z;
    return seconds(t0);
  };
  std::vector<Index> sample;
  const Index S = std::min<Index>(M, 2000);
  for (Index s = 0; s < S; ++s) sample.push_back(Index(uint64_t(s) * M / S));
  std::vector<double> exact;
  double exactTime = exactLoop(sample, exact) * double(M) / S;
  const double nsPerPair = exactTime / (double(N) * M) * 1e9;
  bool extrapolated = S < M;
  if (extrapolated && exactTime < 20) {
    sample.resize(M);
    for (Index i = 0; i < M; ++i) sample[i] = i;
    exactTime = exactLoop(sample, exact);
    extrapolated = false;
  }
  double peak = 0;
  for (double v : exact) peak = std::max(peak, v);
  const double absTol = row.absFactor * peak;

  std::snprintf(overTime, sizeof overTime, "%8u %2u %5.2f %6.0e %7.0e %3u  did not finish within %u s\n", N,
                D, row.factor, row.tol, absTol, row.threads, limit);
  signal(SIGALRM, onTimeLimit);
  alarm(limit);
  std::vector<double> out(M);
  const auto t0 = Clock::now();
  const traversal::Stats counts = series::evaluate(dens, at, out.data(), {row.tol, absTol, row.threads});
  const double seriesTime = seconds(t0);
  alarm(0);

  double worst = 0, worstAllowed = 0;
  for (size_t s = 0; s < sample.size(); ++s) {
    const double err = std::fabs(out[sample[s]] - exact[s]);
    worst = std::max(worst, err / exact[s]);
    worstAllowed = std::max(worstAllowed, err / (row.tol * exact[s] + absTol));
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%8u %2u %5.2f %6.0e %7.0e %3u %9.3f %c%9.2f %6.2f %9.1f %10.2e %7.3f %8.0f   %.1e %.1e\n", N,
              D, row.factor, row.tol, absTol, row.threads, seriesTime, extrapolated ? '~' : ' ', exactTime,
              nsPerPair, exactTime / seriesTime, worst, worstAllowed, double(usage.ru_maxrss) / 1024.0,
              double(counts.directPairs), double(counts.farFields + counts.locals + counts.translations));
  std::fflush(stdout);
}

// squaredDifferenceIntegral's series method against the exact closed form
// (three sums over every point pair of the kernel with the summed variances,
// through the same direct kernel), D = 2; the exact sums are timed over 2000
// of the second density's points and scaled up.
void runProductCase(Index D, Index N) {
  const std::vector<double> a = benchdata::blobs(D, N, 3000 + D), b = benchdata::blobs(D, N, 4000 + D);
  const std::vector<double> w(N, 1.0 / N);
  const std::vector<double> var = benchdata::silvermanVariance(D, N, a);
  DensityStorage sa =
      DensityStorage::build(D, N, a.data(), w.data(), var.data(), 1, BallTreeDensity::Gaussian);
  DensityStorage sb =
      DensityStorage::build(D, N, b.data(), w.data(), var.data(), 1, BallTreeDensity::Gaussian);
  const BallTreeDensity pa = sa.view(), pb = sb.view();
  auto t0 = Clock::now();
  const double viaSeries = series::squaredDifferenceIntegral(pa, pb, 1e-3, 1);
  const double seriesTime = seconds(t0);
  // Exact: each mass sum_i u_i sum_j w_j N(y_i - x_j; 2v), over a sample of i.
  const Index S = std::min<Index>(N, 2000);
  std::vector<double> scale(D);
  double Z = std::pow(kernels::TWO_PI, D / 2.0);
  for (Index d = 0; d < D; ++d) {
    scale[d] = 1 / (4 * var[d]);
    Z *= std::sqrt(2 * var[d]);
  }
  auto columnsOf = [&](const std::vector<double>& rows, Index n) {
    std::vector<double> out(size_t(D) * n);
    for (Index i = 0; i < n; ++i)
      for (Index d = 0; d < D; ++d) out[size_t(i) * D + d] = rows[size_t(d) * n + i];
    return out;
  };
  auto soa = [&](const std::vector<double>& x, Index n, Index step) {
    std::vector<double> out(size_t(D) * n);
    for (Index i = 0; i < n; ++i)
      for (Index d = 0; d < D; ++d) out[size_t(d) * n + i] = x[size_t(i * step) * D + d];
    return out;
  };
  const std::vector<double> xa = soa(a, N, 1), xb = soa(b, N, 1), ya = soa(a, S, N / S),
                            yb = soa(b, S, N / S);
  auto mass = [&](const std::vector<double>& x, const std::vector<double>& y) {
    std::vector<double> sums(S, 0.0);
    const std::vector<double> xc = columnsOf(x, N), yc = columnsOf(y, S);
    exactloop::exactSums(exactloop::Kernel::Gaussian, D, N, xc.data(), w.data(), scale.data(), S, yc.data(),
                         sums.data(), 1);
    double m = 0;
    for (double v : sums) m += v;
    return m / S / Z;  // the points' weights are 1 / N, the sample's mean stands for their sum
  };
  t0 = Clock::now();
  const double sampled = mass(xa, ya) + mass(xb, yb) + 2 * mass(xa, yb);
  const double exactTime = seconds(t0) * double(N) / S;
  std::printf(
      "ISD  N %u D %u: series %.3f s, exact ~%.1f s (%.2f ns/pair), ratio %.1f (value %.4e; masses %.4e)\n",
      N, D, seriesTime, exactTime, exactTime / (3.0 * N * N) * 1e9, exactTime / seriesTime, viaSeries,
      sampled);
  std::fflush(stdout);
}

// densityGradient's series method ('position', both sides) against the exact
// gradient through the vectorised gradient sums: one pass over every pair for
// the density and the location side, one more for the density side (the same
// work with the roles swapped), timed as twice the first pass at 2000
// locations, scaled to all, on the same number of threads. The time of the
// series densities alone (at the tolerance the gradient asks of them) is
// printed apart from that of the derivative sums.
void runGradientCase(Index D, Index N, unsigned threads) {
  const std::vector<double> x = benchdata::blobs(D, N, 1000 + D), y = benchdata::blobs(D, N, 2000 + D);
  const std::vector<double> w(N, 1.0 / N), ones(N, 1.0);
  const std::vector<double> var = benchdata::silvermanVariance(D, N, x);
  DensityStorage ds =
      DensityStorage::build(D, N, x.data(), w.data(), var.data(), 1, BallTreeDensity::Gaussian);
  BallTreeStorage ls = BallTreeStorage::build(D, N, y.data(), ones.data());
  const BallTreeDensity dens = ds.view();
  const BallTree at = ls.view();
  std::vector<double> gD(size_t(D) * N, 0.0), gA(size_t(D) * N, 0.0);
  // The density part alone: the series kernel sums at the tolerance the gradient asks of them.
  std::vector<double> p(N);
  auto t0 = Clock::now();
  series::kernelSums(dens, at, p.data(), {series::densityTolerance(1e-3), 0.0, threads});
  const double densityTime = seconds(t0);
  t0 = Clock::now();
  series::gradient(dens, at, gD.data(), gA.data(), 1e-3, BallTreeDensity::Position, threads, false);
  const double seriesTime = seconds(t0);
  // The exact gradient at 2000 locations: the density and its gradient sums in one pass of the
  // vectorised block sums.
  const Index S = std::min<Index>(N, 2000);
  std::vector<double> px(size_t(D) * N), scale(D), ys(size_t(D) * S), sums(S, 0.0), grad(size_t(D) * S, 0.0);
  for (Index d = 0; d < D; ++d) {
    scale[d] = 1 / (2 * var[d]);
    for (Index j = 0; j < N; ++j) px[size_t(d) * N + j] = x[size_t(j) * D + d];
    for (Index s = 0; s < S; ++s) ys[size_t(d) * S + s] = y[size_t(s * (N / S)) * D + d];
  }
  // On as many threads as the series gradient, in fixed chunks of the sampled locations.
  const size_t chunks = 64;
  t0 = Clock::now();
  parallel::forChunks(chunks, threads, [&](size_t, size_t b, size_t e) {
    for (size_t c = b; c < e; ++c) {
      const size_t begin = c * S / chunks, end = (c + 1) * S / chunks;
      dt::blockSumGaussianGradient(D, px.data(), N, w.data(), N, scale.data(), 0, ys.data() + begin, S,
                                   end - begin, sums.data() + begin, grad.data() + begin, S);
    }
  });
  double check = 0;
  for (Index s = 0; s < S; ++s) check += -2 * grad[s] / sums[s];
  const double exactTime = 2 * seconds(t0) * double(N) / S;
  std::printf(
      "grad N %u D %u threads %u: series %.3f s (density %.3f s, derivative sums ~%.3f s), exact ~%.1f s "
      "(%.2f ns/pair), ratio %.2f (check %.3g)\n",
      N, D, threads, seriesTime, densityTime, seriesTime - densityTime, exactTime,
      exactTime / (double(N) * N) * 1e9, exactTime / seriesTime, check);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned limit = argc > 1 ? unsigned(std::atoi(argv[1])) : 270u;
  const double largest = argc > 2 ? std::atof(argv[2]) : 1e6;
  const unsigned all = argc > 3 ? unsigned(std::atoi(argv[3])) : parallel::threadCount();
  std::printf(
      "series evaluation vs the exact blocked loop; Gaussian, equal weights, three blobs, N = M\n"
      "bw: factor of Silverman's bandwidth; abs: AbsTol; err/allowed: largest |error| / (tol x exact + "
      "AbsTol)\n");
  std::printf("%8s %2s %5s %6s %7s %3s %9s %10s %6s %9s %10s %7s %8s   %s\n", "N=M", "D", "bw", "tol", "abs",
              "thr", "series s", "exact s", "ns/pr", "ratio", "max relerr", "err/all", "peak MB",
              "direct pairs, expansions");
  std::fflush(stdout);
  std::vector<Row> rows = {{1.0, 1e-3, 0, 1}, {0.2, 1e-3, 0, 1}, {1.0, 1e-2, 0, 1}, {1.0, 1e-3, 1e-4, 1}};
  if (all > 1) rows.push_back({1.0, 1e-3, 0, all});
  const bool extrasOnly = argc > 4 && std::strcmp(argv[4], "extras") == 0;
  for (Index N : {10000u, 100000u, 1000000u}) {
    if (N > largest || extrasOnly) break;
    for (Index D : {1u, 2u, 3u, 5u}) {
      for (const Row& row : rows) {
        if (N >= 1000000 && !(row.factor == 1.0 && row.tol == 1e-3 && row.absFactor == 0)) continue;
        std::fflush(stdout);
        std::fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
          runCase(D, N, row, limit);
          _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("%8u %2u  case failed\n", N, D);
      }
    }
  }
  std::printf(
      "~ exact: extrapolated from 2000 evenly spaced locations, where the errors are then measured\n");
  if (largest >= 100000) {
    for (unsigned which = 0; which < (all > 1 ? 3u : 2u); ++which) {
      std::fflush(stdout);
      const pid_t child = fork();
      if (child == 0) {
        if (which == 0)
          runProductCase(2, 100000);
        else
          runGradientCase(3, 100000, which == 1 ? 1 : all);
        _exit(0);
      }
      int status = 0;
      waitpid(child, &status, 0);
    }
  }
  return 0;
}
