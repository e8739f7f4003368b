// The choice of 'Method', 'auto' against both methods it chooses between,
// each timed in the same run: three Gaussian blobs, Silverman's bandwidth
// times a factor, equal weights, one thread. Each row prints the series
// method's and the grid's times beside the cost model's figures for them
// (treecore/operations: the series cost, and the grid's from its layout, or
// its floor where the plan did not lay it out), what the layout said (the
// grid's nodes, grids and multiply-adds), the method 'auto' chose, its time
// over the faster of the two, and the plan's own time: the figures the
// model's constants were fitted to.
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

// The median of three timed calls of each method, each on a fresh series
// set-up and after an untimed call of the same method (so that each is
// timed after itself, not after another's use of the memory and caches);
// stats[k] what the last call of methods[k] reported.
std::vector<double> timed(const BallTreeDensity& dens, const BallTree& at,
                          const std::vector<operations::Method>& methods, double tol,
                          std::vector<operations::EvaluateStats>& stats) {
  std::vector<double> out(at.N);
  std::vector<std::vector<double>> times(methods.size());
  stats.resize(methods.size());
  for (size_t k = 0; k < methods.size(); ++k)
    for (int run = -1; run < 3; ++run) {
      series::clearSetups();
      operations::EvaluateSettings s;
      s.method = methods[k];
      s.tol = tol;
      const auto t0 = Clock::now();
      stats[k] = operations::evaluate(dens, at, out.data(), s);
      if (run >= 0) times[k].push_back(seconds(t0));
    }
  std::vector<double> medians;
  for (std::vector<double>& t : times) {
    std::sort(t.begin(), t.end());
    medians.push_back(t[1]);
  }
  return medians;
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
  // The plan's own time (with the grid's layout where it runs): the median
  // of five.
  std::vector<double> planTimes;
  operations::AutoPlan plan;
  for (int run = 0; run < 5; ++run) {
    const auto t0 = Clock::now();
    plan = operations::planAuto(dens, at, s);
    planTimes.push_back(seconds(t0));
  }
  std::sort(planTimes.begin(), planTimes.end());
  const double planTime = planTimes[2];
  std::vector<operations::EvaluateStats> stats;
  const std::vector<double> times = timed(
      dens, at, {operations::Method::Series, operations::Method::Grid, operations::Method::Auto}, tol, stats);
  const double seriesTime = times[0], gridTime = times[1], autoTime = times[2];
  const operations::EvaluateStats &gridStats = stats[1], &autoStats = stats[2];
  const double faster = std::min(seriesTime, gridTime);
  std::printf(
      "%u-D N %-6u M %-6u h x %-4g | series %9.2e s (model %9.2e) | grid %9.2e s (model %9.2e%s), "
      "%9zu nodes %4zu grids %9.3g madds%s | auto: %-6s %9.2e s = %4.2f x the faster, plan %.1e s "
      "(%.1f%% of the grid)%s%s\n",
      D, N, M, factor, seriesTime, plan.seriesCost, gridTime, plan.gridCost,
      plan.laidOut                              ? ""
      : plan.method == operations::Method::Grid ? " ceiling"
                                                : " floor",
      plan.gridNodes, plan.grids, plan.gridWork,
      gridStats.method == operations::Method::Grid ? "" : " (ran series)",
      operations::methodName(autoStats.method), autoTime, autoTime / faster, planTime,
      100 * planTime / gridTime, autoStats.refusal == operations::GridRefusal::None ? "" : ", ",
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
