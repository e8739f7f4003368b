// Product integral and product sampling, with baselines measured in the same
// run.
//
// 1. squaredDifferenceIntegral at tolerance 1e-3 against the exact closed
//    form sum_ij w_i w_j N(x_i; y_j, v_i + u_j) over the three pairings
//    (O(N1 N2)), for N1 = N2 = 10^3, 10^4, 10^5 in two dimensions. The exact
//    sum is timed on one thread; at 10^5 it is timed on a subsample of rows
//    and scaled to all N rows (said so in the table), while its value, for
//    the error column, is computed over all pairs on several threads.
// 2. productSampleEpsilon (tolerance 1e-3 and 1e-2) against productSampleExact
//    for products of 2 and 3 densities of 100 to 1000 points: time per sample
//    and the two-sample Kolmogorov-Smirnov distance (first coordinate) of each
//    sampler's draw to a large reference draw of the exact sampler; the row
//    "exact" gives the noise floor of that distance.
//
// Usage: bench_product [--full] [threads]; --full also runs the tree at
// N = 10^5 with the rule-of-thumb variance, which takes several minutes.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "treecore/product/ExactProduct.h"
#include "treecore/product/ProductTree.h"
#include "treecore/trees/TreeStorage.h"

namespace {

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Sample {
  unsigned D, N;
  std::vector<double> x, w, bw;
};

// N points of a two-component mixture in D dimensions, equal weights, the
// rule-of-thumb shared variance N^(-2/(D+4)).
Sample makeSample(unsigned D, unsigned N, double shift, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> z(0, 1);
  Sample s{D, N, std::vector<double>(size_t(D) * N), std::vector<double>(N, 1.0 / N),
           std::vector<double>(D, std::pow(double(N), -2.0 / (D + 4)))};
  for (unsigned i = 0; i < N; ++i)
    for (unsigned d = 0; d < D; ++d) s.x[size_t(i) * D + d] = z(gen) + (i % 2 ? shift : -shift) * (d == 0);
  return s;
}

DensityStorage build(const Sample& s) {
  return DensityStorage::build(s.D, s.N, s.x.data(), s.w.data(), s.bw.data(), 1, BallTreeDensity::Gaussian);
}

// sum over rows [lo, hi) of p and all of q of w_i w_j N(x_i; y_j, v + u).
double pairSum(const Sample& p, const Sample& q, unsigned lo, unsigned hi) {
  const unsigned D = p.D;
  std::vector<double> inv(D);
  double norm = 1;
  for (unsigned d = 0; d < D; ++d) {
    const double v = p.bw[d] + q.bw[d];
    inv[d] = 0.5 / v;
    norm /= std::sqrt(2 * M_PI * v);
  }
  double total = 0;
  for (unsigned i = lo; i < hi; ++i) {
    double row = 0;
    const double* xi = &p.x[size_t(i) * D];
    for (unsigned j = 0; j < q.N; ++j) {
      const double* yj = &q.x[size_t(j) * D];
      double e = 0;
      for (unsigned d = 0; d < D; ++d) e += (xi[d] - yj[d]) * (xi[d] - yj[d]) * inv[d];
      // exp underflows to 0 beyond 745.2; skipping it there keeps the sum
      // exact and spares the slow underflow path of the C library.
      if (e < 746) row += q.w[j] * std::exp(-e);
    }
    total += p.w[i] * row;
  }
  return total * norm;
}

double pairSumThreaded(const Sample& p, const Sample& q, unsigned threads) {
  std::vector<double> part(threads, 0.0);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    const unsigned lo = unsigned(uint64_t(p.N) * t / threads),
                   hi = unsigned(uint64_t(p.N) * (t + 1) / threads);
    pool.emplace_back([&, t, lo, hi] { part[t] = pairSum(p, q, lo, hi); });
  }
  for (auto& th : pool) th.join();
  double s = 0;
  for (double v : part) s += v;
  return s;
}

// Shared variances of the two bandwidth regimes: the rule of thumb
// N^(-2/(D+4)) for unit-variance data, and one a hundred times smaller.
double bandwidthOf(int regime, unsigned D, unsigned N) {
  const double rot = std::pow(double(N), -2.0 / (D + 4));
  return regime == 0 ? rot : rot / 100;
}
const char* REGIMES[2] = {"rule", "rule/100"};

void integralTable(unsigned threads, bool full) {
  std::printf(
      "squaredDifferenceIntegral, D = 2, tolerance 1e-3, against the exact double sum (1 thread);\n"
      "variance: rule = N^(-1/3) (rule of thumb), rule/100 a hundred times smaller\n");
  std::printf("%8s %9s %10s %12s %14s %9s %13s %13s %10s\n", "N1=N2", "variance", "", "tree s", "exact sum s",
              "ratio", "tree value", "exact value", "rel. err");
  bool subsampled = false, skipped = false;
  for (unsigned N : {1000u, 10000u, 100000u}) {
    for (int regime = 0; regime < 2; ++regime) {
      Sample p = makeSample(2, N, 0.5, 1 + N), q = makeSample(2, N, 0.8, 2 + N);
      p.bw.assign(2, bandwidthOf(regime, 2, N));
      q.bw = p.bw;
      DensityStorage sp = build(p), sq = build(q);
      const BallTreeDensity vp = sp.view(), vq = sq.view();

      // Single-thread time of the three sums, on all rows or on a subsample.
      const unsigned rows = N <= 10000 ? N : 1000;
      subsampled = subsampled || rows < N;
      const auto t0 = Clock::now();
      const double part = pairSum(p, p, 0, rows) + pairSum(q, q, 0, rows) - 2 * pairSum(p, q, 0, rows);
      const double exactTime = seconds(t0) * double(N) / rows;
      const double exact = rows == N ? part
                                     : pairSumThreaded(p, p, threads) + pairSumThreaded(q, q, threads) -
                                           2 * pairSumThreaded(p, q, threads);

      if (N >= 100000 && regime == 0 && !full) {
        skipped = true;
        std::printf("%8u %9.3g %10s %12s %13.3f%s %9s %13s %13.8g %10s\n", N, p.bw[0], REGIMES[regime],
                    "skipped", exactTime, "*", "-", "-", exact, "-");
        continue;
      }
      std::vector<double> times;
      double value = 0;
      for (int r = 0; r < (N <= 10000 ? 3 : 1); ++r) {
        const auto t1 = Clock::now();
        value = squaredDifferenceIntegral(vp, vq, 1e-3);
        times.push_back(seconds(t1));
      }
      const double treeTime = median(times);
      std::printf("%8u %9.3g %10s %12.4f %13.3f%s %9.2f %13.8g %13.8g %10.2e\n", N, p.bw[0], REGIMES[regime],
                  treeTime, exactTime, rows == N ? " " : "*", exactTime / treeTime, value, exact,
                  std::fabs(value - exact) / std::fabs(exact));
    }
  }
  if (subsampled)
    std::printf(
        "  * exact sum timed on 1000 rows and scaled to all N rows; its value is the full sum on %u "
        "threads\n",
        threads);
  if (skipped)
    std::printf(
        "  skipped: the tree at N = 10^5 with the rule-of-thumb variance (minutes); run with --full\n");
  std::printf("  ratio = exact time / tree time (above 1: the tree is faster)\n\n");
}

struct Blocks {
  std::vector<double> thresholds, uniforms, normals, samples;
  std::vector<uint32_t> indices;
  ProductSampleBlocks view(uint32_t Nsamp) {
    ProductSampleBlocks b;
    b.Nsamp = Nsamp;
    b.thresholds = thresholds.data();
    b.uniforms = uniforms.data();
    b.normals = normals.data();
    b.samples = samples.data();
    b.indices = indices.data();
    return b;
  }
};

Blocks makeBlocks(uint32_t Ndens, uint32_t Ndim, uint32_t Nsamp, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::normal_distribution<double> z(0, 1);
  Blocks b;
  for (uint32_t s = 0; s < Nsamp; ++s) b.thresholds.push_back(u(gen));
  std::sort(b.thresholds.begin(), b.thresholds.end());
  b.thresholds.push_back(100.0);
  b.uniforms.resize(size_t(Ndens) * Nsamp);
  for (double& v : b.uniforms) v = u(gen);
  b.normals.resize(size_t(Ndim) * Nsamp);
  for (double& v : b.normals) v = z(gen);
  b.samples.resize(size_t(Ndim) * Nsamp);
  b.indices.resize(size_t(Ndens) * Nsamp);
  return b;
}

// Two-sample Kolmogorov-Smirnov statistic of the first coordinates.
double ksDistance(const std::vector<double>& a, const std::vector<double>& b, unsigned D) {
  std::vector<double> x, y;
  for (size_t i = 0; i < a.size(); i += D) x.push_back(a[i]);
  for (size_t i = 0; i < b.size(); i += D) y.push_back(b[i]);
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  size_t i = 0, j = 0;
  double best = 0;
  while (i < x.size() && j < y.size()) {
    const double t = std::min(x[i], y[j]);
    while (i < x.size() && x[i] <= t) ++i;
    while (j < y.size() && y[j] <= t) ++j;
    best = std::max(best, std::fabs(double(i) / double(x.size()) - double(j) / double(y.size())));
  }
  return best;
}

void samplingTable() {
  const unsigned D = 2;
  const uint32_t Nsamp = 20000, Nref = 100000;
  std::printf(
      "product sampling, D = 2, %u samples (time per sample includes both traversals); KS = two-sample "
      "Kolmogorov-Smirnov distance (first\n"
      "coordinate) to a reference of %u exact samples; the exact row is the noise floor\n",
      Nsamp, Nref);
  std::printf("%-14s %-9s %-12s %12s %14s %10s %10s\n", "densities", "variance", "sampler", "total s",
              "us/sample", "vs exact", "KS");
  struct Case {
    std::vector<unsigned> sizes;
  };
  const Case cases[] = {{{100, 100}}, {{1000, 1000}}, {{100, 100, 100}}, {{300, 300, 300}}};
  uint64_t seed = 77;
  for (int regime = 0; regime < 2; ++regime) {
    for (const Case& c : cases) {
      std::vector<Sample> ss;
      std::vector<DensityStorage> st;
      for (size_t k = 0; k < c.sizes.size(); ++k) {
        ss.push_back(makeSample(D, c.sizes[k], 0.6 + 0.2 * double(k), seed++));
        ss.back().bw.assign(D, bandwidthOf(regime, D, c.sizes[k]));
        st.push_back(build(ss.back()));
      }
      std::vector<BallTreeDensity> views;
      for (auto& s : st) views.push_back(s.view());
      const uint32_t n = uint32_t(views.size());
      char label[64];
      std::snprintf(label, sizeof label, "%zu x %u", c.sizes.size(), c.sizes[0]);

      Blocks ref = makeBlocks(n, D, Nref, seed++);
      productSampleExact(views.data(), n, ref.view(Nref));

      double exactPer = 0;
      for (int kind = 0; kind < 3; ++kind) {
        Blocks b = makeBlocks(n, D, Nsamp, seed++);
        const double tol = kind == 1 ? 1e-3 : 1e-2;
        const int repeats = (kind == 0 && c.sizes[0] >= 300) ? 1 : 3;
        std::vector<double> times;
        for (int r = 0; r < repeats; ++r) {
          const auto t0 = Clock::now();
          if (kind == 0)
            productSampleExact(views.data(), n, b.view(Nsamp));
          else
            productSampleEpsilon(views.data(), n, tol, b.view(Nsamp));
          times.push_back(seconds(t0));
        }
        const double t = median(times), per = 1e6 * t / Nsamp;
        if (kind == 0) exactPer = per;
        const char* name = kind == 0 ? "exact" : (kind == 1 ? "eps 1e-3" : "eps 1e-2");
        std::printf("%-14s %-9s %-12s %12.4f %14.3f %9.1fx %10.4f\n", label, REGIMES[regime], name, t, per,
                    exactPer / per, ksDistance(b.samples, ref.samples, D));
      }
    }
  }
  std::printf("  KS noise floor for %u vs %u samples at the 5%% level: %.4f\n", Nsamp, Nref,
              1.358 * std::sqrt(1.0 / Nsamp + 1.0 / Nref));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool full = false;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency() - 1);
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--full")
      full = true;
    else
      threads = unsigned(std::max(1, std::atoi(argv[i])));
  }
  integralTable(threads, full);
  samplingTable();
  return 0;
}
