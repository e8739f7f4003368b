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

void evaluate(const BallTreeDensity& density, const BallTree& locations, double* out,
              const EvaluateSettings& s) {
  if (s.log) {
    // The density at a tolerance whose log is tol, then its logs (recomputed
    // in the log domain where the sum is too small to carry that accuracy).
    EvaluateSettings plain = s;
    plain.log = false;
    plain.absTol = 0.0;
    plain.tol = logdensity::densityTolerance(s.tol);
    evaluate(density, locations, out, plain);
    logdensity::fromValues(density, locations, out, s.tol, s.leaveOneOut, s.threads);
    return;
  }
  if (s.method == Method::Grid && series::sums(density)) {
    grid::Settings settings;
    settings.tol = s.tol;
    settings.absTol = s.absTol;
    settings.threads = s.threads;
    settings.leaveOneOut = s.leaveOneOut;
    grid::evaluate(density, locations, out, settings);
    return;
  }
  if (s.method == Method::Series && series::sums(density)) {
    series::Settings settings{s.tol, s.absTol, s.threads};
    settings.leaveOneOut = s.leaveOneOut;
    series::evaluate(density, locations, out, settings);
    return;
  }
  evaluateBounds(density, locations, out, s.tol, s.leaveOneOut, s.threads, s.absTol);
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
              const GradientSettings& s) {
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
