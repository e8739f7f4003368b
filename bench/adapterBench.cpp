// Cost of reading a density structure with every check (fields, classes,
// sizes, link ranges), against building the same density, both through the
// embedded host in the same run: the checks must stay a small part of a call.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "host/embedded/EmbeddedHost.h"
#include "host/structures.h"

namespace {

template <typename F>
double medianSeconds(int repeats, F&& f) {
  std::vector<double> t;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main() {
  embedded::setAllocationLimit(size_t(4) << 30);
  embedded::Plugin build("densityBuild");
  std::printf("%10s %14s %14s %10s\n", "N", "build ms", "checked read ms", "read/build");
  for (size_t N : {10000u, 100000u, 1000000u}) {
    const size_t D = 3;
    std::mt19937_64 gen(1);
    std::normal_distribution<double> z;
    std::vector<double> x(D * N);
    for (double& v : x) v = z(gen);
    embedded::Array p = embedded::doubleMatrix(D, N, x);
    embedded::Array w = embedded::doubleMatrix(1, N, std::vector<double>(N, 1.0 / double(N)));
    embedded::Array bw = embedded::doubleMatrix(D, 1, {0.01, 0.01, 0.01});
    embedded::Array density;
    const double tb = medianSeconds(3, [&] {
      density = std::move(build.call(1, {p.get(), w.get(), bw.get()})[0]);
    });
    double sink = 0;
    const double tr = medianSeconds(5, [&] {
      sink += host::readDensity(density.get(), {1, "density"}).weights[0];
    });
    std::printf("%10zu %14.2f %14.3f %9.2f%%\n", N, 1e3 * tb, 1e3 * tr, 100 * tr / tb);
    if (sink < 0) return 1;
  }
  return 0;
}
