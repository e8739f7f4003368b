// Data and timing shared by the benchmarks: clustered points and a
// rule-of-thumb bandwidth, so that every benchmark measures the same problems.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "treecore/trees/BallTree.h"

namespace benchdata {

using Index = BallTree::index;
using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Points from three Gaussian blobs with standard deviations 1, 0.5 and 2.
inline std::vector<double> blobs(Index D, Index N, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> z(0, 1);
  const double spread[3] = {1.0, 0.5, 2.0};
  std::vector<double> points(size_t(D) * N);
  for (Index j = 0; j < N; ++j) {
    const Index b = j % 3;
    for (Index d = 0; d < D; ++d)
      points[size_t(j) * D + d] = 6.0 * double(b) * ((d % 2) ? -1.0 : 1.0) + spread[b] * z(gen);
  }
  return points;
}

// Silverman's rule per dimension, as a variance.
inline std::vector<double> silvermanVariance(Index D, Index N, const std::vector<double>& points) {
  std::vector<double> v(D);
  for (Index d = 0; d < D; ++d) {
    double sum = 0, sq = 0;
    for (Index j = 0; j < N; ++j) sum += points[size_t(j) * D + d];
    const double mean = sum / N;
    for (Index j = 0; j < N; ++j)
      sq += (points[size_t(j) * D + d] - mean) * (points[size_t(j) * D + d] - mean);
    const double sd = std::sqrt(sq / (N - 1));
    const double h = sd * std::pow(4.0 / ((D + 2.0) * N), 1.0 / (D + 4.0));
    v[d] = h * h;
  }
  return v;
}

}  // namespace benchdata
