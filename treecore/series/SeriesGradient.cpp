#include "treecore/series/SeriesGradient.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "treecore/gradient/LogDomainTerms.h"
#include "treecore/kernels/Kernels.h"
#include "treecore/parallel/Parallel.h"
#include "treecore/series/GradientSums.h"
#include "treecore/series/SeriesEvaluation.h"

namespace series {

double densityTolerance(double tolGrad) { return tolGrad > 0 ? 0.5 * tolGrad / (1 + 0.5 * tolGrad) : 0.0; }

namespace {

using index = BallTree::index;

// The locations are split into this many fixed chunks, each with its own
// density-side sums, added in chunk order: the same bits on any number of
// threads.
constexpr size_t CHUNKS = 16;

// The Gaussian position or variance gradient with a shared bandwidth through
// the pruned gradient sums. Positions: G_id = sum_j w_j K_ij s_d (y_id - x_jd)
// at each location (the location side is -2 u_i G_id / p_i), and the same
// sums with the roles swapped, the locations as sources of weight u_i / p_i,
// at each density point (the density side is -2 w_j G'_jd); a pair of a
// point with itself adds nothing to either (its difference is 0). Variances:
// V_id = sum_j w_j K_ij s_d (1 - 2 s_d (y_id - x_jd)^2), the location side
// u_i V_id / p_i and the density side -w_j V'_jd, leaving a point's own term
// out when leaving one out. Each sum is within tolSums of its terms' absolute
// sum.
void gaussianSums(const BallTreeDensity& density, const BallTree& locations, const std::vector<double>& p,
                  double* gradD, double* gradA, double tolSums, unsigned threads, GradientTerm term,
                  bool leaveOneOut) {
  const index D = density.D, N = density.N, M = locations.N;
  const bool variance = term == GradientTerm::Variance;
  std::vector<double> scale(D);
  for (index d = 0; d < D; ++d) scale[d] = 1 / (2 * density.bandwidthMax[d]);
  std::vector<double> c, g;
  if (gradA != nullptr) {
    c.assign(density.weights + N, density.weights + 2 * size_t(N));
    g.resize(size_t(D) * M);
    gaussianGradientSums(density, c.data(), locations, scale.data(), tolSums, threads, g.data(), term,
                         leaveOneOut);
    for (index i = 0; i < M; ++i) {
      const index at = locations.perm[M + i];
      const double f = (variance ? 1.0 : -2.0) * locations.weights[M + i] / p[at];
      for (index d = 0; d < D; ++d) gradA[size_t(at) * D + d] += f * g[size_t(d) * M + i];
    }
  }
  if (gradD != nullptr) {
    c.resize(M);
    for (index i = 0; i < M; ++i) c[i] = locations.weights[M + i] / p[locations.perm[M + i]];
    g.resize(size_t(D) * N);
    gaussianGradientSums(locations, c.data(), density, scale.data(), tolSums, threads, g.data(), term,
                         leaveOneOut);
    for (index j = 0; j < N; ++j) {
      const index at = density.perm[N + j];
      const double f = (variance ? -1.0 : -2.0) * density.weights[N + j];
      for (index d = 0; d < D; ++d) gradD[size_t(at) * D + d] += f * g[size_t(d) * N + j];
    }
  }
}

// The gradient for one kernel type.
template <class Kernel>
void gradientFor(const BallTreeDensity& density, const BallTree& locations, double* gradD, double* gradA,
                 double tolGrad, BallTreeDensity::Gradient kind, unsigned threads, bool leaveOneOut) {
  const bool self = leaveOneOut;
  const index D = density.D, N = density.N, M = locations.N;
  const bool perPoint = density.variableBandwidth != 0;

  // The density at the locations within relative tau: a term a / p then
  // misses by at most |a / p| tau / (1 - tau) = tolGrad / 2 |a / p|.
  std::vector<double> p(M);
  kernelSums(density, locations, p.data(), {densityTolerance(tolGrad), 0.0, threads, self});
  // Locations whose density is too small for its ratios are left out (their
  // density taken as infinite) and their terms added in the log domain.
  std::vector<char> small(M, 0);
  for (index i = 0; i < M; ++i)
    if (!(p[i] >= gradientterms::SMALL_SUM)) {
      small[i] = 1;
      p[i] = std::numeric_limits<double>::infinity();
    }

  bool sharedGaussian = Kernel::expansions && !perPoint && D > 0;
  for (index d = 0; d < D && sharedGaussian; ++d)
    sharedGaussian = density.bandwidthMax[d] > 0 && std::isfinite(density.bandwidthMax[d]);
  if (sharedGaussian && (kind == BallTreeDensity::Position || kind == BallTreeDensity::Bandwidth)) {
    // The pruned sums within tol' of their absolute sums, taken with the
    // weights u_i / p_i of the approximate p: over those of the exact p
    // they are within tol' (1 + tolGrad / 2), and tol' = 0.4 tolGrad /
    // (1 + tolGrad / 2) makes that 0.4 tolGrad, so the two errors come to
    // 0.9 tolGrad; the rest covers the rounding.
    const double tolSums = tolGrad > 0 ? 0.4 * tolGrad / (1 + 0.5 * tolGrad) : 0.0;
    gaussianSums(density, locations, p, gradD, gradA, tolSums, threads,
                 kind == BallTreeDensity::Position ? GradientTerm::Position : GradientTerm::Variance, self);
    gradientterms::addLogDomainTerms(density, locations, small, gradD, gradA, kind, self);
    return;
  }

  // Points by dimension, in input order, with the effective weights (the
  // per-point bandwidth factor inside, as in the sums) and bandwidths.
  std::vector<double> x(size_t(D) * N), w(N), h(size_t(D) * N), y(size_t(D) * M), u(M);
  for (index leaf = N; leaf < 2 * N; ++leaf) {
    const index j = density.perm[leaf];
    const double* c = density.centerOf(leaf);
    const double* bw = density.bandwidthMaxOf(leaf);
    double wj = density.weights[leaf];
    for (index d = 0; d < D; ++d) {
      x[size_t(d) * N + j] = c[d];
      h[size_t(d) * N + j] = bw[d];
      if (perPoint) wj /= Kernel::width(bw[d]);
    }
    w[j] = wj;
  }
  for (index leaf = M; leaf < 2 * M; ++leaf) {
    const index i = locations.perm[leaf];
    const double* c = locations.centerOf(leaf);
    for (index d = 0; d < D; ++d) y[size_t(d) * M + i] = c[d];
    u[i] = locations.weights[leaf];
  }

  // Every point pair: t = w_j u_i q_ij with q the derivative term over p
  // (leaving one out, p is the others' sum: its factor 1 / (1 - w_i) drops out
  // of the derivative of log p); the location side adds t, the density side
  // subtracts it.
  const size_t rows = D;
  std::vector<double> partD(CHUNKS * rows * N, 0.0), outA(rows * M, 0.0);
  {
    auto chunk = [&](size_t c) {
      double* gD = partD.data() + c * rows * N;
      std::vector<double> delta(D), q(D);
      const index begin = index(c * M / CHUNKS), end = index((c + 1) * M / CHUNKS);
      for (index i = begin; i < end; ++i) {
        // An interrupted call stops here; the caller discards the sums.
        if (parallel::stopRequested()) return;
        const double scale = u[i] / p[i];
        for (index j = 0; j < N; ++j) {
          if (self && i == j) continue;
          for (index d = 0; d < D; ++d) delta[d] = y[size_t(d) * M + i] - x[size_t(d) * N + j];
          const double* hj = h.data() + j;  // dimension d at hj[d * N]
          double K;
          if (!Kernel::pairValue(D, delta.data(), hj, N, K)) continue;
          const double wK = w[j] * K * scale;
          if (wK == 0) continue;
          for (index k = 0; k < D; ++k) {
            double dk;
            if constexpr (Kernel::closedFormLeaves)
              dk = Kernel::derivativeOverKernel(kind, delta[k], hj[size_t(k) * N]);
            else
              dk = Kernel::pairDerivative(D, k, delta.data(), hj, N);
            q[k] = wK * dk;
          }
          for (index k = 0; k < D; ++k) {
            outA[size_t(i) * rows + k] += q[k];
            gD[size_t(j) * rows + k] -= q[k];
          }
        }
      }
    };
    parallel::forChunks(CHUNKS, threads < CHUNKS ? threads : CHUNKS, [&](size_t, size_t b, size_t e) {
      for (size_t c = b; c < e; ++c) chunk(c);
    });
  }

  // Both outputs are added to, as the bounds method's are.
  if (gradD != nullptr)
    for (index j = 0; j < N; ++j)
      for (size_t k = 0; k < rows; ++k) {
        double sum = 0.0;
        for (size_t c = 0; c < CHUNKS; ++c) sum += partD[c * rows * N + size_t(j) * rows + k];
        gradD[size_t(j) * rows + k] += sum;
      }
  if (gradA != nullptr)
    for (index i = 0; i < M; ++i)
      for (size_t k = 0; k < rows; ++k) gradA[size_t(i) * rows + k] += outA[size_t(i) * rows + k];
  gradientterms::addLogDomainTerms(density, locations, small, gradD, gradA, kind, self);
}

}  // namespace

void gradient(const BallTreeDensity& density, const BallTree& locations, double* gradD, double* gradA,
              double tolGrad, BallTreeDensity::Gradient kind, unsigned threads, bool leaveOneOut) {
  kernels::withKernel(density.type, [&](auto kernel) {
    gradientFor<decltype(kernel)>(density, locations, gradD, gradA, tolGrad, kind, threads, leaveOneOut);
  });
}

}  // namespace series
