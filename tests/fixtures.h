// The random data of the GoogleTest programs: one engine per fixture, seeded
// explicitly by the test, and the pieces the density fixtures draw from it
// (points in clusters, weights normalised or of a given total, bandwidths of
// a kernel's width). Each fixture keeps its own layout and scales; the draws
// come in the order the fixture asks for them, so a fixture's data depends on
// its seed and its calls alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace fixtures {

template <class Engine>
class BasicRandom {
 public:
  explicit BasicRandom(uint64_t seed) : engine(typename Engine::result_type(seed)) {}

  // A value uniform on [lo, hi).
  double uniform(double lo = 0, double hi = 1) {
    return std::uniform_real_distribution<double>(lo, hi)(engine);
  }
  // A normal value of mean 0 and standard deviation sd (the same value
  // std::normal_distribution<double>(0, sd) would draw at this point).
  double normal(double sd = 1) { return sd * standardNormal(engine); }
  // n values uniform on [lo, hi).
  std::vector<double> uniforms(size_t n, double lo = 0, double hi = 1) {
    std::vector<double> v(n);
    for (double& x : v) x = uniform(lo, hi);
    return v;
  }
  // n normal values of mean 0 and standard deviation sd.
  std::vector<double> normals(size_t n, double sd = 1) {
    std::vector<double> v(n);
    for (double& x : v) x = normal(sd);
    return v;
  }

  Engine engine;

 private:
  std::normal_distribution<double> standardNormal{0, 1};
};
// The 64-bit Mersenne twister, which most fixtures use; a few keep the 32-bit
// one their data was first drawn from.
using Random = BasicRandom<std::mt19937_64>;
using Random32 = BasicRandom<std::mt19937>;

// One width per kernel type (0 Gaussian, 1 Epanechnikov, 2 Laplacian), in the
// units the type stores its bandwidth in.
struct KernelWidths {
  double gaussian, epanechnikov, laplacian;
  double of(unsigned type) const { return type == 0 ? gaussian : (type == 1 ? epanechnikov : laplacian); }
};

// N points of dimension D, point j's coordinate d at centre(j, d) plus a
// normal value of deviation spread(j, d), drawn point by point.
template <class Random, class Centre, class Spread>
std::vector<double> clusteredPoints(Random& random, size_t D, size_t N, const Centre& centre,
                                    const Spread& spread) {
  std::vector<double> x(D * N);
  for (size_t j = 0; j < N; ++j)
    for (size_t d = 0; d < D; ++d) x[j * D + d] = centre(j, d) + random.normal(spread(j, d));
  return x;
}

// N weights of offset plus a uniform value, divided by their sum
// (normalised), or multiplied by total / sum (scaledTo).
template <class Random>
std::vector<double> normalisedWeights(Random& random, size_t N, double offset = 0.5) {
  std::vector<double> w(N);
  double sum = 0;
  for (double& v : w) sum += (v = offset + random.uniform());
  for (double& v : w) v /= sum;
  return w;
}
template <class Random>
std::vector<double> weightsScaledTo(Random& random, size_t N, double total, double offset = 0.5) {
  std::vector<double> w(N);
  double sum = 0;
  for (double& v : w) sum += (v = offset + random.uniform());
  for (double& v : w) v *= total / sum;
  return w;
}

// Bandwidths: D shared ones, or D x N (perPoint), each width times (offset
// plus a uniform value on [0, spread)).
template <class Random>
std::vector<double> bandwidths(Random& random, size_t D, size_t N, bool perPoint, double width,
                               double offset = 0.5, double spread = 1.0) {
  std::vector<double> h(perPoint ? D * N : D);
  for (double& v : h) v = width * (offset + spread * random.uniform());
  return h;
}

}  // namespace fixtures
