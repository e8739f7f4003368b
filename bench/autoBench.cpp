// The choice of 'Method', 'auto' against both methods it chooses between,
// each timed in the same run: three Gaussian blobs, Silverman's bandwidth
// times a factor, equal weights, one thread. Each row prints the series
// method's and the grid's times beside the cost model's figures for them
// (treecore/operations: the series cost, the grid's cost before its nodes,
// and the grid's nodes),
// the method 'auto' chose and its time over the faster of the two: the
// figures the model's constants were fitted to.
//
// bench_auto [tolerance (default 1e-3)]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "benchData.h"
#include "treecore/kernels/VectorMath.h"
#include "treecore/operations/Operations.h"
#include "treecore/series/DensitySetup.h"
#include "treecore/trees/TreeStorage.h"

namespace {

using benchdata::Clock;
using benchdata::Index;
using benchdata::seconds;

// The median of three timed calls, each on a fresh series set-up.
double timed(const BallTreeDensity& dens, const BallTree& at, operations::Method method, double tol,
             operations::EvaluateStats& stats) {
  std::vector<double> out(at.N);
  std::vector<double> times;
  for (int run = 0; run < 3; ++run) {
    series::clearSetups();
    operations::EvaluateSettings s;
    s.method = method;
    s.tol = tol;
    const auto t0 = Clock::now();
    stats = operations::evaluate(dens, at, out.data(), s);
    times.push_back(seconds(t0));
  }
  std::sort(times.begin(), times.end());
  return times[1];
}

void row(Index D, Index N, Index M, double factor, double tol) {
  const std::vector<double> points = benchdata::blobs(D, N, 1000 + D),
                            locs = benchdata::blobs(D, M, 2000 + D);
  const std::vector<double> w(N, 1.0 / N), ones(M, 1.0);
  std::vector<double> var = benchdata::silvermanVariance(D, N, points);
  for (double& v : var) v *= factor * factor;
  DensityStorage ds =
      DensityStorage::build(D, N, points.data(), w.data(), var.data(), 1, BallTreeDensity::Gaussian);
  BallTreeStorage ls = BallTreeStorage::build(D, M, locs.data(), ones.data());
  const BallTreeDensity dens = ds.view();
  const BallTree at = ls.view();
  operations::EvaluateSettings s;
  s.tol = tol;
  const auto t0 = Clock::now();
  const operations::AutoPlan plan = operations::planAuto(dens, at, s);
  const double planTime = seconds(t0);
  operations::EvaluateStats seriesStats, gridStats, autoStats;
  const double seriesTime = timed(dens, at, operations::Method::Series, tol, seriesStats);
  const double gridTime = timed(dens, at, operations::Method::Grid, tol, gridStats);
  const double autoTime = timed(dens, at, operations::Method::Auto, tol, autoStats);
  std::printf(
      "%u-D N %-7u M %-7u h x %-4g | series %8.4f s (model %8.4f) | grid %8.4f s (model before nodes %8.4f), "
      "%9zu nodes | auto: %-6s %8.4f s = %4.2f x the faster (plan %.1e s)%s%s\n",
      D, N, M, factor, seriesTime, plan.seriesCost, gridTime, plan.gridBase, gridStats.gridNodes,
      operations::methodName(autoStats.method), autoTime, autoTime / std::min(seriesTime, gridTime), planTime,
      autoStats.refusal == operations::GridRefusal::None ? "" : ", ",
      operations::refusalText(autoStats.refusal));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const double tol = argc > 1 ? std::atof(argv[1]) : 1e-3;
  std::printf("vector unit: %s; one thread; tol %g\n", dt::vectorTargetName(dt::activeVectorTarget()), tol);
  for (Index D : {1u, 2u, 3u})
    for (Index N : {300u, 3000u, 30000u, 100000u})
      for (double factor : {0.03, 0.1, 0.3, 1.0, 3.0}) row(D, N, N, factor, tol);
  // Few locations against many points, and the reverse.
  for (Index D : {1u, 3u}) {
    row(D, 100000, 100, 1.0, tol);
    row(D, 100, 100000, 1.0, tol);
  }
  return 0;
}
