// The grid method beside the series method and the exact vectorised loop of
// the same run: three Gaussian blobs, Silverman's bandwidth, equal weights,
// N = M, one thread. Each row prints the exact loop's time (measured on a
// sample of the locations and scaled to all of them) with its ns per pair,
// the series and grid times with their ratios to it, the locations the grid
// certified and handed to the series method, its grid's size, and the
// largest relative error of the grid's returned values on the sample against
// the exact loop.
//
// bench_grid [largest N (default 1000000)] [tolerance (default 1e-3)]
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

void row(Index D, Index N, double tol) {
  const Index M = N;
  const std::vector<double> points = benchdata::blobs(D, N, 1000 + D),
                            locs = benchdata::blobs(D, M, 2000 + D);
  const std::vector<double> w(N, 1.0 / N), ones(M, 1.0);
  const std::vector<double> var = benchdata::silvermanVariance(D, N, points);
  DensityStorage ds =
      DensityStorage::build(D, N, points.data(), w.data(), var.data(), 1, BallTreeDensity::Gaussian);
  BallTreeStorage ls = BallTreeStorage::build(D, M, locs.data(), ones.data());
  const BallTreeDensity dens = ds.view();
  const BallTree at = ls.view();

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

  grid::Settings settings;
  settings.tol = tol;
  // The grid first: its fallbacks pay for the series method's set-up of the
  // density; the series call after it does not look up the kept set-up, and
  // pays for its own.
  t0 = Clock::now();
  const grid::Stats stats = grid::evaluate(dens, at, out.data(), settings);
  const double gridTime = seconds(t0);
  series::Settings seriesSettings{tol, 0.0, 1};
  seriesSettings.keepSetup = false;
  t0 = Clock::now();
  series::evaluate(dens, at, seriesOut.data(), seriesSettings);
  const double seriesTime = seconds(t0);
  double worst = 0;
  for (size_t s = 0; s < samples; ++s)
    worst = std::max(worst, std::fabs(out[sample[s]] - exact[s]) / exact[s]);

  std::printf(
      "%u-D N=M=%-8u tol %.0e | exact %9.3f s (%.3f ns/pair) | series %7.3f s (%7.0fx) | grid %7.3f s "
      "(%7.0fx, %5.1fx series) | certified %8zu, to series %6zu | %zu nodes (%.0f MB), h/%.0f, P %d | "
      "worst rel. error %.1e\n",
      D, N, tol, exactTime, exactTime / (double(N) * M) * 1e9, seriesTime, exactTime / seriesTime, gridTime,
      exactTime / gridTime, seriesTime / gridTime, stats.certified, stats.fallbacks, stats.gridNodes,
      double(stats.gridNodes) * 16 / 1e6, 1 / stats.spacing, stats.order, worst);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Index largest = argc > 1 ? Index(std::atol(argv[1])) : 1000000;
  const double tol = argc > 2 ? std::atof(argv[2]) : 1e-3;
  std::printf("vector unit: %s; one thread\n", dt::vectorTargetName(dt::activeVectorTarget()));
  for (Index D : {1u, 2u, 3u})
    for (Index N : {100000u, 1000000u})
      if (N <= largest && (D == 3 || N == 100000u)) row(D, N, tol);
  return 0;
}
