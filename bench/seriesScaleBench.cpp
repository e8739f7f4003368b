// How the series evaluation's cost scales with the work of a call: on one
// thread against all threads, and one call over the whole problem against the
// same problem cut into small calls, as the sharded layer (cluster/) makes
// them: the locations in C chunks (each chunk one call against the whole
// density), or the density in S shards (each shard one call at every
// location, with weights on the scale of the whole): shards of the points in
// their input order (each spread over the whole space, as parts drawn or read
// independently are), and shards of neighbouring points (the points in the
// leaf order of the whole's tree, cut into runs: each shard must then be
// summed to the relative tolerance even where it is tiny, far from its
// points). Ideally the small calls'
// times add up to the one call's; their ratio is the speed-up per worker a
// sharded evaluation can reach at best.
//
// Gaussian kernel, equal weights, three blobs in 3-D, Silverman's bandwidth,
// tol 1e-3. The baseline of the one call is the exact loop (bench/exactLoop.h,
// the vectorised block sums), timed at 2000 locations and scaled to all, its ns
// per pair printed; the errors of every variant are measured at those 2000
// locations against it. Times are medians of the repeats.
//
// Usage: bench_series_scale [N [M [parts [threads [repeats [D]]]]]]
// (defaults 10^6, 10^5, 8, all the machine's threads, 3, 3; parts 0: only
// the one call, on one thread and on all).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "benchData.h"
#include "exactLoop.h"
#include "treecore/kernels/Kernels.h"
#include "treecore/parallel/Parallel.h"
#include "treecore/series/SeriesEvaluation.h"
#include "treecore/trees/TreeStorage.h"

namespace {

using Index = BallTree::index;
using benchdata::Clock;
using benchdata::seconds;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Columns [begin, end) of a D x n point matrix.
std::vector<double> columns(const std::vector<double>& x, Index D, Index begin, Index end) {
  return std::vector<double>(x.begin() + ptrdiff_t(size_t(begin) * D),
                             x.begin() + ptrdiff_t(size_t(end) * D));
}

}  // namespace

int main(int argc, char** argv) {
  const Index N = argc > 1 ? Index(std::atof(argv[1])) : 1000000u;
  const Index M = argc > 2 ? Index(std::atof(argv[2])) : 100000u;
  const Index parts = argc > 3 ? Index(std::atoi(argv[3])) : 8u;
  const unsigned all = argc > 4 ? unsigned(std::atoi(argv[4])) : parallel::threadCount();
  const int repeats = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;
  const Index D = argc > 6 ? Index(std::atoi(argv[6])) : 3u;
  const double tol = 1e-3;

  const std::vector<double> points = benchdata::blobs(D, N, 1000 + D),
                            locs = benchdata::blobs(D, M, 2000 + D);
  const std::vector<double> var = benchdata::silvermanVariance(D, N, points);
  const std::vector<double> w(N, 1.0 / N), ones(M, 1.0);

  // The exact loop at 2000 evenly spaced locations, scaled to all M.
  const Index S = std::min<Index>(M, 2000);
  std::vector<Index> sample(S);
  for (Index s = 0; s < S; ++s) sample[s] = Index(uint64_t(s) * M / S);
  std::vector<double> scale(D), y(size_t(D) * S), exact(S, 0.0);
  double Z = std::pow(kernels::TWO_PI, D / 2.0);
  for (Index d = 0; d < D; ++d) {
    scale[d] = 1 / (2 * var[d]);
    Z *= std::sqrt(var[d]);
  }
  for (Index s = 0; s < S; ++s)
    for (Index d = 0; d < D; ++d) y[size_t(s) * D + d] = locs[size_t(sample[s]) * D + d];
  auto t0 = Clock::now();
  exactloop::exactSums(exactloop::Kernel::Gaussian, D, N, points.data(), w.data(), scale.data(), S, y.data(),
                       exact.data(), 1);
  const double exactTime = seconds(t0) * double(M) / S;
  for (double& v : exact) v /= Z;

  std::printf("series evaluation, one call against small calls; N = %u, M = %u, D = %u, tol %g, %d repeats\n",
              N, M, D, tol, repeats);
  std::printf("exact loop: ~%.1f s for all pairs on one thread (%.2f ns/pair)\n", exactTime,
              exactTime / (double(N) * M) * 1e9);
  std::printf("%-34s %4s %11s %11s %9s %11s\n", "case", "thr", "median s", "calls", "ratio", "max relerr");

  // Each variant evaluates into `values` (in the locations' order) and
  // returns the times of its calls added up.
  auto report = [&](const char* name, unsigned threads, Index calls, double oneCall,
                    const std::function<double(std::vector<double>&)>& variant) {
    std::vector<double> times, values(M, 0.0);
    for (int r = 0; r < repeats; ++r) {
      std::fill(values.begin(), values.end(), 0.0);
      times.push_back(variant(values));
    }
    double worst = 0;
    for (Index s = 0; s < S; ++s) worst = std::max(worst, std::fabs(values[sample[s]] - exact[s]) / exact[s]);
    const double t = median(times);
    std::printf("%-34s %4u %11.3f %11u %9.3f %11.2e\n", name, threads, t, calls,
                oneCall > 0 ? oneCall / t : 1.0, worst);
    std::fflush(stdout);
    return t;
  };

  DensityStorage whole =
      DensityStorage::build(D, N, points.data(), w.data(), var.data(), 1, BallTreeDensity::Gaussian);
  BallTreeStorage allLocs = BallTreeStorage::build(D, M, locs.data(), ones.data());
  auto oneCall = [&](unsigned threads) {
    return [&, threads](std::vector<double>& values) {
      const auto start = Clock::now();
      series::evaluate(whole.view(), allLocs.view(), values.data(), {tol, 0.0, threads});
      return seconds(start);
    };
  };
  const double one = report("one call", 1, 1, 0, oneCall(1));
  if (all > 1) report("one call, all threads (vs 1)", all, 1, one, oneCall(all));
  if (parts == 0) return 0;

  // Chunks of the locations, each against the whole density.
  std::vector<BallTreeStorage> chunks;
  std::vector<Index> chunkStart;
  for (Index c = 0; c < parts; ++c) {
    const Index b = Index(uint64_t(c) * M / parts), e = Index(uint64_t(c + 1) * M / parts);
    const std::vector<double> part = columns(locs, D, b, e);
    chunks.push_back(BallTreeStorage::build(D, e - b, part.data(), ones.data()));
    chunkStart.push_back(b);
  }
  char name[64];
  std::snprintf(name, sizeof name, "%u location chunks (sum vs one)", parts);
  report(name, 1, parts, one, [&](std::vector<double>& values) {
    double total = 0;
    for (Index c = 0; c < parts; ++c) {
      const auto start = Clock::now();
      series::evaluate(whole.view(), chunks[c].view(), values.data() + chunkStart[c], {tol, 0.0, 1});
      total += seconds(start);
    }
    return total;
  });

  // Shards of the density, each at every location, the values added up:
  // parts of the input order, or runs of the whole tree's leaf order.
  auto shardRow = [&](const char* what, const std::vector<Index>& order) {
    std::vector<DensityStorage> shards;
    for (Index s = 0; s < parts; ++s) {
      const Index b = Index(uint64_t(s) * N / parts), e = Index(uint64_t(s + 1) * N / parts);
      std::vector<double> part(size_t(D) * (e - b));
      for (Index j = b; j < e; ++j)
        for (Index d = 0; d < D; ++d) part[size_t(j - b) * D + d] = points[size_t(order[j]) * D + d];
      shards.push_back(
          DensityStorage::build(D, e - b, part.data(), w.data(), var.data(), 1, BallTreeDensity::Gaussian));
    }
    std::snprintf(name, sizeof name, "%u %s (sum vs one)", parts, what);
    report(name, 1, parts, one, [&](std::vector<double>& values) {
      double total = 0;
      std::vector<double> part(M);
      for (Index s = 0; s < parts; ++s) {
        const auto start = Clock::now();
        series::evaluate(shards[s].view(), allLocs.view(), part.data(), {tol, 0.0, 1});
        total += seconds(start);
        for (Index i = 0; i < M; ++i) values[i] += part[i];
      }
      return total;
    });
  };
  std::vector<Index> order(N);
  for (Index j = 0; j < N; ++j) order[j] = j;
  shardRow("density shards", order);
  const BallTreeDensity tree = whole.view();
  for (Index j = 0; j < N; ++j) order[j] = tree.perm[N + j];
  shardRow("shards of neighbours", order);
  return 0;
}
