// Density-tree construction time for 10^4, 10^5 and 10^6 points in three
// dimensions (Gaussian kernel, shared bandwidth), with the time per point so
// that the N log N growth can be read off. Baseline in the same run: one
// std::sort of the first coordinate of the same points (N log N by itself).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "treecore/trees/TreeStorage.h"

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 3;
  const BallTree::index D = 3;
  std::printf("%10s %12s %14s %14s %10s\n", "N", "build s", "build ns/pt", "sort ns/pt", "ratio");
  for (BallTree::index N : {10000u, 100000u, 1000000u}) {
    std::mt19937_64 gen(42);
    std::normal_distribution<double> z(0, 1);
    std::vector<double> points(size_t(D) * N), w(N, 1.0 / N), bw(D, 0.01);
    for (double& x : points) x = z(gen);
    std::vector<double> buildTimes, sortTimes;
    for (int r = 0; r < repeats; ++r) {
      auto t0 = std::chrono::steady_clock::now();
      DensityStorage s =
          DensityStorage::build(D, N, points.data(), w.data(), bw.data(), 1, BallTreeDensity::Gaussian);
      buildTimes.push_back(seconds(t0));
      if (s.weights[0] <= 0) return 1;
      std::vector<double> first(N);
      for (BallTree::index j = 0; j < N; ++j) first[j] = points[size_t(j) * D];
      t0 = std::chrono::steady_clock::now();
      std::sort(first.begin(), first.end());
      sortTimes.push_back(seconds(t0));
    }
    const double b = median(buildTimes), s = median(sortTimes);
    std::printf("%10u %12.4f %14.1f %14.1f %10.1f\n", N, b, 1e9 * b / N, 1e9 * s / N, b / s);
  }
  return 0;
}
