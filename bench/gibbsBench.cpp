// The four Gibbs product samplers on products of three mixtures: 100
// one-dimensional components each, and 1,000 three-dimensional components
// each, with Niter = 1 and 5. For every sampler: the median time per sample
// over five chunks, and how far its draws are from the exact product: the
// total-variation distance of each density's label frequencies to the exact
// label marginal (mean over the three densities) and, in one dimension, of a
// binned histogram to the exact binned product density.
//
// Baselines in the same run: labels by weight alone (gibbsProduct1 with no
// iterations: one cumulative draw over every density's leaves per sample)
// for the time, and as many exact independent draws from the product for the
// distances (the sampling noise that a perfect sampler shows).
//
// The exact product uses the closed form of a product of Gaussians with one
// shared variance per density and dimension, so that a tuple's weight factors
// into per-label and pairwise terms and the marginals cost N^3 sums.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "treecore/samplers/GibbsSampler.h"
#include "treecore/samplers/MultiscaleSampler.h"
#include "treecore/trees/TreeStorage.h"

namespace {

using gibbs::index;
using Sweep = void (*)(index, const BallTreeDensity*, index, index, double*, index*, const double*,
                       const double*, unsigned);

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

size_t floorLog2(size_t m) {
  size_t k = 0;
  while (m >>= 1) ++k;
  return k;
}

// Three mixtures of N components in D dimensions, equal weights, centres
// standard normal, one shared variance per density.
struct Problem {
  const char* name;
  index D, N;
  std::vector<std::vector<double>> centres;  // per density, D x N
  std::vector<double> variance;              // per density (all dimensions)
  std::vector<DensityStorage> storage;
  std::vector<BallTreeDensity> views;
};

Problem makeProblem(const char* name, index D, index N, const std::vector<double>& variance, uint64_t seed) {
  Problem p{name, D, N, {}, variance, {}, {}};
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> z(0, 1);
  for (size_t i = 0; i < variance.size(); ++i) {
    std::vector<double> c(size_t(D) * N);
    for (double& x : c) x = z(gen);
    p.centres.push_back(c);
    std::vector<double> w(N, 1.0 / N), bw(D, variance[i]);
    p.storage.push_back(
        DensityStorage::build(D, N, c.data(), w.data(), bw.data(), 1, BallTreeDensity::Gaussian));
  }
  for (DensityStorage& s : p.storage) p.views.push_back(s.view());
  return p;
}

// The exact product of three mixtures: log of a tuple's weight is
// sum_i g_i(l_i) + sum_{i<j} h_ij(l_i, l_j), up to a constant.
struct Exact {
  index N = 0;
  std::vector<double> g[3];
  std::vector<double> h[3];    // h[0] = (0,1), h[1] = (0,2), h[2] = (1,2), N x N row-major
  std::vector<double> pair01;  // P(l0, l1), N x N
  std::vector<double> marginal[3];
};

Exact exactProduct(const Problem& p) {
  Exact e;
  const index N = p.N, D = p.D;
  e.N = N;
  double S = 0;
  for (double v : p.variance) S += 1 / v;
  auto a = [&](size_t i, index k, index d) { return p.centres[i][size_t(k) * D + d] / p.variance[i]; };
  for (size_t i = 0; i < 3; ++i) {
    e.g[i].resize(N);
    for (index k = 0; k < N; ++k) {
      double s = 0;
      for (index d = 0; d < D; ++d) {
        const double m = p.centres[i][size_t(k) * D + d];
        s += m * m / p.variance[i] - a(i, k, d) * a(i, k, d) / S;
      }
      e.g[i][k] = -0.5 * s;
    }
  }
  const size_t pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  for (int q = 0; q < 3; ++q) {
    e.h[q].resize(size_t(N) * N);
    for (index k = 0; k < N; ++k)
      for (index l = 0; l < N; ++l) {
        double s = 0;
        for (index d = 0; d < D; ++d) s += a(pairs[q][0], k, d) * a(pairs[q][1], l, d);
        e.h[q][size_t(k) * N + l] = s / S;
      }
  }
  // Exponentiate each factor after removing its largest value.
  auto expShift = [](std::vector<double>& v) {
    const double top = *std::max_element(v.begin(), v.end());
    for (double& x : v) x = std::exp(x - top);
  };
  for (auto& v : e.g) expShift(v);
  for (auto& v : e.h) expShift(v);
  // T01(k, l) = sum_m g2(m) h02(k, m) h12(l, m); T02(k, m) = sum_l g1(l) h01(k, l) h12(l, m).
  std::vector<double> T01(size_t(N) * N, 0), T02(size_t(N) * N, 0);
  for (index k = 0; k < N; ++k)
    for (index l = 0; l < N; ++l) {
      const double* h02 = &e.h[1][size_t(k) * N];
      const double* h12 = &e.h[2][size_t(l) * N];
      const double c01 = e.g[1][l] * e.h[0][size_t(k) * N + l];
      double s = 0;
      for (index m = 0; m < N; ++m) {
        s += e.g[2][m] * h02[m] * h12[m];
        T02[size_t(k) * N + m] += c01 * h12[m];
      }
      T01[size_t(k) * N + l] = s;
    }
  e.pair01.resize(size_t(N) * N);
  double total = 0;
  for (index k = 0; k < N; ++k)
    for (index l = 0; l < N; ++l) {
      const double w = e.g[0][k] * e.g[1][l] * e.h[0][size_t(k) * N + l] * T01[size_t(k) * N + l];
      e.pair01[size_t(k) * N + l] = w;
      total += w;
    }
  for (double& w : e.pair01) w /= total;
  for (auto& m : e.marginal) m.assign(N, 0);
  for (index k = 0; k < N; ++k)
    for (index l = 0; l < N; ++l) {
      e.marginal[0][k] += e.pair01[size_t(k) * N + l];
      e.marginal[1][l] += e.pair01[size_t(k) * N + l];
    }
  double total2 = 0;
  for (index k = 0; k < N; ++k)
    for (index m = 0; m < N; ++m) {
      const double w = e.g[0][k] * e.g[2][m] * e.h[1][size_t(k) * N + m] * T02[size_t(k) * N + m];
      e.marginal[2][m] += w;
      total2 += w;
    }
  for (double& w : e.marginal[2]) w /= total2;
  return e;
}

// Independent exact draws of label tuples (0-based) and points.
void exactDraws(const Problem& p, const Exact& e, size_t n, uint64_t seed, std::vector<index>& labels,
                std::vector<double>& points) {
  const index N = p.N, D = p.D;
  std::vector<double> cdf(e.pair01.size());
  double run = 0;
  for (size_t k = 0; k < cdf.size(); ++k) cdf[k] = (run += e.pair01[k]);
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  std::normal_distribution<double> z(0, 1);
  std::vector<double> third(N);
  labels.resize(3 * n);
  points.resize(D * n);
  for (size_t s = 0; s < n; ++s) {
    const size_t at = std::min<size_t>(
        size_t(std::lower_bound(cdf.begin(), cdf.end(), unit(gen) * run) - cdf.begin()), cdf.size() - 1);
    const index k = index(at / N), l = index(at % N);
    double sum = 0;
    for (index m = 0; m < N; ++m)
      third[m] = (sum += e.g[2][m] * e.h[1][size_t(k) * N + m] * e.h[2][size_t(l) * N + m]);
    const index m = index(std::min<size_t>(
        size_t(std::lower_bound(third.begin(), third.end(), unit(gen) * sum) - third.begin()), N - 1));
    const index lab[3] = {k, l, m};
    double S = 0;
    for (double v : p.variance) S += 1 / v;
    for (index d = 0; d < D; ++d) {
      double A = 0;
      for (size_t i = 0; i < 3; ++i) A += p.centres[i][size_t(lab[i]) * D + d] / p.variance[i];
      points[s * D + d] = A / S + std::sqrt(1 / S) * z(gen);
    }
    for (size_t i = 0; i < 3; ++i) labels[3 * s + i] = lab[i];
  }
}

// Mean over the densities of the distance between label frequencies and the
// exact label marginal; labels 0-based.
double labelDistance(const Exact& e, const std::vector<index>& labels) {
  const size_t n = labels.size() / 3;
  double total = 0;
  for (size_t i = 0; i < 3; ++i) {
    std::vector<double> f(e.N, 0);
    for (size_t s = 0; s < n; ++s) f[labels[3 * s + i]] += 1.0 / double(n);
    for (index k = 0; k < e.N; ++k) total += 0.5 * std::abs(f[k] - e.marginal[i][k]);
  }
  return total / 3;
}

// Exact probabilities of equal bins of the first coordinate, from every
// tuple's Gaussian (one dimension: N^3 tuples enumerated).
struct Bins {
  double lo = 0, hi = 0;
  std::vector<double> prob;
};
Bins exactBins(const Problem& p, const Exact& e, int count) {
  const index N = p.N;
  double S = 0;
  for (double v : p.variance) S += 1 / v;
  const double sd = std::sqrt(1 / S);
  Bins b;
  b.lo = -3;
  b.hi = 3;
  b.prob.assign(size_t(count), 0);
  const double width = (b.hi - b.lo) / count;
  double total = 0;
  for (index k = 0; k < N; ++k)
    for (index l = 0; l < N; ++l)
      for (index m = 0; m < N; ++m) {
        const double w = e.g[0][k] * e.g[1][l] * e.g[2][m] * e.h[0][size_t(k) * N + l] *
                         e.h[1][size_t(k) * N + m] * e.h[2][size_t(l) * N + m];
        total += w;
        const double mean = (p.centres[0][k] / p.variance[0] + p.centres[1][l] / p.variance[1] +
                             p.centres[2][m] / p.variance[2]) /
                            S;
        const int first = std::max(0, int(std::floor((mean - 8 * sd - b.lo) / width)));
        const int last = std::min(count - 1, int(std::floor((mean + 8 * sd - b.lo) / width)));
        for (int j = first; j <= last; ++j) {
          const double x0 = b.lo + j * width, x1 = x0 + width;
          b.prob[size_t(j)] +=
              w * 0.5 *
              (std::erf((x1 - mean) / (sd * std::sqrt(2.0))) - std::erf((x0 - mean) / (sd * std::sqrt(2.0))));
        }
      }
  for (double& q : b.prob) q /= total;
  return b;
}

double binDistance(const Bins& b, const std::vector<double>& points, index D) {
  const size_t n = points.size() / D;
  const int count = int(b.prob.size());
  std::vector<double> f(size_t(count), 0);
  double outside = 0;
  for (size_t s = 0; s < n; ++s) {
    const int j = int(std::floor((points[s * D] - b.lo) / (b.hi - b.lo) * count));
    if (j >= 0 && j < count)
      f[size_t(j)] += 1.0 / double(n);
    else
      outside += 1.0 / double(n);
  }
  double inside = 0, d = 0;
  for (size_t j = 0; j < size_t(count); ++j) {
    d += std::abs(f[j] - b.prob[j]);
    inside += b.prob[j];
  }
  return 0.5 * (d + std::abs(outside - (1 - inside)));
}

struct Result {
  double perSample;           // median seconds per sample
  std::vector<index> labels;  // 0-based
  std::vector<double> points;
};

Result runSampler(Sweep sweep, bool multiscale, bool pointsPerIteration, const Problem& p, index Np,
                  index Niter, uint64_t seed) {
  const int chunks = 5;
  const index chunk = Np / chunks;
  const size_t L = floorLog2(std::max<size_t>(chunk, p.N));
  const size_t U = size_t(3) * chunk * (Niter + 2) * (multiscale ? L + 1 : 1);
  const size_t V = size_t(p.D) * chunk * (pointsPerIteration ? Niter + 1 : 1) * (multiscale ? L + 2 : 1);
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  std::normal_distribution<double> z(0, 1);
  std::vector<double> u(U), v(V);
  Result r;
  r.labels.resize(size_t(3) * chunk * chunks);
  r.points.resize(size_t(p.D) * chunk * chunks);
  std::vector<double> times;
  for (size_t c = 0; c < size_t(chunks); ++c) {
    for (double& x : u) do
        x = unit(gen);
      while (x == 0.0);
    for (double& x : v) x = z(gen);
    index* labels = r.labels.data() + size_t(3) * chunk * c;
    const auto t0 = std::chrono::steady_clock::now();
    sweep(3, p.views.data(), chunk, Niter, r.points.data() + size_t(p.D) * chunk * c, labels, u.data(),
          v.data(), 1);
    times.push_back(seconds(t0) / chunk);
  }
  for (index& l : r.labels) l -= 1;
  r.perSample = median(times);
  return r;
}

// perSample < 0: not timed.
void report(const char* what, double perSample, double baseline, double labelTV, double binTV) {
  if (perSample < 0)
    std::printf("  %-34s %12s %8s %12.4f", what, "-", "-", labelTV);
  else
    std::printf("  %-34s %12.2f %8.1f %12.4f", what, 1e6 * perSample, perSample / baseline, labelTV);
  if (binTV >= 0) std::printf(" %10.4f", binTV);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;  // sample-count multiplier
  struct Setup {
    const char* name;
    index D, N, Np;
    std::vector<double> variance;
  };
  const std::vector<Setup> setups = {
      {"3 mixtures x 100 components, D = 1", 1, 100, index(50000 * scale), {0.05, 0.08, 0.1}},
      {"3 mixtures x 1000 components, D = 3", 3, 1000, index(5000 * scale), {0.1, 0.15, 0.2}},
  };
  struct Sampler {
    const char* name;
    Sweep sweep;
    bool multiscale, pointsPerIteration;
  };
  const Sampler samplers[] = {
      {"gibbsProduct1", gibbs::singlescale::gibbs1, false, false},
      {"gibbsProduct2", gibbs::singlescale::gibbs2, false, true},
      {"gibbsProductMultiscale1", gibbs::multiscale::gibbs1, true, false},
      {"gibbsProductMultiscale2", gibbs::multiscale::gibbs2, true, true},
  };
  uint64_t seed = 1;
  for (const Setup& s : setups) {
    const Problem p = makeProblem(s.name, s.D, s.N, s.variance, 42 + s.D);
    const auto t0 = std::chrono::steady_clock::now();
    const Exact e = exactProduct(p);
    const bool binned = s.D == 1;
    const Bins bins = binned ? exactBins(p, e, 120) : Bins{};
    std::printf("\n%s, %u samples (exact product in %.1f s)\n", s.name, s.Np, seconds(t0));
    std::printf("  %-34s %12s %8s %12s%s\n", "sampler", "us/sample", "x base", "label TV",
                binned ? "     bin TV" : "");
    std::vector<index> exactLabels;
    std::vector<double> exactPoints;
    exactDraws(p, e, s.Np, seed++, exactLabels, exactPoints);
    const Result base = runSampler(gibbs::singlescale::gibbs1, false, false, p, s.Np, 0, seed++);
    report("baseline: exact independent draws", -1, 1, labelDistance(e, exactLabels),
           binned ? binDistance(bins, exactPoints, s.D) : -1);
    report("baseline: labels by weight alone", base.perSample, base.perSample, labelDistance(e, base.labels),
           binned ? binDistance(bins, base.points, s.D) : -1);
    for (index Niter : {1u, 5u}) {
      for (const Sampler& m : samplers) {
        const Result r = runSampler(m.sweep, m.multiscale, m.pointsPerIteration, p, s.Np, Niter, seed++);
        char what[64];
        std::snprintf(what, sizeof what, "%s, Niter %u", m.name, Niter);
        report(what, r.perSample, base.perSample, labelDistance(e, r.labels),
               binned ? binDistance(bins, r.points, s.D) : -1);
      }
    }
  }
  return 0;
}
