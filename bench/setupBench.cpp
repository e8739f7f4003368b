// The series method's first and second call on one density: the first pays
// the density's set-up (its points laid out, node sums and spreads, and the
// radii, moments and tails its walk asks for), the second finds it kept.
// Three Gaussian blobs in 3-D, Silverman's bandwidth, equal weights, tol
// 1e-3, 10^7 points by default, at 10^3, 10^4 and 10^6 locations, one thread
// and all threads, beside the exact loop (bench/exactLoop.h) timed on a
// sample of locations and scaled, its ns per pair printed. Also: a call that
// keeps nothing (the first's cost again), the content key's own time, and
// whether the calls' values are the same bits.
//
// Usage: bench_setup [N [largest M [threads]]]   (defaults 10^7, 10^6, all)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "benchData.h"
#include "exactLoop.h"
#include "treecore/kernels/VectorMath.h"
#include "treecore/parallel/Parallel.h"
#include "treecore/series/DensitySetup.h"
#include "treecore/series/SeriesEvaluation.h"
#include "treecore/trees/TreeStorage.h"

namespace {

using Index = BallTree::index;
using benchdata::Clock;
using benchdata::seconds;

}  // namespace

int main(int argc, char** argv) {
  const Index D = 3;
  const Index N = argc > 1 ? Index(std::atof(argv[1])) : 10000000;
  const Index largest = argc > 2 ? Index(std::atof(argv[2])) : 1000000;
  const unsigned all = argc > 3 ? unsigned(std::atoi(argv[3])) : parallel::threadCount();
  std::printf("bench_setup: N = %u, D = %u, tol 1e-3, vector unit %s, %u threads for 'all'\n", N, D,
              dt::vectorTargetName(dt::activeVectorTarget()), all);

  const std::vector<double> points = benchdata::blobs(D, N, 1);
  const std::vector<double> variance = benchdata::silvermanVariance(D, N, points);
  const std::vector<double> weights(N, 1.0 / N);
  Clock::time_point t = Clock::now();
  DensityStorage density = DensityStorage::build(D, N, points.data(), weights.data(), variance.data(), 1, 0);
  std::printf("density built in %.1f s\n", seconds(t));
  const BallTreeDensity dens = density.view();

  // The exact loop on a sample of locations, for its ns per pair.
  const std::vector<double> all_locations = benchdata::blobs(D, largest, 2);
  const Index sample = std::min<Index>(200, largest);
  std::vector<double> scale(D), exact(sample);
  for (Index d = 0; d < D; ++d) scale[d] = exactloop::scaleOf(exactloop::Kernel::Gaussian, variance[d]);
  t = Clock::now();
  exactloop::exactSums(exactloop::Kernel::Gaussian, D, N, points.data(), weights.data(), scale.data(), sample,
                       all_locations.data(), exact.data(), 1);
  const double nsPerPair = seconds(t) / (double(N) * sample) * 1e9;
  std::printf("exact loop: %.2f ns per pair (one thread)\n\n", nsPerPair);

  t = Clock::now();
  const series::SetupKey key = series::setupKey(dens, 1);
  const double keyTime = seconds(t);
  std::printf("content key of the density: %.3f s on one thread (%016llx)\n\n", keyTime,
              static_cast<unsigned long long>(key[0]));

  std::printf("%9s %7s | %9s %9s %9s | %8s %15s | %10s %10s | %s\n", "M", "threads", "first s", "second s",
              "unkept s", "first/2nd", "key % of set-up", "exact s", "2nd ratio", "same bits");
  for (Index M : {Index(1000), Index(10000), Index(1000000)}) {
    if (M > largest) break;
    const std::vector<double> loc(all_locations.begin(), all_locations.begin() + size_t(D) * M);
    const std::vector<double> ones(M, 1.0);
    BallTreeStorage locations = BallTreeStorage::build(D, M, loc.data(), ones.data());
    const BallTree at = locations.view();
    for (unsigned threads : {1u, all}) {
      std::vector<double> first(M), second(M), unkept(M);
      series::Settings s{1e-3, 0.0, threads};
      series::clearSetups();
      t = Clock::now();
      series::evaluate(dens, at, first.data(), s);
      const double firstTime = seconds(t);
      t = Clock::now();
      series::evaluate(dens, at, second.data(), s);
      const double secondTime = seconds(t);
      s.keepSetup = false;
      t = Clock::now();
      series::evaluate(dens, at, unkept.data(), s);
      const double unkeptTime = seconds(t);
      const bool same = first == second && first == unkept;
      // What the second call pays for the set-up beyond its walk: the key,
      // as a share of what the first call paid for it.
      const double setupCost = firstTime - (secondTime - keyTime / threads);
      const double exactTime = nsPerPair * 1e-9 * double(N) * M / threads;
      std::printf("%9u %7u | %9.3f %9.3f %9.3f | %8.1fx %14.1f%% | %10.1f %9.1fx | %s\n", M, threads,
                  firstTime, secondTime, unkeptTime, firstTime / secondTime,
                  100.0 * (keyTime / threads) / setupCost, exactTime, exactTime / secondTime,
                  same ? "yes" : "NO");
      std::fflush(stdout);
    }
  }
  const series::KeptSetups kept = series::keptSetups();
  std::printf("\nkept: %zu set-up(s), %.0f MB\n", kept.count, double(kept.bytes) / 1048576.0);
  return 0;
}
