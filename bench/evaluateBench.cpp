// Dual-tree density evaluation at tolerance 1e-3 against the plain exact
// double loop over all point pairs, measured in the same run: Gaussian kernel,
// equal weights, shared bandwidth (Silverman's rule), clustered data (three
// Gaussian blobs of different widths), N = M in {10^4, 10^5, 10^6} and
// D in {1, 3, 5}.
//
// The exact loop runs over every location when it is predicted (from a timed
// subsample of locations) to take under a minute; otherwise its time is
// extrapolated from that subsample, marked "~". The largest relative error is
// measured against exact values at every location, or at the subsample.
// Each case runs in its own process, so that the peak memory printed
// (ru_maxrss) is the case's own.
//
// A case whose evaluation takes longer than the time limit is reported as
// such and not measured further.
//
// Usage: bench_evaluate [maxErr [limit seconds [bandwidth factor [largest N]]]]
// (defaults 1e-3, 270, 1, 10^6): the factor scales Silverman's bandwidth
// (the standard deviation), to show how the speed depends on it.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "benchData.h"
#include "treecore/trees/TreeStorage.h"

namespace {

using Index = BallTree::index;
using Clock = std::chrono::steady_clock;
using benchdata::blobs;
using benchdata::seconds;
using benchdata::silvermanVariance;

// The plain exact sum at location i: every density point, one pass.
double exactAt(Index D, Index N, const double* points, const double* w, const double* invVar, double Z,
               const double* y) {
  double sum = 0;
  for (Index j = 0; j < N; ++j) {
    const double* x = points + size_t(j) * D;
    double e = 0;
    for (Index d = 0; d < D; ++d) {
      const double diff = y[d] - x[d];
      e += diff * diff * invVar[d];
    }
    sum += w[j] * std::exp(-0.5 * e);
  }
  return sum / Z;
}

// The case running in this process, for the time-limit message.
char overTime[160];

void onTimeLimit(int) {
  const ssize_t written = write(STDOUT_FILENO, overTime, std::strlen(overTime));
  (void)written;
  _exit(0);
}

void runCase(Index D, Index N, double maxErr, unsigned limit, double factor) {
  const Index M = N;
  // From 10^6 points on, the evaluation runs at the first 1% of the locations
  // and its time is scaled up to all M (marked "~"): a sparser location tree
  // settles less per location, so the figure errs on the slow side.
  const Index evaluated = (N >= 1000000) ? M / 100 : M;
  const std::vector<double> points = blobs(D, N, 1000 + D), locs = blobs(D, M, 2000 + D);
  const std::vector<double> w(N, 1.0 / N), ones(M, 1.0);
  std::vector<double> var = silvermanVariance(D, N, points);
  for (double& v : var) v *= factor * factor;

  auto t0 = Clock::now();
  DensityStorage ds =
      DensityStorage::build(D, N, points.data(), w.data(), var.data(), 1, BallTreeDensity::Gaussian);
  BallTreeStorage ls = BallTreeStorage::build(D, evaluated, locs.data(), ones.data());
  const double buildTime = seconds(t0);
  BallTreeDensity dens = ds.view();
  BallTree at = ls.view();
  std::vector<double> out(evaluated);
  std::snprintf(overTime, sizeof overTime, "%8u %2u %9.3f  evaluate did not finish within %u s\n", N, D,
                buildTime, limit);
  signal(SIGALRM, onTimeLimit);
  alarm(limit);
  t0 = Clock::now();
  dens.evaluate(at, out.data(), maxErr, false);
  const double evalTime = seconds(t0) * (double(M) / evaluated);
  alarm(0);

  // The exact loop: timed on a subsample first, over every location when that
  // predicts under a minute.
  std::vector<double> invVar(D);
  double Z = std::pow(2 * M_PI, D / 2.0);
  for (Index d = 0; d < D; ++d) {
    invVar[d] = 1 / var[d];
    Z *= std::sqrt(var[d]);
  }
  const Index sample = std::min<Index>(evaluated, 1000);
  const Index stride = evaluated / sample;
  std::vector<double> exact(evaluated, -1.0);
  t0 = Clock::now();
  for (Index s = 0; s < sample; ++s) {
    const Index i = s * stride;
    exact[i] = exactAt(D, N, points.data(), w.data(), invVar.data(), Z, &locs[size_t(i) * D]);
  }
  const double perLocation = seconds(t0) / sample;
  double exactTime = perLocation * M;
  bool extrapolated = true;
  if (exactTime < 60.0 && sample < M && evaluated == M) {
    t0 = Clock::now();
    for (Index i = 0; i < M; ++i)
      exact[i] = exactAt(D, N, points.data(), w.data(), invVar.data(), Z, &locs[size_t(i) * D]);
    exactTime = seconds(t0);
    extrapolated = false;
  } else if (sample == M) {
    extrapolated = false;
  }
  double worst = 0;
  Index checked = 0;
  for (Index i = 0; i < evaluated; ++i) {
    if (exact[i] < 0) continue;
    ++checked;
    worst = std::max(worst, std::fabs(out[i] - exact[i]) / exact[i]);
  }

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double peakMB = double(usage.ru_maxrss) / 1024.0;
  std::printf("%8u %2u %9.3f %c%9.3f %c%10.2f %9.1f %9.1f %11.2e %8u %9.1f %8.0f\n", N, D, buildTime,
              evaluated < M ? '~' : ' ', evalTime, extrapolated ? '~' : ' ', exactTime, exactTime / evalTime,
              exactTime / (evalTime + buildTime), worst, checked, peakMB, 1024.0 * 1024.0 * peakMB / (N + M));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const double maxErr = argc > 1 ? std::atof(argv[1]) : 1e-3;
  const unsigned limit = argc > 2 ? unsigned(std::atoi(argv[2])) : 270u;
  const double factor = argc > 3 ? std::atof(argv[3]) : 1.0;
  const double largest = argc > 4 ? std::atof(argv[4]) : 1e6;
  std::printf(
      "dual-tree evaluate (maxErr %g) vs the exact double loop; Gaussian, equal weights, three blobs;\n"
      "bandwidth %g x Silverman's rule\n",
      maxErr, factor);
  std::printf("%8s %2s %9s %11s %11s %9s %9s %11s %8s %9s %8s\n", "N=M", "D", "build s", "evaluate s",
              "exact s", "ratio", "ratio+bld", "max relerr", "checked", "peak MB", "B/point");
  std::fflush(stdout);
  for (Index N : {10000u, 100000u, 1000000u}) {
    if (N > largest) break;
    for (Index D : {1u, 3u, 5u}) {
      const pid_t child = fork();
      if (child == 0) {
        runCase(D, N, maxErr, limit, factor);
        _exit(0);
      }
      int status = 0;
      waitpid(child, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("%8u %2u  case failed\n", N, D);
    }
  }
  std::printf(
      "~ exact: extrapolated from 1000 evenly spaced locations, where max relerr is then measured\n"
      "~ evaluate: measured at 1%% of the locations (all density points), scaled to all\n");
  return 0;
}
