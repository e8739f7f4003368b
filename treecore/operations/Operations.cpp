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
// shapes, and prints the choice beside them). The series method costs a
// set-up per density point and a walk per location that grows with the
// density's size (in 3-D as about N^0.55: the points near each location).
// Its cost at a size varies with the bandwidth by up to 7 times, most where
// the bandwidth is narrow; the figures are low ones of its range, so that
// the grid is chosen only where it is cheaper than most series calls.
constexpr double SERIES_PER_POINT[3] = {50e-9, 150e-9, 300e-9};
constexpr double SERIES_PER_LOCATION[3] = {150e-9, 500e-9, 600e-9};
constexpr double SERIES_GROWTH[3] = {0.0, 0.1, 0.55};  // the walk's cost x (N / 3000)^this
// The grid: a fixed cost (its bound's constants and tables), a cost per
// point and stencil node (8 a dimension: spreading and interpolation) and
// one per grid node (the cut-off passes).
constexpr double GRID_FIXED = 1.2e-3;
constexpr double GRID_PER_POINT = 30e-9, GRID_PER_STENCIL_NODE = 0.3e-9;
constexpr double GRID_PER_NODE[3] = {100e-9, 90e-9, 70e-9};
// The grid's memory per node (two dense grids and the bound's coarse ones),
// to turn the nodes the series cost affords into the grid's memory cap.
constexpr double GRID_BYTES_PER_NODE = 2.5 * sizeof(double);

}  // namespace

AutoPlan planAuto(const BallTreeDensity& density, const BallTree& locations, const EvaluateSettings& s) {
  AutoPlan plan;
  plan.refusal = refusalOf(density, s.tol);
  if (plan.refusal != GridRefusal::None) return plan;
  const size_t D = density.D;
  const double points = double(density.N) + double(locations.N);
  const double perLocation =
      SERIES_PER_LOCATION[D - 1] * std::pow(double(density.N) / 3000, SERIES_GROWTH[D - 1]);
  plan.seriesCost = SERIES_PER_POINT[D - 1] * double(density.N) + perLocation * double(locations.N);
  plan.gridBase = GRID_FIXED + points * (GRID_PER_POINT + GRID_PER_STENCIL_NODE * std::pow(8.0, double(D)));
  const double nodes = (plan.seriesCost - plan.gridBase) / GRID_PER_NODE[D - 1];
  if (!(nodes >= 1.0)) {
    plan.refusal = GridRefusal::Cost;
    return plan;
  }
  plan.method = Method::Grid;
  plan.gridMemory = size_t(std::min(nodes * GRID_BYTES_PER_NODE, double(grid::Settings{}.memoryCap)));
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
    if (method == Method::Grid) settings.memoryCap = plan.gridMemory;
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
      if (stats.refusal == GridRefusal::None)
        stats.refusal =
            settings.memoryCap < grid::Settings{}.memoryCap ? GridRefusal::Cost : GridRefusal::Memory;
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
