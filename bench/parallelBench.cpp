// The parallel paths against their own sequential runs, measured in the same
// run, with a check that both give the same bits:
//  - dual-tree evaluation, Gaussian kernel, equal weights, one shared
//    bandwidth (Silverman's rule), clustered data (three blobs of different
//    widths), N = M = 10^6, D = 3, tolerance 1e-3, separate location tree;
//  - a perfectly parallel reference: the exact double loop of the Gaussian
//    sum, N = M = 2 x 10^4, D = 3, locations split into chunks (its speed-up
//    shows what the machine gives in this run);
//  - the log-likelihood gradient for positions, same data, N = M = 10^5,
//    D = 3, tolEval = tolGrad = 1e-3, the density side alone and both sides;
//  - the four Gibbs samplers, 10^4 samples from the product of 3 mixtures of
//    1,000 components in D = 3 (Niter 5);
//  - the entropy direction of 10^4 points in D = 3 (its N^2 pairwise term);
//  - small calls of each, below the work threshold, which must run on the
//    calling thread and not get slower.
// Every figure is the median of the repeats; the speed-up is the sequential
// median over the parallel one. The large evaluation takes minutes on one
// thread, so it runs once by default.
//
// Usage: bench_parallel [threads [repeats [N [evaluation repeats [gradient N]]]]];
// defaults: the library's thread count (hardware concurrency, capped by
// DENSITYTREES_THREADS; also for threads 0), 3, 10^6, 1, 10^5. N = 0 leaves
// the large evaluation out.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "benchData.h"
#include "treecore/entropy/EntropyDirection.h"
#include "treecore/parallel/Parallel.h"
#include "treecore/samplers/GibbsSampler.h"
#include "treecore/samplers/MultiscaleSampler.h"
#include "treecore/trees/TreeStorage.h"

namespace {

using Index = BallTree::index;
using Clock = std::chrono::steady_clock;
using benchdata::blobs;
using benchdata::seconds;
using benchdata::silvermanVariance;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class T>
bool sameBits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Median seconds of `repeats` runs of run(threads), the output of the last
// run kept in out.
template <class Out>
double timed(int repeats, unsigned threads, Out& out, const std::function<void(unsigned, Out&)>& run) {
  std::vector<double> t;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = Clock::now();
    run(threads, out);
    t.push_back(seconds(t0));
  }
  return median(t);
}

void report(const char* what, double sequential, double parallel, bool same) {
  std::printf("  %-56s %11.4f %11.4f %8.2f  %s\n", what, sequential, parallel, sequential / parallel,
              same ? "identical" : "DIFFERENT");
  std::fflush(stdout);
}

void evaluation(const char* what, Index D, Index N, double maxErr, unsigned threads, int repeats) {
  const std::vector<double> points = blobs(D, N, 1000 + D), locs = blobs(D, N, 2000 + D);
  const std::vector<double> w(N, 1.0 / N), ones(N, 1.0);
  const std::vector<double> var = silvermanVariance(D, N, points);
  DensityStorage ds =
      DensityStorage::build(D, N, points.data(), w.data(), var.data(), 1, BallTreeDensity::Gaussian);
  BallTreeStorage ls = BallTreeStorage::build(D, N, locs.data(), ones.data());
  const BallTreeDensity dens = ds.view();
  const BallTree at = ls.view();
  auto run = [&](unsigned t, std::vector<double>& out) {
    out.assign(N, 0.0);
    dens.evaluate(at, out.data(), maxErr, false, t);
  };
  std::vector<double> one, many;
  const double sequential = timed<std::vector<double>>(repeats, 1, one, run);
  const double parallel = timed<std::vector<double>>(repeats, threads, many, run);
  report(what, sequential, parallel, sameBits(one, many));
}

// The log-likelihood gradient for positions on the same kind of problem,
// N = M, tolEval = tolGrad = 1e-3: the density side alone (what
// densityGradient returns with one output) or both sides.
void gradient(const char* what, Index D, Index N, bool bothSides, unsigned threads, int repeats) {
  const std::vector<double> points = blobs(D, N, 3000 + D), locs = blobs(D, N, 4000 + D);
  const std::vector<double> w(N, 1.0 / N), u(N, 1.0 / N);
  const std::vector<double> var = silvermanVariance(D, N, points);
  DensityStorage ds =
      DensityStorage::build(D, N, points.data(), w.data(), var.data(), 1, BallTreeDensity::Gaussian);
  BallTreeStorage ls = BallTreeStorage::build(D, N, locs.data(), u.data());
  const BallTreeDensity dens = ds.view();
  const BallTree at = ls.view();
  auto run = [&](unsigned t, std::vector<double>& out) {
    out.assign(size_t(2) * D * N, 0.0);
    dens.llGrad(at, out.data(), bothSides ? out.data() + size_t(D) * N : nullptr, 1e-3, 1e-3,
                BallTreeDensity::Position, false, t);
  };
  std::vector<double> one, many;
  const double sequential = timed<std::vector<double>>(repeats, 1, one, run);
  const double parallel = timed<std::vector<double>>(repeats, threads, many, run);
  report(what, sequential, parallel, sameBits(one, many));
}

// What the machine gives a perfectly parallel loop in the same run: the exact
// Gaussian sum at every location, one pass over every density point each
// (one exp per pair), locations split into fixed chunks. Its speed-up is the
// ceiling the other rows can be read against on a shared machine.
void exactReference(Index D, Index N, unsigned threads, int repeats) {
  const std::vector<double> x = blobs(D, N, 5000 + D), y = blobs(D, N, 6000 + D);
  const std::vector<double> var = silvermanVariance(D, N, x);
  std::vector<double> inv(D);
  for (Index d = 0; d < D; ++d) inv[d] = 1 / var[d];
  const double w = 1.0 / N;
  auto run = [&](unsigned t, std::vector<double>& out) {
    out.assign(N, 0.0);
    parallel::forRange(N, 64, t, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        const double* at = &y[i * D];
        double sum = 0;
        for (Index j = 0; j < N; ++j) {
          const double* p = &x[size_t(j) * D];
          double e = 0;
          for (Index d = 0; d < D; ++d) e += (at[d] - p[d]) * (at[d] - p[d]) * inv[d];
          sum += w * std::exp(-0.5 * e);
        }
        out[i] = sum;
      }
    });
  };
  std::vector<double> one, many;
  const double sequential = timed<std::vector<double>>(repeats, 1, one, run);
  const double parallel = timed<std::vector<double>>(repeats, threads, many, run);
  char what[96];
  std::snprintf(what, sizeof what, "exact loop, N = M = %u, D = %u (%.2f ns per pair)", N, D,
                sequential * 1e9 / (double(N) * N));
  report(what, sequential, parallel, sameBits(one, many));
}

using Sweep = void (*)(Index, const BallTreeDensity*, Index, Index, double*, Index*, const double*,
                       const double*, unsigned);

struct Draws {
  std::vector<double> points;
  std::vector<Index> labels;
};

// Three mixtures of N components in D = 3, equal weights, standard normal
// centres, one shared variance each.
struct Mixtures {
  std::vector<DensityStorage> storage;
  std::vector<BallTreeDensity> views;
  Mixtures(Index D, Index N, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> z(0, 1);
    const double variance[3] = {0.1, 0.15, 0.2};
    for (double v : variance) {
      std::vector<double> c(size_t(D) * N), wt(N, 1.0 / N), bw(D, v);
      for (double& x : c) x = z(gen);
      storage.push_back(
          DensityStorage::build(D, N, c.data(), wt.data(), bw.data(), 1, BallTreeDensity::Gaussian));
    }
    for (DensityStorage& s : storage) views.push_back(s.view());
  }
};

void sampler(const char* what, Sweep sweep, const Mixtures& m, Index Np, Index Niter, unsigned threads,
             int repeats) {
  const Index D = m.views[0].D, N = m.views[0].N;
  // Blocks long enough for any of the four sweeps (the multiscale budget).
  const size_t L = gibbs::multiscale::levelCount(N);
  std::mt19937_64 gen(99);
  std::uniform_real_distribution<double> unit(0, 1);
  std::normal_distribution<double> z(0, 1);
  std::vector<double> u(size_t(3) * Np * (Niter + 2) * (L + 1)), v(size_t(D) * Np * (Niter + 1) * (L + 1));
  for (double& x : u) do
      x = unit(gen);
    while (x == 0.0);
  for (double& x : v) x = z(gen);
  auto run = [&](unsigned t, Draws& out) {
    out.points.assign(size_t(D) * Np, 0.0);
    out.labels.assign(size_t(3) * Np, 0);
    sweep(3, m.views.data(), Np, Niter, out.points.data(), out.labels.data(), u.data(), v.data(), t);
  };
  Draws one, many;
  const double sequential = timed<Draws>(repeats, 1, one, run);
  const double parallel = timed<Draws>(repeats, threads, many, run);
  report(what, sequential, parallel, sameBits(one.points, many.points) && sameBits(one.labels, many.labels));
}

void entropyDirection(const char* what, Index D, Index N, unsigned threads, int repeats) {
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> x(size_t(D) * N), w(N, 1.0 / N), v(D, 0.01);
  for (double& a : x) a = u(gen);
  DensityStorage s = DensityStorage::build(D, N, x.data(), w.data(), v.data(), 1, BallTreeDensity::Gaussian);
  const BallTreeDensity dens = s.view();
  auto run = [&](unsigned t, std::vector<double>& out) {
    out.assign(size_t(D) * N, 0.0);
    entropy::entDirISE(dens, out.data(), t);
  };
  std::vector<double> one, many;
  const double sequential = timed<std::vector<double>>(repeats, 1, one, run);
  const double parallel = timed<std::vector<double>>(repeats, threads, many, run);
  report(what, sequential, parallel, sameBits(one, many));
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned threads =
      argc > 1 && std::atoi(argv[1]) > 0 ? unsigned(std::atoi(argv[1])) : parallel::threadCount();
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  const Index N = argc > 3 ? Index(std::atof(argv[3])) : 1000000u;
  const int evaluationRepeats = argc > 4 ? std::atoi(argv[4]) : 1;
  const Index gradientN = argc > 5 ? Index(std::atof(argv[5])) : 100000u;
  std::printf(
      "sequential (1 thread) against parallel (%u threads; hardware concurrency %u), median of %d runs\n",
      threads, std::thread::hardware_concurrency(), repeats);
  std::printf("  %-56s %11s %11s %8s  %s\n", "", "1 thread s", "parallel s", "speed-up", "outputs");

  exactReference(3, 20000, threads, repeats);
  evaluation("evaluate, small: N = M = 700, D = 3", 3, 700, 1e-3, threads, 9);
  char what[80];
  if (N > 0) {
    std::snprintf(what, sizeof what, "evaluate, N = M = %u, D = 3, tol 1e-3", N);
    evaluation(what, 3, N, 1e-3, threads, evaluationRepeats);
  }

  gradient("llGrad position, small: N = M = 700, D = 3", 3, 700, false, threads, 9);
  std::snprintf(what, sizeof what, "llGrad position, N = M = %u, D = 3, density side", gradientN);
  gradient(what, 3, gradientN, false, threads, repeats);
  std::snprintf(what, sizeof what, "llGrad position, N = M = %u, D = 3, both sides", gradientN);
  gradient(what, 3, gradientN, true, threads, repeats);

  const Mixtures m(3, 1000, 7);
  const Mixtures tiny(3, 20, 8);
  struct Named {
    const char* name;
    Sweep sweep;
  } sweeps[] = {{"gibbsProduct1", gibbs::singlescale::gibbs1},
                {"gibbsProduct2", gibbs::singlescale::gibbs2},
                {"gibbsProductMultiscale1", gibbs::multiscale::gibbs1},
                {"gibbsProductMultiscale2", gibbs::multiscale::gibbs2}};
  for (const Named& s : sweeps) {
    std::snprintf(what, sizeof what, "%s, 10^4 samples, 3 x 1000, Niter 5", s.name);
    sampler(what, s.sweep, m, 10000, 5, threads, repeats);
  }
  for (const Named& s : sweeps) {
    std::snprintf(what, sizeof what, "%s, small: 50 samples, 3 x 20", s.name);
    sampler(what, s.sweep, tiny, 50, 5, threads, 9);
  }
  entropyDirection("entropyDirection, N = 10^4, D = 3", 3, 10000, threads, repeats);
  entropyDirection("entropyDirection, small: N = 200, D = 3", 3, 200, threads, 9);
  return 0;
}
