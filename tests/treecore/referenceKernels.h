// Independent reference for the kernel tests: the normalised product kernels
// written from their definitions, and the brute-force density sum.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace reference {

// Kernel types as stored: 0 Gaussian (h a variance), 1 Epanechnikov (h the
// half-width), 2 Laplacian (h the scale).
inline double kernel1(unsigned type, double x, double h) {
  switch (type) {
    case 0:
      return std::exp(-x * x / (2 * h));
    case 1:
      return (x * x < h * h) ? 1 - (x / h) * (x / h) : 0.0;
    default:
      return std::exp(-std::fabs(x) / h);
  }
}

// The integral of kernel1 over the line.
inline double mass1(unsigned type, double h) {
  switch (type) {
    case 0:
      return std::sqrt(2 * M_PI * h);
    case 1:
      return 4.0 * h / 3.0;
    default:
      return 2 * h;
  }
}

// A weighted kernel density: points D x N in input order, bandwidths D x 1 or
// D x N.
struct Density {
  size_t D = 0, N = 0;
  unsigned type = 0;
  std::vector<double> points, weights, bandwidths;

  const double* bandwidthOf(size_t j) const {
    return bandwidths.data() + (bandwidths.size() == D ? 0 : j * D);
  }
  // Normalised kernel of point j at y.
  double kernelAt(size_t j, const double* y) const {
    const double* h = bandwidthOf(j);
    double k = 1.0;
    for (size_t d = 0; d < D; ++d) k *= kernel1(type, y[d] - points[j * D + d], h[d]) / mass1(type, h[d]);
    return k;
  }
  // Sum over all points, or over all but point `skip`.
  double at(const double* y, size_t skip = size_t(-1)) const {
    double sum = 0.0;
    for (size_t j = 0; j < N; ++j)
      if (j != skip) sum += weights[j] * kernelAt(j, y);
    return sum;
  }
};

}  // namespace reference
