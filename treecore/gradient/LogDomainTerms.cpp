#include "treecore/gradient/LogDomainTerms.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "treecore/kernels/Kernels.h"
#include "treecore/parallel/Parallel.h"

namespace gradientterms {

namespace {

using index = BallTree::index;
constexpr double NEG_INF = -std::numeric_limits<double>::infinity();
// The NaN of a location with no gradient: with the sign bit set, the bits
// that x86 arithmetic gives 0 x inf, as the sums' own NaNs have.
const double NO_GRADIENT = -std::numeric_limits<double>::quiet_NaN();

// The derivative along dimension k of log K for two points at separation s
// (location minus point) of bandwidth entry h: for the Gaussian and
// Laplacian kernels their closed form (Position, Bandwidth), for the
// Epanechnikov kernel that of log(1 - (s/h)^2).
template <class Kernel>
double derivativeOverKernel(BallTreeDensity::Gradient kind, double s, double h) {
  if constexpr (Kernel::closedFormLeaves) {
    return Kernel::derivativeOverKernel(kind, s, h);
  } else {
    const double q = s / h;
    return -2 * q / (h * (1 - q * q));
  }
}

template <class Kernel>
void addTerms(const BallTreeDensity& density, const BallTree& locations, const std::vector<char>& small,
              double* gradD, double* gradA, BallTreeDensity::Gradient kind, bool self) {
  const index N = density.N, M = locations.N, D = density.D;
  const bool weightKind = kind == BallTreeDensity::Weight;
  const index entries = weightKind ? 1 : D;
  std::vector<double> logTerm(N);
  bool zero = false;
  for (index a = M; a < 2 * M; ++a) {
    const index i = locations.perm[a];
    if (!small[i]) continue;
    if (parallel::stopRequested()) return;
    // log(w_j K_ij) for every point j, and their log-sum-exp.
    double top = NEG_INF;
    for (index b = N; b < 2 * N; ++b) {
      double t = NEG_INF;
      if (!(self && a == b) && density.weights[b] > 0)
        t = std::log(density.weights[b]) + Kernel::logFarBound(kernels::NodePair(density, b, locations, a));
      logTerm[b - N] = t;
      top = std::max(top, t);
    }
    if (top == NEG_INF) {  // the density is 0 here
      zero = true;
      if (gradA != nullptr)
        std::fill(gradA + size_t(i) * entries, gradA + size_t(i + 1) * entries, NO_GRADIENT);
      continue;
    }
    double sum = 0.0;
    for (index j = 0; j < N; ++j) sum += std::exp(logTerm[j] - top);
    const double logP = top + std::log(sum);
    const double u = locations.weights[a];
    const double* y = locations.centerOf(a);
    double* outA = gradA ? gradA + size_t(i) * entries : nullptr;
    for (index b = N; b < 2 * N; ++b) {
      if (logTerm[b - N] == NEG_INF) continue;
      // The term's share of the density: w_j K_ij / p_i.
      const double share = std::exp(logTerm[b - N] - logP);
      double* outD = gradD ? gradD + size_t(density.perm[b]) * entries : nullptr;
      if (weightKind) {
        // dL/dw_j = u_i K_ij / p_i; the location side -w_j K_ij / p_i.
        if (outD) outD[0] += u * std::exp(logTerm[b - N] - logP - std::log(density.weights[b]));
        if (outA) outA[0] -= share;
        continue;
      }
      const double* x = density.centerOf(b);
      const double* h = density.bandwidthMaxOf(b);
      for (index k = 0; k < D; ++k) {
        const double t = u * share * derivativeOverKernel<Kernel>(kind, y[k] - x[k], h[k]);
        if (outD) outD[k] -= t;
        if (outA) outA[k] += t;
      }
    }
  }
  if (zero && gradD != nullptr) std::fill(gradD, gradD + size_t(N) * entries, NO_GRADIENT);
}

}  // namespace

void addLogDomainTerms(const BallTreeDensity& density, const BallTree& locations,
                       const std::vector<char>& small, double* gradD, double* gradA,
                       BallTreeDensity::Gradient kind, bool leaveOneOut) {
  kernels::withKernel(density.type, [&](auto kernel) {
    addTerms<decltype(kernel)>(density, locations, small, gradD, gradA, kind, leaveOneOut);
  });
}

}  // namespace gradientterms
