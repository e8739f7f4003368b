// The library's own evaluation call, for bench/pythonBench.py to set beside
// the Python package's: the same points, locations, bandwidths and settings,
// read from a file the script writes, timed as the host adapters run it (the
// locations' tree built, then operations::evaluate), and the exact sums
// (bench/exactLoop.h) for the ns per pair of the exact loop and the exact
// log-densities the approximate ones are checked against.
//
//   python_library_call FILE OUT REPEATS EXACT_LOCATIONS
//
// FILE holds, as doubles: D, N, M, tol, method (0 bounds, 1 series, 2 grid, 3 auto), log
// (0 or 1), then the N x D points (one point per row), N weights, D
// variances and the M x D locations. OUT receives the M exact log-densities
// (from all threads; not timed). Prints one line per figure.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <vector>

#include "bench/benchData.h"
#include "bench/exactLoop.h"
#include "treecore/kernels/VectorMath.h"
#include "treecore/operations/Operations.h"
#include "treecore/parallel/Parallel.h"
#include "treecore/trees/TreeStorage.h"

namespace {
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: python_library_call FILE OUT REPEATS EXACT_LOCATIONS\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<double> head(6);
  in.read(reinterpret_cast<char*>(head.data()), 6 * sizeof(double));
  const auto D = BallTree::index(head[0]), N = BallTree::index(head[1]), M = BallTree::index(head[2]);
  std::vector<double> points(size_t(D) * N), w(N), v(D), locations(size_t(D) * M);
  for (std::vector<double>* part : {&points, &w, &v, &locations})
    in.read(reinterpret_cast<char*>(part->data()), std::streamsize(part->size() * sizeof(double)));
  if (!in) {
    std::fprintf(stderr, "python_library_call: %s is short\n", argv[1]);
    return 1;
  }
  const int repeats = std::atoi(argv[3]);
  const auto exactM = std::min<size_t>(size_t(std::atol(argv[4])), M);

  DensityStorage storage = DensityStorage::build(D, N, points.data(), w.data(), v.data(), 1, 0);
  const BallTreeDensity density = storage.view();
  operations::EvaluateSettings settings;
  settings.tol = head[3];
  const operations::Method methods[] = {operations::Method::Bounds, operations::Method::Series,
                                        operations::Method::Grid, operations::Method::Auto};
  settings.method = methods[std::min(std::max(int(head[4]), 0), 3)];
  settings.log = head[5] > 0;
  settings.threads = 1;
  std::vector<double> out(M), times;
  std::vector<double> ones(M, 1.0);
  for (int r = 0; r < repeats; ++r) {
    const auto start = benchdata::Clock::now();
    BallTreeStorage at = BallTreeStorage::build(D, M, locations.data(), ones.data());
    const BallTree tree = at.view();
    operations::evaluate(density, tree, out.data(), settings);
    times.push_back(benchdata::seconds(start));
  }
  std::printf("vector_unit %s\n", dt::vectorTargetName(dt::activeVectorTarget()));
  std::printf("library_seconds %.6f\n", median(times));

  // The exact loop on one thread over the first exactM locations.
  std::vector<double> scale(D), exact(M);
  for (BallTree::index d = 0; d < D; ++d) scale[d] = exactloop::scaleOf(exactloop::Kernel::Gaussian, v[d]);
  std::vector<double> loopTimes;
  for (int r = 0; r < 3; ++r) {
    const auto start = benchdata::Clock::now();
    exactloop::exactSums(exactloop::Kernel::Gaussian, D, N, points.data(), w.data(), scale.data(), exactM,
                         locations.data(), exact.data(), 1);
    loopTimes.push_back(benchdata::seconds(start));
  }
  std::printf("exact_ns_per_pair %.4f\n", 1e9 * median(loopTimes) / (double(exactM) * N));

  // Every location's exact log-density, on every thread.
  exactloop::exactSums(exactloop::Kernel::Gaussian, D, N, points.data(), w.data(), scale.data(), M,
                       locations.data(), exact.data(), parallel::threadCount());
  double logNorm = 0.0;
  for (BallTree::index d = 0; d < D; ++d) logNorm += 0.5 * std::log(2 * M_PI * v[d]);
  for (double& e : exact) e = std::log(e) - logNorm;
  std::ofstream(argv[2], std::ios::binary)
      .write(reinterpret_cast<const char*>(exact.data()), std::streamsize(exact.size() * sizeof(double)));
  return 0;
}
