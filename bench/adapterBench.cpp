// Cost of the adapter's checks against the calls they guard, all through the
// embedded host in the same run:
//  - the input checks of densityBuild (every coordinate and weight finite,
//    every bandwidth positive and finite) against the densityBuild call;
//  - the structure check of a density (fields, classes, sizes, links, perm,
//    boxes, weights, moments), as every plug-in that takes a density runs it,
//    against densityBuild and against densityEvaluate leaving one out
//    (tolerance 1e-3, on every core), the cheapest call that walks a tree.
// The checks must stay a small part of a call. D = 3, points from a standard
// normal, shared variance 0.01.
//
// Usage: bench_adapter [largest N = 10^6 [repeats = 5]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "host/embedded/EmbeddedHost.h"
#include "host/structures.h"
#include "treecore/trees/StructureCheck.h"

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

int main(int argc, char** argv) {
  const size_t largest = argc > 1 ? size_t(std::atof(argv[1])) : 1000000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  embedded::setAllocationLimit(size_t(4) << 30);
  embedded::Plugin build("densityBuild"), evaluate("densityEvaluate");
  std::printf("%9s %11s %13s %7s %14s %7s %15s %7s %8s\n", "N", "build ms", "input checks", "/build",
              "structure chk", "/build", "evaluate (LOO)", "/eval", "links ms");
  for (size_t N = 10000; N <= largest; N *= 10) {
    const size_t D = 3;
    std::mt19937_64 gen(1);
    std::normal_distribution<double> z;
    std::vector<double> x(D * N);
    for (double& v : x) v = z(gen);
    embedded::Array p = embedded::doubleMatrix(D, N, x);
    embedded::Array w = embedded::doubleMatrix(1, N, std::vector<double>(N, 1.0 / double(N)));
    embedded::Array bw = embedded::doubleMatrix(D, 1, {0.01, 0.01, 0.01});
    embedded::Array density;
    const double tBuild = medianSeconds(repeats, [&] {
      density = std::move(build.call(1, {p.get(), w.get(), bw.get()})[0]);
    });
    double sink = 0;
    const double tInput = medianSeconds(repeats, [&] {
      const host::PointSet ps = host::readPointSet(p.get(), {1, "points"}, w.get(), {2, "weights"});
      double column[3];
      sink += host::readBandwidths(bw.get(), {3, "bandwidths"}, ps, column).values[0];
    });
    const double tRead = medianSeconds(repeats, [&] {
      sink += host::readDensity(density.get(), {1, "density"}).weights[0];
    });
    const BallTreeDensity view = host::readDensity(density.get(), {1, "density"});
    const double tLinks = medianSeconds(repeats, [&] { sink += double(structure::checkLinks(view).node); });
    embedded::Array tol = embedded::scalar(1e-3);
    const double tEval = medianSeconds(N > 100000 ? 1 : repeats, [&] {
      evaluate.call(1, {density.get(), tol.get()});
    });
    std::printf("%9zu %11.2f %10.3f ms %6.2f%% %11.3f ms %6.2f%% %12.1f ms %6.2f%% %8.3f\n", N, 1e3 * tBuild,
                1e3 * tInput, 100 * tInput / tBuild, 1e3 * tRead, 100 * tRead / tBuild, 1e3 * tEval,
                100 * tRead / tEval, 1e3 * tLinks);
    if (sink < 0) return 1;
  }
  return 0;
}
