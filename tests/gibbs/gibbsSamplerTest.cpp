// Statistical correctness of the four Gibbs product samplers, run on the
// sampler modules directly with seeded variates, against references computed
// here from the mixtures alone:
//  - the exact product mixture: every label tuple's probability from the
//    closed-form integral of a product of Gaussians, and the moments;
//  - the exact distribution of the single-scale chains after a few
//    iterations: the systematic scan over exact conditionals (gibbs1), and
//    the point-then-labels chain by quadrature over the point (gibbs2);
//  - for the multiscale samplers, the product mixture within the distance
//    that the leaf-level iterations alone guarantee from any start.
// A sampler passes when every tuple frequency and the sample moments lie
// within six standard errors of the reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "fixtures.h"
#include "treecore/parallel/Parallel.h"
#include "treecore/samplers/GibbsSampler.h"
#include "treecore/samplers/MultiscaleSampler.h"
#include "treecore/trees/TreeStorage.h"

namespace {

using gibbs::index;
using Sweep = void (*)(index, const BallTreeDensity*, index, index, double*, index*, const double*,
                       const double*, unsigned);

constexpr double TWO_PI = 6.283185307179586;

// A Gaussian mixture given by its components, in input order.
struct Mixture {
  index D;
  std::vector<double> means;      // D x N
  std::vector<double> variances;  // D x N (per component)
  std::vector<double> weights;    // N
  bool shared = false;            // build with one shared bandwidth column
  index N() const { return index(weights.size()); }
  double mean(index k, index d) const { return means[size_t(k) * D + d]; }
  double var(index k, index d) const { return variances[size_t(k) * D + d]; }
};

Mixture mixture(index D, std::vector<double> means, std::vector<double> variances, std::vector<double> w) {
  Mixture m{D, std::move(means), {}, std::move(w)};
  if (variances.size() == D) {
    m.shared = true;
    for (index k = 0; k < m.N(); ++k)
      m.variances.insert(m.variances.end(), variances.begin(), variances.end());
  } else {
    m.variances = std::move(variances);
  }
  return m;
}

std::vector<DensityStorage> build(const std::vector<Mixture>& ms) {
  std::vector<DensityStorage> out;
  for (const Mixture& m : ms)
    out.push_back(DensityStorage::build(m.D, m.N(), m.means.data(), m.weights.data(), m.variances.data(),
                                        m.shared ? 1 : m.N(), BallTreeDensity::Gaussian));
  return out;
}

double gauss(double x, double mean, double var) {
  return std::exp(-0.5 * (x - mean) * (x - mean) / var) / std::sqrt(TWO_PI * var);
}

// The product mixture over label tuples (tuple t has label t / stride[i] % N_i
// for density i): probabilities and each component's mean and variance.
struct Product {
  std::vector<const Mixture*> ms;
  index D = 0;
  std::vector<size_t> stride;
  size_t tuples = 1;
  std::vector<double> prob;  // normalised
  std::vector<double> M, C;  // D per tuple
  index label(size_t t, size_t i) const { return index(t / stride[i] % ms[i]->N()); }
  size_t with(size_t t, size_t i, index k) const { return t - label(t, i) * stride[i] + k * stride[i]; }
};

Product exactProduct(const std::vector<Mixture>& mixtures) {
  Product p;
  for (const Mixture& m : mixtures) {
    p.ms.push_back(&m);
    p.stride.push_back(p.tuples);
    p.tuples *= m.N();
  }
  p.D = mixtures[0].D;
  p.prob.assign(p.tuples, 0);
  p.M.assign(p.tuples * p.D, 0);
  p.C.assign(p.tuples * p.D, 0);
  double total = 0;
  for (size_t t = 0; t < p.tuples; ++t) {
    double w = 1;
    for (size_t i = 0; i < p.ms.size(); ++i) w *= p.ms[i]->weights[p.label(t, i)];
    for (index d = 0; d < p.D; ++d) {
      // N(x; a, A) N(x; b, B) = N(a; b, A + B) N(x; c, c_var), folded in one density at a time.
      double m = p.ms[0]->mean(p.label(t, 0), d), s = p.ms[0]->var(p.label(t, 0), d);
      for (size_t i = 1; i < p.ms.size(); ++i) {
        const double b = p.ms[i]->mean(p.label(t, i), d), B = p.ms[i]->var(p.label(t, i), d);
        w *= gauss(m, b, s + B);
        const double c = s * B / (s + B);
        m = c * (m / s + b / B);
        s = c;
      }
      p.M[t * p.D + d] = m;
      p.C[t * p.D + d] = s;
    }
    p.prob[t] = w;
    total += w;
  }
  for (double& q : p.prob) q /= total;
  return p;
}

// The labels drawn by weight alone, independently per density.
std::vector<double> byWeight(const Product& p) {
  std::vector<double> q(p.tuples, 1);
  for (size_t t = 0; t < p.tuples; ++t)
    for (size_t i = 0; i < p.ms.size(); ++i) q[t] *= p.ms[i]->weights[p.label(t, i)];
  return q;
}

// One systematic scan of exact conditionals, density 0 first.
std::vector<double> scan(const Product& p, std::vector<double> q) {
  for (size_t a = 0; a < p.ms.size(); ++a) {
    std::vector<double> next(p.tuples, 0);
    for (size_t t = 0; t < p.tuples; ++t) {
      double others = 0;
      for (index k = 0; k < p.ms[a]->N(); ++k) others += p.prob[p.with(t, a, k)];
      double from = 0;  // mass of the tuples that differ from t at a at most
      for (index k = 0; k < p.ms[a]->N(); ++k) from += q[p.with(t, a, k)];
      next[t] = from * p.prob[t] / others;
    }
    q = next;
  }
  return q;
}

// The label kernel of gibbs2, by quadrature over the point:
// K(s, t) = integral of N(x; M_s, C_s) prod_i r_i(t_i | x) dx, with r_i the
// labels' conditional given x.
std::vector<double> pointKernel(const Product& p) {
  const index D = p.D;
  const size_t G = D == 1 ? 1201 : 161;
  std::vector<double> lo(D, 1e300), hi(D, -1e300);
  for (size_t t = 0; t < p.tuples; ++t)
    for (index d = 0; d < D; ++d) {
      lo[d] = std::min(lo[d], p.M[t * D + d] - 9 * std::sqrt(p.C[t * D + d]));
      hi[d] = std::max(hi[d], p.M[t * D + d] + 9 * std::sqrt(p.C[t * D + d]));
    }
  std::vector<double> K(p.tuples * p.tuples, 0);
  std::vector<double> x(D), g(p.tuples), r(p.tuples);
  size_t cells = 1;
  for (index d = 0; d < D; ++d) cells *= G;
  for (size_t cell = 0; cell < cells; ++cell) {
    double area = 1;
    size_t rest = cell;
    for (index d = 0; d < D; ++d) {
      const double h = (hi[d] - lo[d]) / double(G - 1);
      x[d] = lo[d] + double(rest % G) * h;
      area *= h;
      rest /= G;
    }
    // Conditional of every density's label at x.
    std::vector<std::vector<double>> cond;
    for (const Mixture* m : p.ms) {
      std::vector<double> c(m->N());
      double sum = 0;
      for (index k = 0; k < m->N(); ++k) {
        c[k] = m->weights[k];
        for (index d = 0; d < D; ++d) c[k] *= gauss(x[d], m->mean(k, d), m->var(k, d));
        sum += c[k];
      }
      for (double& v : c) v /= sum;
      cond.push_back(c);
    }
    for (size_t t = 0; t < p.tuples; ++t) {
      g[t] = area;
      for (index d = 0; d < D; ++d) g[t] *= gauss(x[d], p.M[t * D + d], p.C[t * D + d]);
      r[t] = 1;
      for (size_t i = 0; i < p.ms.size(); ++i) r[t] *= cond[i][p.label(t, i)];
    }
    for (size_t s = 0; s < p.tuples; ++s)
      for (size_t t = 0; t < p.tuples; ++t) K[s * p.tuples + t] += g[s] * r[t];
  }
  return K;
}

std::vector<double> step(const std::vector<double>& K, const std::vector<double>& q) {
  const size_t n = q.size();
  std::vector<double> next(n, 0);
  for (size_t s = 0; s < n; ++s)
    for (size_t t = 0; t < n; ++t) next[t] += q[s] * K[s * n + t];
  return next;
}

double tv(const std::vector<double>& a, const std::vector<double>& b) {
  double d = 0;
  for (size_t k = 0; k < a.size(); ++k) d += std::abs(a[k] - b[k]);
  return d / 2;
}

// The largest distance to the product, over all starting tuples, after
// `steps` applications of a label kernel given as a function of q.
double worstStart(const Product& p, const std::function<std::vector<double>(std::vector<double>)>& kernel,
                  int steps) {
  double worst = 0;
  for (size_t s = 0; s < p.tuples; ++s) {
    std::vector<double> q(p.tuples, 0);
    q[s] = 1;
    for (int k = 0; k < steps; ++k) q = kernel(q);
    worst = std::max(worst, tv(q, p.prob));
  }
  return worst;
}

// Runs a sweep over Np samples in chunks, with blocks at least as long as it reads.
struct Draws {
  std::vector<double> points;
  std::vector<index> labels;
};
Draws run(Sweep sweep, bool multiscale, const std::vector<DensityStorage>& storage, index Np, index Niter,
          uint64_t seed) {
  std::vector<BallTreeDensity> views;
  index D = 0, maxN = 0;
  for (const DensityStorage& s : storage) {
    views.push_back(const_cast<DensityStorage&>(s).view());
    D = s.D;
    maxN = std::max(maxN, s.N);
  }
  const auto Ndens = index(views.size());
  const size_t levels = multiscale ? gibbs::multiscale::levelCount(maxN) : 1;
  fixtures::Random random(seed);
  Draws out;
  out.points.resize(size_t(D) * Np);
  out.labels.resize(size_t(Ndens) * Np);
  const index chunk = 4000;
  for (index start = 0; start < Np; start += chunk) {
    const index n = std::min(chunk, Np - start);
    std::vector<double> u(size_t(n) * Ndens * (Niter + 2) * (levels + 1));
    for (double& v : u) do
        v = random.uniform();
      while (v == 0.0);
    const std::vector<double> z = random.normals(size_t(n) * D * (Niter + 2) * (levels + 1));
    sweep(Ndens, views.data(), n, Niter, out.points.data() + size_t(start) * D,
          out.labels.data() + size_t(start) * Ndens, u.data(), z.data(), parallel::threadCount());
  }
  return out;
}

// Checks tuple frequencies and the moments of each dimension against the
// reference distribution q over tuples, within six standard errors plus
// `bias` (a bound on the reference's own distance to the sampler's law).
void expectMatches(const Product& p, const std::vector<double>& q, const Draws& draws, double bias,
                   const std::string& what) {
  const size_t Ndens = p.ms.size(), n = draws.labels.size() / Ndens;
  std::vector<double> count(p.tuples, 0);
  for (size_t s = 0; s < n; ++s) {
    size_t t = 0;
    for (size_t i = 0; i < Ndens; ++i) {
      const index label = draws.labels[s * Ndens + i];
      ASSERT_GE(label, 1u) << what;
      ASSERT_LE(label, p.ms[i]->N()) << what;
      t += (label - 1) * p.stride[i];
    }
    count[t] += 1;
  }
  for (size_t t = 0; t < p.tuples; ++t) {
    const double f = count[t] / double(n);
    EXPECT_NEAR(f, q[t], 6 * std::sqrt(q[t] * (1 - q[t]) / double(n)) + bias + 1e-12)
        << what << ": tuple " << t;
  }
  for (index d = 0; d < p.D; ++d) {
    double mean = 0, second = 0;
    for (size_t t = 0; t < p.tuples; ++t) {
      mean += q[t] * p.M[t * p.D + d];
      second += q[t] * (p.C[t * p.D + d] + p.M[t * p.D + d] * p.M[t * p.D + d]);
    }
    const double var = second - mean * mean;
    double fourth = 0;
    for (size_t t = 0; t < p.tuples; ++t) {
      const double delta = p.M[t * p.D + d] - mean, c = p.C[t * p.D + d];
      fourth += q[t] * (delta * delta * delta * delta + 6 * delta * delta * c + 3 * c * c);
    }
    double sm = 0, ss = 0;
    for (size_t s = 0; s < n; ++s) sm += draws.points[s * p.D + d];
    sm /= double(n);
    for (size_t s = 0; s < n; ++s) ss += (draws.points[s * p.D + d] - sm) * (draws.points[s * p.D + d] - sm);
    ss /= double(n - 1);
    // A biased reference moves the moments by at most bias times their range.
    double spread = 0;
    for (size_t t = 0; t < p.tuples; ++t) spread = std::max(spread, std::abs(p.M[t * p.D + d]) + 3);
    EXPECT_NEAR(sm, mean, 6 * std::sqrt(var / double(n)) + 2 * bias * spread) << what << ": mean, dim " << d;
    EXPECT_NEAR(ss, var, 6 * std::sqrt((fourth - var * var) / double(n)) + 2 * bias * spread * spread)
        << what << ": variance, dim " << d;
  }
}

// The products under test: two and three small mixtures in one and two
// dimensions, some with shared and some with per-point variances.
struct Fixture {
  const char* name;
  std::vector<Mixture> ms;
};
std::vector<Fixture> fixtures() {
  const Mixture A = mixture(1, {-1.0, 0.3, 1.2}, {0.8, 0.5, 1.0}, {0.3, 0.5, 0.2});
  const Mixture B = mixture(1, {-0.5, 0.8}, {0.6, 0.9}, {0.6, 0.4});
  const Mixture C = mixture(1, {0.0, 1.5, -1.5, 0.7}, {0.7}, {0.4, 0.2, 0.2, 0.2});
  const Mixture A2 = mixture(2, {-1, 0.5, 0.5, -0.5, 1, 1}, {0.7, 0.4}, {0.25, 0.45, 0.3});
  const Mixture B2 = mixture(2, {0, 0, 1, -1, -1, 1}, {0.6, 0.5, 0.9, 0.8, 0.5, 1.0}, {0.5, 0.3, 0.2});
  const Mixture C2 = mixture(2, {0.5, 0.5, -0.5, 0}, {1.0, 0.6}, {0.55, 0.45});
  return {
      {"1-D pair", {A, B}}, {"1-D triple", {A, B, C}}, {"2-D pair", {A2, B2}}, {"2-D triple", {A2, B2, C2}}};
}

const index SAMPLES = 60000;

TEST(SingleScaleGibbs1, MatchesTheExactChainAfterFewIterations) {
  uint64_t seed = 1;
  for (const Fixture& f : fixtures()) {
    const Product p = exactProduct(f.ms);
    const auto storage = build(f.ms);
    std::vector<double> q = byWeight(p);
    for (index Niter = 0; Niter <= 2; ++Niter) {
      const Draws d = run(gibbs::singlescale::gibbs1, false, storage, SAMPLES, Niter, seed++);
      expectMatches(p, q, d, 0, std::string(f.name) + ", gibbs1, Niter " + std::to_string(Niter));
      q = scan(p, q);
    }
  }
}

TEST(SingleScaleGibbs2, MatchesTheExactChainAfterFewIterations) {
  uint64_t seed = 100;
  for (const Fixture& f : fixtures()) {
    const Product p = exactProduct(f.ms);
    const auto storage = build(f.ms);
    const std::vector<double> K = pointKernel(p);
    std::vector<double> q = byWeight(p);
    for (index Niter = 0; Niter <= 2; ++Niter) {
      const Draws d = run(gibbs::singlescale::gibbs2, false, storage, SAMPLES, Niter, seed++);
      expectMatches(p, q, d, 1e-7, std::string(f.name) + ", gibbs2, Niter " + std::to_string(Niter));
      q = step(K, q);
    }
  }
}

// With enough iterations every sampler draws from the product itself. The
// allowed bias is the worst distance to the product, from any start, of the
// iterations run once the labels are leaves.
TEST(AllSamplers, ConvergeToTheProductMixture) {
  const index Niter = 25;
  uint64_t seed = 200;
  for (const Fixture& f : fixtures()) {
    const Product p = exactProduct(f.ms);
    const auto storage = build(f.ms);
    const std::vector<double> K = pointKernel(p);
    const double bias1 = worstStart(
        p, [&](std::vector<double> q) { return scan(p, std::move(q)); }, Niter);
    const double bias2 = worstStart(
                             p, [&](std::vector<double> q) { return step(K, q); }, Niter - 1) +
                         1e-7;
    ASSERT_LT(bias1, 1e-3) << f.name << ": the fixture mixes too slowly for this test";
    ASSERT_LT(bias2, 1e-3) << f.name << ": the fixture mixes too slowly for this test";
    struct Case {
      const char* name;
      Sweep sweep;
      bool multiscale;
      double bias;
    };
    for (const Case& c : {Case{"gibbsProduct1", gibbs::singlescale::gibbs1, false, bias1},
                          Case{"gibbsProduct2", gibbs::singlescale::gibbs2, false, bias2},
                          Case{"gibbsProductMultiscale1", gibbs::multiscale::gibbs1, true, bias1},
                          Case{"gibbsProductMultiscale2", gibbs::multiscale::gibbs2, true, bias2}}) {
      const Draws d = run(c.sweep, c.multiscale, storage, 40000, Niter, seed++);
      expectMatches(p, p.prob, d, c.bias, std::string(f.name) + ", " + c.name);
    }
  }
}

// One density: the single-scale samplers draw exactly from the mixture
// whatever Niter is; the multiscale point-and-labels sweep converges to it.
TEST(OneDensity, ReproducesTheMixture) {
  uint64_t seed = 300;
  for (const Fixture& f : fixtures()) {
    const std::vector<Mixture> one = {f.ms.back()};
    const Product p = exactProduct(one);
    const auto storage = build(one);
    for (Sweep sweep : {gibbs::singlescale::gibbs1, gibbs::singlescale::gibbs2}) {
      const Draws d = run(sweep, false, storage, SAMPLES, 3, seed++);
      expectMatches(p, p.prob, d, 0, std::string(f.name) + ", last mixture alone");
    }
    const std::vector<double> K = pointKernel(p);
    const double bias = worstStart(
                            p, [&](std::vector<double> q) { return step(K, q); }, 11) +
                        1e-7;
    const Draws d = run(gibbs::multiscale::gibbs2, true, storage, SAMPLES, 12, seed++);
    expectMatches(p, p.prob, d, bias, std::string(f.name) + ", last mixture alone, multiscale");
  }
}

// The draws depend on the weights' proportions alone: weights scaled by 40,
// 1e3, 1e300 or 1e-310 (subnormal) give the labels and points of the
// normalised call from the same variates, but for candidates whose running
// sums round to the other side of a variate.
TEST(AllSamplers, DrawTheSameAtAnyWeightScale) {
  struct Case {
    const char* name;
    Sweep sweep;
    bool multiscale;
  };
  const Case cases[] = {{"gibbsProduct1", gibbs::singlescale::gibbs1, false},
                        {"gibbsProduct2", gibbs::singlescale::gibbs2, false},
                        {"gibbsProductMultiscale1", gibbs::multiscale::gibbs1, true},
                        {"gibbsProductMultiscale2", gibbs::multiscale::gibbs2, true}};
  const index Np = 4000;
  for (const Fixture& f : fixtures()) {
    const auto storage = build(f.ms);
    for (double scale : {40.0, 1e3, 1e300, 1e-310}) {
      std::vector<Mixture> scaled = f.ms;
      for (Mixture& m : scaled)
        for (double& w : m.weights) w *= scale;
      const auto scaledStorage = build(scaled);
      for (const Case& c : cases)
        for (index Niter : {0u, 3u}) {
          const Draws want = run(c.sweep, c.multiscale, storage, Np, Niter, 400 + Niter);
          const Draws got = run(c.sweep, c.multiscale, scaledStorage, Np, Niter, 400 + Niter);
          size_t differ = 0;
          const size_t Ndens = f.ms.size(), D = f.ms[0].D;
          for (index s = 0; s < Np; ++s) {
            bool same = true;
            for (size_t i = 0; i < Ndens; ++i)
              same = same && want.labels[s * Ndens + i] == got.labels[s * Ndens + i];
            for (size_t d = 0; d < D; ++d)
              same = same && std::abs(want.points[s * D + d] - got.points[s * D + d]) <= 1e-9;
            differ += same ? 0 : 1;
          }
          EXPECT_LE(differ, Np / 1000)
              << f.name << ", " << c.name << ", weights x" << scale << ", Niter " << Niter;
        }
    }
  }
}

}  // namespace
