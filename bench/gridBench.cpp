// The grid method beside the series method and the exact vectorised loop of
// the same run: three Gaussian blobs, Silverman's bandwidth, equal weights,
// N = M. Each row prints the exact loop's time (measured on a sample of the
// locations and scaled to all of them) with its ns per pair, the series time
// and the grid's median time over several calls on one thread with their
// ratios to it, the locations the grid certified and handed on, its grid's
// size and peak memory, and the largest relative error of the grid's
// returned values on the sample against the exact loop. With more threads
// the row adds the grid's median time on them and its speed-up per core
// against its own one-thread time; the outlier row sets the same density
// with one point 10^3 bandwidths from the rest beside it.
//
// bench_grid [largest N (default 1000000)] [tolerance (default 1e-3)]
//            [threads (default 1)] [only D (default all)]
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "benchData.h"
#include "exactLoop.h"
#include "treecore/grid/GridTransform.h"
#include "treecore/kernels/VectorMath.h"
#include "treecore/series/SeriesEvaluation.h"
#include "treecore/trees/TreeStorage.h"

namespace {

using benchdata::Clock;
using benchdata::Index;
using benchdata::seconds;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The grid's median time over `repeats` calls on `threads` threads.
double gridTime(const BallTreeDensity& dens, const BallTree& at, double tol, unsigned threads, int repeats,
                std::vector<double>& out, grid::Stats& stats) {
  grid::Settings settings;
  settings.tol = tol;
  settings.threads = threads;
  std::vector<double> times;
  for (int k = 0; k < repeats; ++k) {
    const auto t0 = Clock::now();
    stats = grid::evaluate(dens, at, out.data(), settings);
    times.push_back(seconds(t0));
  }
  return median(times);
}

void row(Index D, Index N, double tol, unsigned threads, bool series, bool outlier) {
  const Index M = N;
  std::vector<double> points = benchdata::blobs(D, N, 1000 + D);
  const std::vector<double> locs = benchdata::blobs(D, M, 2000 + D);
  const std::vector<double> w(N, 1.0 / N), ones(M, 1.0);
  const std::vector<double> var = benchdata::silvermanVariance(D, N, points);
  DensityStorage ds =
      DensityStorage::build(D, N, points.data(), w.data(), var.data(), 1, BallTreeDensity::Gaussian);
  BallTreeStorage ls = BallTreeStorage::build(D, M, locs.data(), ones.data());
  const BallTreeDensity dens = ds.view();
  const BallTree at = ls.view();
  const int repeats = N >= 1000000 ? 3 : 7;
  // GRID_BENCH_PROFILE=k: the grid alone, k calls on `threads` threads (to
  // profile it).
  if (const char* profile = std::getenv("GRID_BENCH_PROFILE")) {
    std::vector<double> out(M);
    grid::Stats stats;
    std::printf("%u-D N=%u: grid %.4f s\n", D, N,
                gridTime(dens, at, tol, threads, std::atoi(profile), out, stats));
    return;
  }

  // The exact loop on evenly spaced locations.
  const size_t samples = std::min<size_t>(M, N >= 1000000 ? 1000 : 4000);
  std::vector<size_t> sample(samples);
  std::vector<double> y(samples * D), exact(samples);
  for (size_t s = 0; s < samples; ++s) {
    sample[s] = s * M / samples;
    for (Index d = 0; d < D; ++d) y[s * D + d] = locs[sample[s] * D + d];
  }
  std::vector<double> scale(D);
  double Z = 1;
  for (Index d = 0; d < D; ++d) {
    scale[d] = 1 / (2 * var[d]);
    Z *= std::sqrt(2 * M_PI * var[d]);
  }
  auto t0 = Clock::now();
  exactloop::exactSums(exactloop::Kernel::Gaussian, D, N, points.data(), w.data(), scale.data(), samples,
                       y.data(), exact.data(), 1);
  const double exactTime = seconds(t0) * double(M) / double(samples);
  for (double& v : exact) v /= Z;

  std::vector<double> out(M), seriesOut(M);
  grid::Stats stats;
  // The grid first: its fallbacks pay for the series method's set-up of the
  // density once; the series call after it does not look up the kept
  // set-up, and pays for its own.
  const double one = gridTime(dens, at, tol, 1, repeats, out, stats);
  double seriesTime = NAN;
  if (series) {
    series::Settings seriesSettings{tol, 0.0, 1};
    seriesSettings.keepSetup = false;
    t0 = Clock::now();
    series::evaluate(dens, at, seriesOut.data(), seriesSettings);
    seriesTime = seconds(t0);
  }
  double worst = 0;
  for (size_t s = 0; s < samples; ++s)
    worst = std::max(worst, std::fabs(out[sample[s]] - exact[s]) / exact[s]);

  std::printf(
      "%u-D N=M=%-8u tol %.0e | exact %9.3f s (%.3f ns/pair) | series %7.3f s (%6.0fx) | grid %7.4f s "
      "(%6.0fx) | certified %8zu, handed on %5zu | %zu nodes, %.0f MB, h/%.0f, P %d | worst rel. error "
      "%.1e\n",
      D, N, tol, exactTime, exactTime / (double(N) * M) * 1e9, seriesTime, exactTime / seriesTime, one,
      exactTime / one, stats.certified, stats.fallbacks, stats.gridNodes, double(stats.memory) / 1e6,
      1 / stats.spacing, stats.order, worst);
  if (threads > 1) {
    std::vector<double> many(M);
    grid::Stats manyStats;
    const double t = gridTime(dens, at, tol, threads, repeats, many, manyStats);
    std::printf(
        "    %u threads: grid %7.4f s (%6.0fx the exact loop on one), %.1fx its one-thread time, %.2f per "
        "core\n",
        threads, t, exactTime / t, one / t, one / t / threads);
  }
  if (outlier) {
    // One point 10^3 bandwidths from the rest along the first axis.
    points[0] += 1000.0 * std::sqrt(var[0]);
    DensityStorage os =
        DensityStorage::build(D, N, points.data(), w.data(), var.data(), 1, BallTreeDensity::Gaussian);
    const BallTreeDensity far = os.view();
    grid::Stats farStats;
    const double t = gridTime(far, at, tol, 1, repeats, out, farStats);
    std::printf(
        "    one point 10^3 bandwidths out: grid %7.4f s, %.2fx the call without it (%s, %zu nodes, %.0f "
        "MB)\n",
        t, t / one, farStats.applied ? "grid" : "series", farStats.gridNodes, double(farStats.memory) / 1e6);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Index largest = argc > 1 ? Index(std::atol(argv[1])) : 1000000;
  const double tol = argc > 2 ? std::atof(argv[2]) : 1e-3;
  const unsigned threads = argc > 3 ? unsigned(std::atoi(argv[3])) : 1;
  const Index only = argc > 4 ? Index(std::atoi(argv[4])) : 0;
  std::printf("vector unit: %s; %u thread(s)\n", dt::vectorTargetName(dt::activeVectorTarget()), threads);
  for (Index D : {1u, 2u, 3u})
    for (Index N : {100000u, 1000000u})
      if (N <= largest && (D == 3 || N == 100000u) && (only == 0 || only == D))
        row(D, N, tol, threads, std::getenv("GRID_BENCH_NO_SERIES") == nullptr, D == 3);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory of the run: %.0f MB\n", double(usage.ru_maxrss) / 1e3);
  return 0;
}
