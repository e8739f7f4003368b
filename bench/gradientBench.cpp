// Log-likelihood gradient for positions (llGrad, kind Position) at tolEval =
// tolGrad = 1e-3 against the plain exact double loop, measured in the same
// run: Gaussian kernel, equal weights (1/N for the kernels, 1/M for the
// locations), shared bandwidth (Silverman's rule), clustered data (three
// Gaussian blobs of different widths), N = M in {10^4, 10^5}, D = 3.
//
// The exact loop is what llGrad computes, done directly: for each location one
// pass over every density point for the kernel values (one exp each, kept)
// and p, a second for the derivative terms, which go to both sides. It runs over every location when it is
// predicted (from a timed subsample of 1000 evenly spaced locations) to take under a minute; otherwise its
// time is extrapolated from that subsample, marked "~". The errors are then measured at the subsample on the
// location side and at 1000 evenly spaced density points on the density side, against exact values computed
// on all cores (not timed).
//
// Errors are printed as the largest absolute error of an entry over the
// largest entry of that side, and, per point, as the largest error over the
// tolerance's own scale w_j * sum(u) * tolGrad.
//
// Usage: bench_gradient [tolEval [tolGrad [largest N]]] (defaults 1e-3, 1e-3, 10^5).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "benchData.h"
#include "treecore/trees/TreeStorage.h"

namespace {

using Index = BallTree::index;
using Clock = std::chrono::steady_clock;
using benchdata::blobs;
using benchdata::seconds;
using benchdata::silvermanVariance;

struct Problem {
  Index D = 0, N = 0, M = 0;
  std::vector<double> x, y, w, u, invVar;

  double kernel(Index j, const double* at) const {
    const double* p = &x[size_t(j) * D];
    double e = 0;
    for (Index d = 0; d < D; ++d) {
      const double diff = at[d] - p[d];
      e += diff * diff * invVar[d];
    }
    return std::exp(-0.5 * e);
  }
  // The unnormalised density at location i (the constant cancels in the gradient).
  double pAt(Index i) const {
    double sum = 0;
    for (Index j = 0; j < N; ++j) sum += w[j] * kernel(j, &y[size_t(i) * D]);
    return sum;
  }
  // The exact loop for location i: the kernel values of every density point
  // (kept in `k`, N doubles), their sum p, then the terms on both sides.
  void exactLocation(Index i, double* gradD, double* gradA, std::vector<double>& k) const {
    const double* at = &y[size_t(i) * D];
    double p = 0;
    for (Index j = 0; j < N; ++j) p += w[j] * (k[j] = kernel(j, at));
    for (Index j = 0; j < N; ++j) {
      const double c = u[i] * w[j] * k[j] / p;
      const double* pt = &x[size_t(j) * D];
      for (Index d = 0; d < D; ++d) {
        const double t = -(at[d] - pt[d]) * invVar[d] * c;  // d/dy of the kernel, over p
        gradA[size_t(i) * D + d] += t;
        gradD[size_t(j) * D + d] -= t;
      }
    }
  }
};

// Runs f(k) for k in [0, count) on all cores.
template <typename F>
void parallelFor(size_t count, F f) {
  const size_t threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (size_t k = t; k < count; k += threads) f(k);
    });
  for (auto& th : pool) th.join();
}

void runCase(Index D, Index N, double tolEval, double tolGrad) {
  Problem pr;
  pr.D = D;
  pr.N = N;
  pr.M = N;
  const Index M = pr.M;
  pr.x = blobs(D, N, 1000 + D);
  pr.y = blobs(D, M, 2000 + D);
  pr.w.assign(N, 1.0 / N);
  pr.u.assign(M, 1.0 / M);
  const std::vector<double> var = silvermanVariance(D, N, pr.x);
  for (double v : var) pr.invVar.push_back(1 / v);

  auto t0 = Clock::now();
  DensityStorage ds =
      DensityStorage::build(D, N, pr.x.data(), pr.w.data(), var.data(), 1, BallTreeDensity::Gaussian);
  BallTreeStorage ls = BallTreeStorage::build(D, M, pr.y.data(), pr.u.data());
  const double buildTime = seconds(t0);
  BallTreeDensity dens = ds.view();
  BallTree at = ls.view();
  std::vector<double> gradD(size_t(D) * N, 0.0), gradA(size_t(D) * M, 0.0);
  t0 = Clock::now();
  dens.llGrad(at, gradD.data(), gradA.data(), tolEval, tolGrad, BallTreeDensity::Position, false);
  const double gradTime = seconds(t0);

  // The exact loop, timed on a subsample first.
  const Index sample = std::min<Index>(M, 1000), stride = M / sample;
  std::vector<double> exactD(size_t(D) * N, 0.0), exactA(size_t(D) * M, 0.0);
  t0 = Clock::now();
  std::vector<double> kernels(N);
  for (Index s = 0; s < sample; ++s) pr.exactLocation(s * stride, exactD.data(), exactA.data(), kernels);
  double exactTime = seconds(t0) / sample * M;
  bool extrapolated = true;
  std::vector<Index> checkD, checkA;
  if (exactTime < 60.0) {
    std::fill(exactD.begin(), exactD.end(), 0.0);
    std::fill(exactA.begin(), exactA.end(), 0.0);
    t0 = Clock::now();
    for (Index i = 0; i < M; ++i) pr.exactLocation(i, exactD.data(), exactA.data(), kernels);
    exactTime = seconds(t0);
    extrapolated = false;
    for (Index j = 0; j < N; ++j) checkD.push_back(j);
    for (Index i = 0; i < M; ++i) checkA.push_back(i);
  } else {
    // Exact values at the sampled locations and at sampled density points,
    // from p at every location (all cores).
    for (Index s = 0; s < sample; ++s) checkA.push_back(s * stride);
    for (Index s = 0; s < std::min<Index>(N, 1000); ++s) checkD.push_back(s * (N / std::min<Index>(N, 1000)));
    std::vector<double> p(M);
    parallelFor(M, [&](size_t i) { p[i] = pr.pAt(Index(i)); });
    parallelFor(checkD.size(), [&](size_t s) {
      const Index j = checkD[s];
      for (Index d = 0; d < D; ++d) exactD[size_t(j) * D + d] = 0;
      for (Index i = 0; i < M; ++i) {
        const double c = pr.u[i] * pr.w[j] * pr.kernel(j, &pr.y[size_t(i) * D]) / p[i];
        for (Index d = 0; d < D; ++d)
          exactD[size_t(j) * D + d] += (pr.y[size_t(i) * D + d] - pr.x[size_t(j) * D + d]) * pr.invVar[d] * c;
      }
    });
  }

  // Largest error over the largest entry, and over the tolerance's own scale.
  auto measure = [&](const std::vector<double>& got, const std::vector<double>& exact,
                     const std::vector<Index>& which, const std::vector<double>& ownWeight, double otherTotal,
                     double& relative, double& scaled) {
    double largest = 0, worst = 0;
    scaled = 0;
    for (Index n : which)
      for (Index d = 0; d < D; ++d) {
        const size_t e = size_t(n) * D + d;
        largest = std::max(largest, std::fabs(exact[e]));
        const double err = std::fabs(got[e] - exact[e]);
        worst = std::max(worst, err);
        scaled = std::max(scaled, err / (ownWeight[n] * otherTotal * tolGrad));
      }
    relative = worst / largest;
  };
  double relD, scaledD, relA, scaledA;
  measure(gradD, exactD, checkD, pr.w, 1.0, relD, scaledD);
  measure(gradA, exactA, checkA, pr.u, 1.0, relA, scaledA);
  std::printf("%8u %2u %9.3f %10.3f %c%10.2f %9.1f %11.2e %11.2e %9.2f %9.2f\n", N, D, buildTime, gradTime,
              extrapolated ? '~' : ' ', exactTime, exactTime / gradTime, relD, relA, scaledD, scaledA);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const double tolEval = argc > 1 ? std::atof(argv[1]) : 1e-3;
  const double tolGrad = argc > 2 ? std::atof(argv[2]) : 1e-3;
  const double largest = argc > 3 ? std::atof(argv[3]) : 1e5;
  std::printf(
      "llGrad (Position, tolEval %g, tolGrad %g) vs the exact double loop; Gaussian, equal weights,\n"
      "three blobs, bandwidth by Silverman's rule\n",
      tolEval, tolGrad);
  std::printf("%8s %2s %9s %10s %11s %9s %11s %11s %9s %9s\n", "N=M", "D", "build s", "llGrad s", "exact s",
              "ratio", "relerr D", "relerr loc", "err/tol D", "err/tol L");
  for (Index N : {10000u, 100000u}) {
    if (N > largest) break;
    runCase(3, N, tolEval, tolGrad);
  }
  std::printf(
      "relerr: largest absolute error of an entry / largest entry of that side\n"
      "err/tol: largest error of an entry / (own weight * total weight of the other side * tolGrad)\n"
      "~ exact: extrapolated from 1000 evenly spaced locations; errors then at those locations and at\n"
      "  1000 evenly spaced density points\n");
  return 0;
}
