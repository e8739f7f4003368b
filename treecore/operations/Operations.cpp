#include "treecore/operations/Operations.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "treecore/evaluation/DensityEvaluation.h"
#include "treecore/evaluation/LogDensity.h"
#include "treecore/gradient/DensityGradient.h"
#include "treecore/grid/GridTransform.h"
#include "treecore/kernels/Kernels.h"
#include "treecore/product/ProductTree.h"
#include "treecore/series/SeriesEvaluation.h"
#include "treecore/series/SeriesGradient.h"
#include "treecore/series/SeriesProduct.h"
#include "treecore/trees/WeightSum.h"

namespace operations {

namespace {
// "the Gaussian kernel", "the Gaussian and Laplacian kernels": the kernel
// types that have a property, by name.
std::string kernelsWith(bool (*has)(uint32_t)) {
  std::vector<std::string> names;
  kernels::forEachKernel([&](auto kernel) {
    if (has(decltype(kernel)::type)) names.push_back(decltype(kernel)::name);
  });
  std::string text = "the ";
  for (size_t k = 0; k < names.size(); ++k)
    text += (k == 0 ? "" : k + 1 == names.size() ? " and " : ", ") + names[k];
  return text + (names.size() == 1 ? " kernel" : " kernels");
}
}  // namespace

const char* methodName(Method method) {
  switch (method) {
    case Method::Bounds:
      return "bounds";
    case Method::Series:
      return "series";
    case Method::Grid:
      return "grid";
    case Method::Auto:
      return "auto";
  }
  return "";
}

const char* refusalText(GridRefusal refusal) {
  switch (refusal) {
    case GridRefusal::None:
      return "";
    case GridRefusal::Kernel:
      return "the kernel is not Gaussian";
    case GridRefusal::Bandwidths:
      return "the density has per-point bandwidths";
    case GridRefusal::Dimension:
      return "the dimension is above 3";
    case GridRefusal::Tolerance:
      return "the tolerance is below the grid's range (1e-7)";
    case GridRefusal::Memory:
      return "the grid would pass its memory cap";
    case GridRefusal::Cost:
      return "the series method costs less for this call";
  }
  return "";
}

namespace {

// Why the grid cannot serve the density at tolerance tol, from the density
// alone (None when it can, its memory not yet known).
GridRefusal refusalOf(const BallTreeDensity& density, double tol) {
  if (!kernels::hasGridTransform(density.type)) return GridRefusal::Kernel;
  if (density.variableBandwidth != 0) return GridRefusal::Bandwidths;
  if (density.D > 3) return GridRefusal::Dimension;
  if (!grid::applies(density, tol)) return GridRefusal::Tolerance;
  return GridRefusal::None;
}

// The cost model of 'auto', in seconds on one thread (AVX-512 at tol
// 1e-3; bench/autoBench.cpp times both methods over sizes, bandwidths and
// shapes, and prints the model's figures and the choice beside them). The
// series method costs a fixed set-up, one per density point and a walk per
// location that grows with the density's size (in 3-D as about N^0.7: the
// points near each location). Its cost at a size varies with the bandwidth
// by up to 10 times, most where the bandwidth is narrow (where the grid's
// nodes, and so its cost, grow faster); the figures are middle ones of its
// range.
constexpr double SERIES_FIXED[3] = {20e-6, 50e-6, 100e-6};
constexpr double SERIES_PER_POINT[3] = {100e-9, 150e-9, 300e-9};
constexpr double SERIES_PER_LOCATION[3] = {150e-9, 1100e-9, 1000e-9};
constexpr double SERIES_GROWTH[3] = {0.0, 0.06, 0.7};  // the walk's cost x (N / 3000)^this
// The grid: a cost per point and location (their cells, groups and places)
// and one per multiply-add of its spreading, passes and interpolation (as
// grid::cost counts them), which also carries the passes' nodes while the
// grids stay in cache; beyond CACHED_NODES (16 MB of doubles) the passes
// wait on memory, at a further cost per node.
constexpr double GRID_PER_POINT[3] = {27e-9, 33e-9, 50e-9};
constexpr double GRID_PER_MULTIPLY_ADD[3] = {0.65e-9, 0.19e-9, 0.097e-9};
constexpr double GRID_PER_UNCACHED_NODE = 12e-9;
constexpr double CACHED_NODES = double(1 << 21);
// The grid's plans over every tolerance it serves: the fewest and the most
// Lagrange nodes a dimension, and the finest spacing with the longest
// cut-off (in bandwidths).
constexpr double LEAST_STENCIL = 8, LARGEST_STENCIL = 10;
constexpr double FINEST_SPACING = 1.0 / 6, LONGEST_CUT = 8;

double gridCost(size_t D, double points, double work, double nodes) {
  return points * GRID_PER_POINT[D - 1] + work * GRID_PER_MULTIPLY_ADD[D - 1] +
         std::max(0.0, nodes - CACHED_NODES) * GRID_PER_UNCACHED_NODE;
}

// A bound above the grid's cost without its layout: one grid over the box
// of the points and of the locations within their reach (every group's grid
// lies inside it, and none overlaps another), at the finest of the grid's
// plans.
double gridCeiling(const BallTreeDensity& density, const BallTree& locations, double points) {
  const size_t D = density.D;
  const double* variance = density.bandwidthMaxOf(0);
  double nodes = 1.0;
  for (size_t d = 0; d < D; ++d) {
    const double h = std::sqrt(variance[d]), step = h * FINEST_SPACING;
    const double reach = (LONGEST_CUT + LARGEST_STENCIL * FINEST_SPACING) * h;
    const double pointsLow = density.centerOf(0)[d] - density.rangeOf(0)[d],
                 pointsHigh = density.centerOf(0)[d] + density.rangeOf(0)[d];
    const double low = std::max(std::min(pointsLow, locations.centerOf(0)[d] - locations.rangeOf(0)[d]),
                                pointsLow - reach),
                 high = std::min(std::max(pointsHigh, locations.centerOf(0)[d] + locations.rangeOf(0)[d]),
                                 pointsHigh + reach);
    nodes *= (high - low) / step + LARGEST_STENCIL + 2;
  }
  const double taps = 2 * LONGEST_CUT / FINEST_SPACING + 1;
  return gridCost(D, points, double(D) * nodes * taps + std::pow(LARGEST_STENCIL, double(D)) * points, nodes);
}

}  // namespace

AutoPlan planAuto(const BallTreeDensity& density, const BallTree& locations, const EvaluateSettings& s) {
  AutoPlan plan;
  plan.refusal = refusalOf(density, s.tol);
  if (plan.refusal != GridRefusal::None) return plan;
  const size_t D = density.D;
  const double points = double(density.N) + double(locations.N);
  const double perLocation =
      SERIES_PER_LOCATION[D - 1] * std::pow(double(density.N) / 3000, SERIES_GROWTH[D - 1]);
  plan.seriesCost =
      SERIES_FIXED[D - 1] + SERIES_PER_POINT[D - 1] * double(density.N) + perLocation * double(locations.N);
  // The layout takes up to a fifth of a small grid's time, so two bounds
  // come first: the floor (the points through the smallest stencil, no
  // nodes) and the ceiling (gridCeiling). Where the series cost is below
  // the floor, or above the ceiling, the layout is not needed.
  plan.gridCost = gridCost(D, points, std::pow(LEAST_STENCIL, double(D)) * points, 0.0);
  if (!(plan.gridCost < plan.seriesCost)) {
    plan.refusal = GridRefusal::Cost;
    return plan;
  }
  const double ceiling = gridCeiling(density, locations, points);
  if (ceiling < plan.seriesCost) {
    // The grid's own memory check, in its evaluation, still holds.
    plan.gridCost = ceiling;
    plan.method = Method::Grid;
    return plan;
  }
  grid::Settings settings;
  settings.tol = s.tol;
  settings.absTol = s.absTol;
  settings.threads = s.threads;
  settings.leaveOneOut = s.leaveOneOut;
  const grid::Cost cost = grid::cost(density, locations, settings);
  plan.laidOut = true;
  if (!cost.applies) {
    // Past the memory cap or the grid's index range (the rest was checked).
    plan.refusal = GridRefusal::Memory;
    return plan;
  }
  plan.gridNodes = cost.gridNodes;
  plan.grids = cost.grids;
  plan.gridMemory = cost.memory;
  plan.gridWork = cost.work;
  plan.gridCost = gridCost(D, points, cost.work, double(cost.gridNodes));
  if (!(plan.gridCost < plan.seriesCost)) {
    plan.refusal = GridRefusal::Cost;
    return plan;
  }
  plan.method = Method::Grid;
  return plan;
}

EvaluateStats evaluate(const BallTreeDensity& density, const BallTree& locations, double* out,
                       const EvaluateSettings& s) {
  if (s.log) {
    // The density at a tolerance whose log is tol, then its logs (recomputed
    // in the log domain where the sum is too small to carry that accuracy).
    EvaluateSettings plain = s;
    plain.log = false;
    plain.absTol = 0.0;
    plain.tol = logdensity::densityTolerance(s.tol);
    const EvaluateStats stats = evaluate(density, locations, out, plain);
    logdensity::fromValues(density, locations, out, s.tol, s.leaveOneOut, s.threads);
    return stats;
  }
  EvaluateStats stats;
  if (s.method == Method::Bounds || !series::sums(density)) {
    if (s.method == Method::Grid || s.method == Method::Auto) stats.refusal = refusalOf(density, s.tol);
    evaluateBounds(density, locations, out, s.tol, s.leaveOneOut, s.threads, s.absTol);
    return stats;
  }
  Method method = s.method;
  grid::Settings settings;
  if (method == Method::Auto) {
    const AutoPlan plan = planAuto(density, locations, s);
    method = plan.method;
    stats.refusal = plan.refusal;
  }
  if (method == Method::Grid) {
    settings.tol = s.tol;
    settings.absTol = s.absTol;
    settings.threads = s.threads;
    settings.leaveOneOut = s.leaveOneOut;
    const grid::Stats ran = grid::evaluate(density, locations, out, settings);
    if (ran.applied) {
      stats.method = Method::Grid;
      stats.certified = ran.certified;
      stats.toTree = ran.fallbacks;
      stats.gridNodes = ran.gridNodes;
      stats.spacing = ran.spacing;
      stats.order = ran.order;
    } else {
      // The grid ran the series method over the whole call.
      stats.method = Method::Series;
      stats.refusal = refusalOf(density, s.tol);
      if (stats.refusal == GridRefusal::None) stats.refusal = GridRefusal::Memory;
    }
    return stats;
  }
  series::Settings settingsSeries{s.tol, s.absTol, s.threads};
  settingsSeries.leaveOneOut = s.leaveOneOut;
  series::evaluate(density, locations, out, settingsSeries);
  stats.method = Method::Series;
  return stats;
}

std::string gradientKindProblem(uint32_t type, BallTreeDensity::Gradient kind, Method method,
                                const std::string& densityName) {
  if (method == Method::Series && kind == BallTreeDensity::Weight)
    return "\"weight\" is computed by 'Method', 'bounds' (the default) only; 'series' computes the "
           "\"position\" and \"bandwidth\" gradients";
  const std::string has = "; " + densityName + " has the " + kernels::kernelName(type) + " kernel";
  if (kind == BallTreeDensity::Bandwidth && !kernels::hasBandwidthGradient(type))
    return "\"bandwidth\" is defined for " + kernelsWith(kernels::hasBandwidthGradient) +
           " only (bandwidth entries that are variances)" + has;
  if (kind == BallTreeDensity::Weight && kernels::known(type) && !kernels::hasWeightGradient(type))
    return "\"weight\" is defined for " + kernelsWith(kernels::hasWeightGradient) + " only" + has;
  return "";
}

namespace {
// The gradient for weights that sum to 1 (to rounding) or of a sum that is
// not positive, as given.
void gradientOfGivenWeights(const BallTreeDensity& density, const BallTree& locations, double* gradD,
                            double* gradA, const GradientSettings& s);
}  // namespace

// Weights of another sum are taken relative to it, whose tolerances then
// mean what they mean for normalised weights and whose sums neither overflow
// (a total of 1e300) nor underflow (1e-310). The log-likelihood's position
// and bandwidth gradients do not depend on the density's scale, and its
// weight gradient scales as 1 / total; leaving each point out, the
// locations are the same points, of weights relative to the total too, so
// the log-likelihood is 1 / total of its value and the gradients follow.
void gradient(const BallTreeDensity& density, const BallTree& locations, double* gradD, double* gradA,
              const GradientSettings& given) {
  // 'auto' for the gradient is the series method.
  GradientSettings s = given;
  if (s.method == Method::Auto) s.method = Method::Series;
  double total = 0.0;
  for (uint32_t j = density.N; j < 2 * density.N; ++j) total += density.weights[j];
  if (values::sumsToOne(total) || !(total > 0) || !std::isfinite(total)) {
    gradientOfGivenWeights(density, locations, gradD, gradA, s);
    return;
  }
  std::vector<double> relative(density.weights, density.weights + 2 * size_t(density.N));
  for (double& w : relative) w /= total;
  BallTreeDensity scaled = density;
  scaled.weights = relative.data();
  gradientOfGivenWeights(scaled, s.leaveOneOut ? static_cast<const BallTree&>(scaled) : locations, gradD,
                         gradA, s);
  const bool weightKind = s.kind == BallTreeDensity::Weight;
  const size_t rows = weightKind ? 1 : density.D;
  auto rescale = [&](double* out, size_t columns, double factor) {
    if (out != nullptr && factor != 1.0)
      for (size_t k = 0; k < rows * columns; ++k) out[k] *= factor;
  };
  if (s.leaveOneOut) {
    rescale(gradD, density.N, weightKind ? 1.0 : total);
    rescale(gradA, density.N, weightKind ? 1.0 : total);
  } else {
    rescale(gradD, density.N, weightKind ? 1 / total : 1.0);
  }
}

namespace {
void gradientOfGivenWeights(const BallTreeDensity& density, const BallTree& locations, double* gradD,
                            double* gradA, const GradientSettings& s) {
  if (s.method == Method::Series && series::sums(density)) {
    series::gradient(density, locations, gradD, gradA, s.tolGrad, s.kind, s.threads, s.leaveOneOut);
  } else if (s.leaveOneOut && density.N == 1) {
    // One point left out of itself: the density there is 0, so the
    // log-likelihood has no gradient (NaN, as wherever the density is 0).
    const size_t rows = s.kind == BallTreeDensity::Weight ? 1 : density.D;
    for (double* out : {gradD, gradA})
      if (out != nullptr) std::fill(out, out + rows, std::numeric_limits<double>::quiet_NaN());
  } else {
    llGrad(density, locations, gradD, gradA, s.tolEval, s.tolGrad, s.kind, s.leaveOneOut, s.threads);
  }
}
}  // namespace

double squaredDifferenceIntegral(const BallTreeDensity& p1, const BallTreeDensity& p2,
                                 const IntegralSettings& s) {
  if (s.method == Method::Series) return series::squaredDifferenceIntegral(p1, p2, s.tol, s.threads);
  return ::squaredDifferenceIntegral(p1, p2, s.tol);
}

}  // namespace operations
