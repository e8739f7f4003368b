// The default method's walk ('bounds') on the series table's evaluation cases: its time beside the
// exact vectorised loop of the same run (its ns per pair), the walk's counts (pairs visited, settled,
// summed directly, split) and a hash of the output's bits, so that two builds can be compared for
// the same decisions and the same values.
//
// Data as in bench_series_table: three Gaussian blobs (benchData.h), equal weights, Silverman's
// bandwidth h (or 0.2 h), tol 1e-3, N = M, one thread. The exact loop runs over 5000 evenly spaced
// locations, its time scaled to all M.
//
// Usage: bench_bounds [repeats [only [values]]]  ("only": row names separated by commas, such as
// "3-D 1e5,5-D 1e5"; "values": a folder where each case's values are written, as doubles in the
// locations' order, to compare two builds value by value). Times are medians over the repeats.
// DENSITYTREES_VECTOR caps the vector unit.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "benchData.h"
#include "exactLoop.h"
#include "treecore/evaluation/DensityEvaluation.h"
#include "treecore/kernels/Kernels.h"
#include "treecore/kernels/VectorMath.h"
#include "treecore/trees/TreeStorage.h"

namespace {

using Index = BallTree::index;
using benchdata::Clock;
using benchdata::seconds;

struct Case {
  const char* name;
  Index D, N;
  double factor;  // of Silverman's bandwidth
};

constexpr double TOL = 1e-3;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// FNV-1a over the bits of the values.
uint64_t hashOf(const std::vector<double>& v) {
  uint64_t h = 1469598103934665603ull;
  for (const double x : v) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    for (int k = 0; k < 8; ++k) {
      h ^= (b >> (8 * k)) & 0xff;
      h *= 1099511628211ull;
    }
  }
  return h;
}

void runCase(const Case& c, int repeats, const char* valuesFolder) {
  const Index D = c.D, N = c.N, M = N;
  const std::vector<double> points = benchdata::blobs(D, N, 1000 + D),
                            locs = benchdata::blobs(D, M, 2000 + D);
  const std::vector<double> w(N, 1.0 / N), ones(M, 1.0);
  std::vector<double> var = benchdata::silvermanVariance(D, N, points);
  for (double& v : var) v *= c.factor * c.factor;
  DensityStorage ds =
      DensityStorage::build(D, N, points.data(), w.data(), var.data(), 1, BallTreeDensity::Gaussian);
  BallTreeStorage ls = BallTreeStorage::build(D, M, locs.data(), ones.data());
  const BallTreeDensity dens = ds.view();
  const BallTree at = ls.view();

  const Index S = std::min<Index>(M, 5000);
  std::vector<double> y(size_t(D) * S), exact(S), scale(D);
  std::vector<Index> sample(S);
  for (Index s = 0; s < S; ++s) {
    sample[s] = Index(uint64_t(s) * M / S);
    for (Index d = 0; d < D; ++d) y[size_t(s) * D + d] = locs[size_t(sample[s]) * D + d];
  }
  double Z = std::pow(kernels::TWO_PI, D / 2.0);
  for (Index d = 0; d < D; ++d) {
    scale[d] = 1 / (2 * var[d]);
    Z *= std::sqrt(var[d]);
  }
  std::vector<double> exactTimes, boundsTimes, ratios;
  traversal::Stats stats;
  std::vector<double> out(M);
  double worst = 0;
  for (int r = 0; r < repeats; ++r) {
    auto t0 = Clock::now();
    exactloop::exactSums(exactloop::Kernel::Gaussian, D, N, points.data(), w.data(), scale.data(), S,
                         y.data(), exact.data(), 1);
    const double exactTime = seconds(t0) * double(M) / double(S);
    for (double& v : exact) v /= Z;
    t0 = Clock::now();
    std::vector<double> pMin(2 * size_t(M), 0.0), pMax(2 * size_t(M), 0.0);
    DensityEvaluation run(dens, at, pMin.data(), pMax.data(), false);
    run.evaluate(0, 0, 2 * TOL);
    run.writeValues(out.data());
    const double boundsTime = seconds(t0);
    stats = run.stats;
    exactTimes.push_back(exactTime);
    boundsTimes.push_back(boundsTime);
    ratios.push_back(exactTime / boundsTime);
    for (Index s = 0; s < S; ++s)
      worst = std::max(worst, std::fabs(out[sample[s]] - exact[s]) / (TOL * exact[s]));
  }
  std::printf("%-12s %8.3f %6.3f %8.3f %7.2f %7.3f %11llu %11llu %11llu %11llu  %016llx\n", c.name,
              median(exactTimes), median(exactTimes) / (double(N) * M) * 1e9, median(boundsTimes),
              median(ratios), worst, (unsigned long long)stats.visits, (unsigned long long)stats.settled,
              (unsigned long long)stats.baseCases, (unsigned long long)stats.splits,
              (unsigned long long)hashOf(out));
  std::fflush(stdout);
  if (valuesFolder != nullptr) {
    std::string path = std::string(valuesFolder) + "/" + c.name + ".values";
    std::replace(path.begin() + long(std::strlen(valuesFolder)) + 1, path.end(), ' ', '_');
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(out.data(), sizeof(double), out.size(), f);
      std::fclose(f);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  const std::string only = argc > 2 ? argv[2] : "";
  const char* valuesFolder = argc > 3 ? argv[3] : nullptr;
  const Case cases[] = {{"1-D 1e5", 1, 100000, 1.0},  {"2-D 1e5", 2, 100000, 1.0},
                        {"3-D 1e5", 3, 100000, 1.0},  {"3-D 1e5 0.2h", 3, 100000, 0.2},
                        {"5-D 1e5", 5, 100000, 1.0},  {"5-D 1e5 0.2h", 5, 100000, 0.2},
                        {"3-D 1e6", 3, 1000000, 1.0}, {"3-D 1e4", 3, 10000, 1.0}};
  std::printf("vector unit %s, one thread, tol %g; times are medians of %d\n",
              dt::vectorTargetName(dt::activeVectorTarget()), TOL, repeats);
  std::printf("%-12s %8s %6s %8s %7s %7s %11s %11s %11s %11s  %s\n", "case", "exact s", "ns/pr", "bounds s",
              "ratio", "er/bd", "visits", "settled", "direct", "splits", "hash of the values");
  for (const Case& c : cases) {
    const std::string name = c.name;
    if (only.empty() ? name == "3-D 1e6" || name == "3-D 1e4"
                     : ("," + only + ",").find("," + name + ",") == std::string::npos)
      continue;
    runCase(c, repeats, valuesFolder);
  }
  return 0;
}
