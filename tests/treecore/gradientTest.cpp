// The log-likelihood gradient against central finite differences of a
// brute-force log-likelihood written here, for positions (both sides),
// Gaussian variances and weights, shared and per-point bandwidths, separate
// locations and leave-one-out; tolerances against a brute-force gradient sum;
// the bounds of one point pair in closed form; kinds outside the three and
// null outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fixtures.h"
#include "referenceKernels.h"
#include "treecore/gradient/DensityGradient.h"
#include "treecore/kernels/Kernels.h"
#include "treecore/operations/Operations.h"
#include "treecore/trees/TreeStorage.h"

namespace {

using index = BallTree::index;
using K = BallTreeDensity;

// L = sum_i u_i log sum_j w_j K_j(y_i), j != i when leaving one out, with the
// normalised kernels of the reference; bandwidths always D x N here.
struct LogLikelihood {
  reference::Density dens;  // per-point bandwidths
  std::vector<double> y, u;
  std::vector<double> ownWeights;  // w_i of the leave-one-out factor 1/(1 - w_i), held fixed
  size_t M = 0;
  bool leaveOut = false;

  double operator()() const {
    double L = 0;
    for (size_t i = 0; i < M; ++i) {
      const double p = dens.at(&y[i * dens.D], leaveOut ? i : size_t(-1));
      L += u[i] * std::log(leaveOut ? p / (1 - ownWeights[i]) : p);
    }
    return L;
  }
  // Central difference of L in one parameter.
  double derivative(double& parameter, double step) {
    const double keep = parameter;
    parameter = keep + step;
    const double up = (*this)();
    parameter = keep - step;
    const double down = (*this)();
    parameter = keep;
    return (up - down) / (2 * step);
  }
};

struct Problem {
  LogLikelihood ll;
  bool perPoint = false;

  Problem(unsigned type, bool perPointBandwidths, index D, index N, index M, bool leaveOut, uint64_t seed)
      : perPoint(perPointBandwidths) {
    fixtures::Random random(seed);
    const auto clusters = [](size_t j, size_t) { return 0.3 * double(j % 3) + 0.2; };
    const auto spread = [](size_t, size_t) { return 0.12; };
    reference::Density& r = ll.dens;
    r.D = D;
    r.N = N;
    r.type = type;
    r.points = fixtures::clusteredPoints(random, D, N, clusters, spread);
    r.weights = fixtures::normalisedWeights(random, N, 0.3);
    const double scale = fixtures::KernelWidths{0.01, 0.45, 0.1}.of(type);
    const std::vector<double> shared = fixtures::bandwidths(random, D, N, false, scale, 0.7, 0.6);
    if (perPoint) {
      r.bandwidths = fixtures::bandwidths(random, D, N, true, scale, 0.7, 0.6);
    } else {
      for (index j = 0; j < N; ++j) r.bandwidths.insert(r.bandwidths.end(), shared.begin(), shared.end());
    }
    ll.leaveOut = leaveOut;
    ll.M = leaveOut ? N : M;
    if (leaveOut) {
      ll.y = r.points;
      ll.u = r.weights;
      ll.ownWeights = r.weights;
    } else {
      ll.y = fixtures::clusteredPoints(random, D, M, clusters, spread);
      ll.u.resize(M);
      for (double& w : ll.u) w = 0.5 + random.uniform();
    }
  }

  DensityStorage density() const {
    const reference::Density& r = ll.dens;
    return DensityStorage::build(index(r.D), index(r.N), r.points.data(), r.weights.data(),
                                 r.bandwidths.data(), perPoint ? index(r.N) : 1, r.type);
  }
  BallTreeStorage locationTree() const {
    return BallTreeStorage::build(index(ll.dens.D), index(ll.M), ll.y.data(), ll.u.data());
  }
};

struct Gradients {
  std::vector<double> density, locations;
};

// llGrad on the problem, on separate locations or on the density itself.
Gradients runLlGrad(const Problem& pr, K::Gradient kind, double tolEval, double tolGrad) {
  DensityStorage ds = pr.density();
  K dens = ds.view();
  const size_t per = kind == K::Weight ? 1 : pr.ll.dens.D;
  Gradients g{std::vector<double>(per * pr.ll.dens.N, 0.0), std::vector<double>(per * pr.ll.M, 0.0)};
  if (pr.ll.leaveOut) {
    dens.llGrad(dens, g.density.data(), g.locations.data(), tolEval, tolGrad, kind, true);
  } else {
    BallTreeStorage ls = pr.locationTree();
    BallTree at = ls.view();
    dens.llGrad(at, g.density.data(), g.locations.data(), tolEval, tolGrad, kind, false);
  }
  return g;
}

void expectNear(const std::vector<double>& got, const std::vector<double>& expected, double relative,
                const char* what) {
  ASSERT_EQ(got.size(), expected.size());
  double largest = 0;
  for (double v : expected) largest = std::max(largest, std::fabs(v));
  for (size_t n = 0; n < got.size(); ++n)
    EXPECT_NEAR(got[n], expected[n], relative * largest) << what << " entry " << n;
}

struct Case {
  unsigned type;
  bool perPoint;
  index D;
  bool leaveOut;
};

// Finite differences of every parameter of one kind.
Gradients finiteDifferences(Problem& pr, K::Gradient kind) {
  LogLikelihood& ll = pr.ll;
  reference::Density& r = ll.dens;
  Gradients fd;
  const double step = 1e-6;
  if (kind == K::Position) {
    for (double& x : r.points) fd.density.push_back(ll.derivative(x, step));
    for (double& y : ll.y) fd.locations.push_back(ll.derivative(y, step));
  } else if (kind == K::Bandwidth) {
    for (double& h : r.bandwidths) fd.density.push_back(ll.derivative(h, step * h));
  } else {
    for (double& w : r.weights) fd.density.push_back(ll.derivative(w, step * w));
  }
  return fd;
}

TEST(LlGrad, PositionsOnBothSidesMatchFiniteDifferences) {
  const Case cases[] = {
      {K::Gaussian, false, 2, false},      {K::Gaussian, true, 3, false},     {K::Gaussian, false, 2, true},
      {K::Gaussian, true, 1, true},        {K::Laplacian, false, 2, false},   {K::Laplacian, true, 2, true},
      {K::Epanetchnikov, false, 2, false}, {K::Epanetchnikov, true, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " perPoint " << c.perPoint << " D " << c.D
                                    << " leaveOut " << c.leaveOut);
    Problem pr(c.type, c.perPoint, c.D, 70, 50, c.leaveOut, 11 + c.type);
    const Gradients g = runLlGrad(pr, K::Position, 0, 0);
    const Gradients fd = finiteDifferences(pr, K::Position);
    expectNear(g.density, fd.density, 1e-6, "density side");
    expectNear(g.locations, fd.locations, 1e-6, "location side");
  }
}

TEST(LlGrad, GaussianVariancesAndWeightsMatchFiniteDifferences) {
  const Case cases[] = {
      {K::Gaussian, false, 2, false}, {K::Gaussian, true, 2, false},   {K::Gaussian, false, 3, true},
      {K::Gaussian, true, 2, true},   {K::Laplacian, false, 2, false}, {K::Laplacian, true, 1, true},
  };
  for (const Case& c : cases) {
    for (const K::Gradient kind : {K::Bandwidth, K::Weight}) {
      if (kind == K::Bandwidth && c.type != K::Gaussian) continue;
      SCOPED_TRACE(testing::Message() << "kind " << kind << " type " << c.type << " perPoint " << c.perPoint
                                      << " D " << c.D << " leaveOut " << c.leaveOut);
      Problem pr(c.type, c.perPoint, c.D, 70, 50, c.leaveOut, 23 + c.type);
      const Gradients g = runLlGrad(pr, kind, 0, 0);
      const Gradients fd = finiteDifferences(pr, kind);
      expectNear(g.density, fd.density, 1e-6, "density side");
    }
  }
}

// The location-side sums of Weight and Bandwidth, from their definitions:
// Weight, -sum_j w_j K_ij / p_i (so -1 at every location); Bandwidth, minus
// location i's share of the derivative with respect to every bandwidth.
TEST(LlGrad, LocationSideSumsOfWeightAndBandwidth) {
  for (bool leaveOut : {false, true}) {
    Problem pr(K::Gaussian, true, 2, 60, 40, leaveOut, 5);
    const Gradients w = runLlGrad(pr, K::Weight, 0, 0);
    for (double v : w.locations) EXPECT_NEAR(v, -1.0, 1e-12);
    // Summed over all locations, minus the sum over all density entries.
    const Gradients b = runLlGrad(pr, K::Bandwidth, 0, 0);
    std::vector<double> densityTotal(2, 0.0), locationTotal(2, 0.0);
    for (size_t n = 0; n < b.density.size(); ++n) densityTotal[n % 2] += b.density[n];
    for (size_t n = 0; n < b.locations.size(); ++n) locationTotal[n % 2] += b.locations[n];
    for (size_t k = 0; k < 2; ++k)
      EXPECT_NEAR(locationTotal[k], -densityTotal[k], 1e-9 * std::fabs(densityTotal[k]));
  }
}

// The brute-force Gaussian position gradient, and for each entry the sum of
// the magnitudes of its terms, which scales what the tolerances allow.
struct PositionSums {
  std::vector<double> density, locations, densityAbs, locationAbs;
};

PositionSums bruteForcePositions(const Problem& pr) {
  const reference::Density& r = pr.ll.dens;
  const size_t D = r.D;
  PositionSums s;
  s.density.assign(D * r.N, 0.0);
  s.densityAbs.assign(D * r.N, 0.0);
  s.locations.assign(D * pr.ll.M, 0.0);
  s.locationAbs.assign(D * pr.ll.M, 0.0);
  for (size_t i = 0; i < pr.ll.M; ++i) {
    const double* y = &pr.ll.y[i * D];
    const double p = r.at(y, pr.ll.leaveOut ? i : size_t(-1));
    for (size_t j = 0; j < r.N; ++j) {
      if (pr.ll.leaveOut && j == i) continue;
      const double Kij = r.kernelAt(j, y);
      for (size_t k = 0; k < D; ++k) {
        // d/dy_k of the kernel: -(y - x)_k / v_k K.
        const double t =
            pr.ll.u[i] * r.weights[j] * (-(y[k] - r.points[j * D + k]) / r.bandwidthOf(j)[k]) * Kij / p;
        s.locations[i * D + k] += t;
        s.locationAbs[i * D + k] += std::fabs(t);
        s.density[j * D + k] -= t;
        s.densityAbs[j * D + k] += std::fabs(t);
      }
    }
  }
  return s;
}

TEST(LlGrad, TolerancesBoundTheErrorAndZeroGivesTheExactSum) {
  for (bool leaveOut : {false, true}) {
    SCOPED_TRACE(leaveOut ? "leave-one-out" : "separate locations");
    Problem pr(K::Gaussian, false, 2, 400, 300, leaveOut, 41);
    const PositionSums exact = bruteForcePositions(pr);
    const Gradients zero = runLlGrad(pr, K::Position, 0, 0);
    for (size_t n = 0; n < exact.density.size(); ++n)
      EXPECT_NEAR(zero.density[n], exact.density[n], 1e-11 * exact.densityAbs[n] + 1e-300);
    for (size_t n = 0; n < exact.locations.size(); ++n)
      EXPECT_NEAR(zero.locations[n], exact.locations[n], 1e-11 * exact.locationAbs[n] + 1e-300);

    double U = 0, W = 0;
    for (double u : pr.ll.u) U += u;
    for (double w : pr.ll.dens.weights) W += w;
    for (const double tol : {1e-3, 1e-2}) {
      const Gradients g = runLlGrad(pr, K::Position, tol, tol);
      const size_t D = pr.ll.dens.D;
      for (size_t n = 0; n < exact.density.size(); ++n)
        EXPECT_LE(std::fabs(g.density[n] - exact.density[n]),
                  pr.ll.dens.weights[n / D] * U * tol + 4 * tol * exact.densityAbs[n])
            << "density entry " << n << " tol " << tol;
      for (size_t n = 0; n < exact.locations.size(); ++n)
        EXPECT_LE(std::fabs(g.locations[n] - exact.locations[n]),
                  pr.ll.u[n / D] * W * tol + 4 * tol * exact.locationAbs[n])
            << "location entry " << n << " tol " << tol;
    }
  }
}

// One Gaussian point and one location in one dimension, s = y - x, shared
// variance v, kernel value K: for s >= 0, max = -s K/(v P+), min = -s K/(v P-);
// for s < 0, max = -s K/(v P-), min = -s K/(v P+).
TEST(DKdXp, OneDimensionalTwoLeafBoundsHaveTheSignsOfS) {
  const double x = 0.4, v = 0.3, Pminus = 0.5, Pplus = 0.8;
  for (const double y : {1.1, 0.4, -0.6}) {
    SCOPED_TRACE(y);
    const double w = 1.0, u = 1.0;
    DensityStorage ds = DensityStorage::build(1, 1, &x, &w, &v, 1, K::Gaussian);
    BallTreeStorage ls = BallTreeStorage::build(1, 1, &y, &u);
    K dens = ds.view();
    BallTree at = ls.view();
    std::vector<double> pMin(2, 0.0), pMax(2, 0.0);
    pMin[1] = Pminus;
    pMax[1] = Pplus;
    GradientRule<kernels::Gaussian> g(dens, at, pMin.data(), pMax.data(), nullptr, nullptr, K::Position, 0,
                                      false);
    g.dKdX_p(1, 1, true);
    const double s = y - x;
    const double Kval = std::exp(0.5 * -(s * s / v));
    if (s >= 0) {
      EXPECT_DOUBLE_EQ(g.max[0], -s * Kval / (v * Pplus));
      EXPECT_DOUBLE_EQ(g.min[0], -s * Kval / (v * Pminus));
    } else {
      EXPECT_DOUBLE_EQ(g.max[0], -s * Kval / (v * Pminus));
      EXPECT_DOUBLE_EQ(g.min[0], -s * Kval / (v * Pplus));
    }
    EXPECT_LE(g.min[0], g.max[0]);
  }
}

TEST(LlGrad, KindOutsideTheThreeAddsNothingAndNullOutputsAreSkipped) {
  Problem pr(K::Gaussian, false, 2, 150, 120, false, 3);
  DensityStorage ds = pr.density();
  BallTreeStorage ls = pr.locationTree();
  K dens = ds.view();
  BallTree at = ls.view();
  // Outputs are only added to: prefilled values stay as they are.
  std::vector<double> gd(2 * 150, 0.25), ga(2 * 120, -0.5);
  dens.llGrad(at, gd.data(), ga.data(), 1e-3, 1e-3, static_cast<K::Gradient>(3), false);
  for (double v : gd) EXPECT_EQ(v, 0.25);
  for (double v : ga) EXPECT_EQ(v, -0.5);
  std::vector<double> own(2 * 150, 0.25);
  dens.llGrad(dens, gd.data(), own.data(), 0, 0, static_cast<K::Gradient>(3), true);
  for (double v : gd) EXPECT_EQ(v, 0.25);
  for (double v : own) EXPECT_EQ(v, 0.25);

  // Either side alone gives what it gives with both; both null runs and
  // writes nothing.
  for (const K::Gradient kind : {K::Position, K::Bandwidth, K::Weight}) {
    const Gradients both = runLlGrad(pr, kind, 1e-3, 1e-4);
    std::vector<double> onlyD(both.density.size(), 0.0), onlyA(both.locations.size(), 0.0);
    dens.llGrad(at, onlyD.data(), nullptr, 1e-3, 1e-4, kind, false);
    dens.llGrad(at, nullptr, onlyA.data(), 1e-3, 1e-4, kind, false);
    dens.llGrad(at, nullptr, nullptr, 1e-3, 1e-4, kind, false);
    EXPECT_EQ(onlyD, both.density) << "kind " << kind;
    EXPECT_EQ(onlyA, both.locations) << "kind " << kind;
  }
}

// After the first pass every location node's bounds hold the unnormalised
// density at each of its points, also below the pairs the evaluation settled.
TEST(LlGrad, EveryLocationNodeBoundsTheDensityAtItsPoints) {
  for (bool leaveOut : {false, true}) {
    Problem pr(K::Gaussian, false, 2, 500, 400, leaveOut, 13);
    DensityStorage ds = pr.density();
    BallTreeStorage ls = pr.locationTree();
    K dens = ds.view();
    BallTree tree = ls.view();
    const BallTree& at = leaveOut ? static_cast<const BallTree&>(dens) : tree;
    GradientEvaluation g(dens, at, nullptr, nullptr, leaveOut);
    g.llGrad(1e-2, 1e-2, static_cast<K::Gradient>(3));  // the first pass alone adds nothing
    const reference::Density& r = pr.ll.dens;
    double Z = 1;  // the kernels' constant, which the bounds leave out
    for (size_t d = 0; d < r.D; ++d) Z *= reference::mass1(0, r.bandwidths[d]);
    std::vector<double> p(pr.ll.M);
    for (size_t i = 0; i < pr.ll.M; ++i) p[i] = Z * r.at(&pr.ll.y[i * r.D], leaveOut ? i : size_t(-1));
    for (index a = 0; a + 1 < at.N; ++a)
      for (index i = at.lower[a]; i <= at.upper[a]; ++i) {
        ASSERT_LE(g.pMin[a], p[at.perm[i]] * (1 + 1e-12)) << "node " << a;
        ASSERT_GE(g.pMax[a], p[at.perm[i]] * (1 - 1e-12)) << "node " << a;
      }
  }
}

// The direct sums through the vector unit give the terms of dKdX_p for every
// point pair, summed one pair at a time, up to rounding: every kernel and
// kind (also those the operations refuse, which the library still computes
// as the bounds define them), shared and per-point bandwidths, leaving one
// out or not, exact sums and a tolerance (the same pairs summed directly).
TEST(LlGrad, VectorDirectSumsGiveThePairTermsOfTheBounds) {
  const Case cases[] = {{K::Gaussian, false, 3, false},     {K::Gaussian, true, 2, true},
                        {K::Laplacian, false, 1, true},     {K::Laplacian, true, 3, false},
                        {K::Epanetchnikov, false, 2, true}, {K::Epanetchnikov, true, 4, false}};
  for (const Case& c : cases)
    for (K::Gradient kind : {K::Position, K::Bandwidth, K::Weight})
      for (double tol : {0.0, 1e-3}) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " perPoint " << c.perPoint << " D " << c.D
                                        << " leaveOut " << c.leaveOut << " kind " << kind << " tol " << tol);
        Problem pr(c.type, c.perPoint, c.D, 90, 70, c.leaveOut, 41 + c.type);
        DensityStorage ds = pr.density();
        BallTreeStorage ls = pr.locationTree();
        K dens = ds.view();
        BallTree tree = ls.view();
        const BallTree& at = c.leaveOut ? static_cast<const BallTree&>(dens) : tree;
        const size_t per = kind == K::Weight ? 1 : c.D;
        Gradients vector{std::vector<double>(per * dens.N, 0.0), std::vector<double>(per * at.N, 0.0)};
        Gradients pairs = vector;
        GradientEvaluation v(dens, at, vector.density.data(), vector.locations.data(), c.leaveOut);
        v.llGrad(tol, tol, kind);
        GradientEvaluation one(dens, at, pairs.density.data(), pairs.locations.data(), c.leaveOut);
        one.vectorSums = false;
        one.llGrad(tol, tol, kind);
        EXPECT_EQ(v.stats.baseCases, one.stats.baseCases);
        expectNear(vector.density, pairs.density, 1e-12, "density side");
        expectNear(vector.locations, pairs.locations, 1e-12, "location side");
      }
}

// One point on each side, and a one-point density left out of itself: the
// one-point root has no right child, and a point alone has no other points.
TEST(LlGrad, OnePointTrees) {
  const double x[] = {0.2, 0.7}, v[] = {0.05, 0.1}, w = 1.0, y[] = {0.5, 0.4}, u = 2.0;
  DensityStorage ds = DensityStorage::build(2, 1, x, &w, v, 1, K::Gaussian);
  BallTreeStorage ls = BallTreeStorage::build(2, 1, y, &u);
  K dens = ds.view();
  BallTree at = ls.view();
  std::vector<double> gd(2, 0.0), ga(2, 0.0);
  dens.llGrad(at, gd.data(), ga.data(), 0, 0, K::Position, false);
  // log p is -(y - x)^2 / (2v) plus a constant: d/dy = -(y - x)/v, times u.
  for (size_t k = 0; k < 2; ++k) {
    EXPECT_NEAR(ga[k], -u * (y[k] - x[k]) / v[k], 1e-12);
    EXPECT_NEAR(gd[k], u * (y[k] - x[k]) / v[k], 1e-12);
  }
  // Left out of itself, the point's density is 0: it has no gradient (NaN,
  // as operations::gradient gives for this case).
  std::vector<double> self(2, 0.0);
  dens.llGrad(dens, self.data(), self.data(), 0, 0, K::Position, true);
  EXPECT_TRUE(std::isnan(self[0]) && std::isnan(self[1]));
}

// Where the density underflows at a location (far from every point) or at a
// left-out point (an outlier), the gradient is still right: against a
// brute force in the log domain (each term's share of its location's density
// from the logs of the normalised kernels, in long double), both methods,
// every kernel, exact sums. Outside every Epanechnikov support the density
// is exactly 0: that location's entries and every density entry are NaN.
struct LogDomainReference {
  const reference::Density& r;
  const std::vector<double>& y;
  const std::vector<double>& u;
  bool leaveOut;

  long double logKernel(size_t j, const double* at) const {
    const double* h = r.bandwidthOf(j);
    long double s = 0;
    for (size_t d = 0; d < r.D; ++d) {
      const long double x = (long double)at[d] - r.points[j * r.D + d], hd = h[d];
      if (r.type == K::Gaussian) {
        s += -x * x / (2 * hd) - 0.5L * std::log(2 * M_PIl * hd);
      } else if (r.type == K::Laplacian) {
        s += -std::fabs(x) / hd - std::log(2 * hd);
      } else {
        if (!(std::fabs(x) < hd)) return -INFINITY;
        s += std::log(1 - (x / hd) * (x / hd)) - std::log(4 * hd / 3);
      }
    }
    return s;
  }
  // d log K / d(location coordinate k), and d log K / d(variance k).
  long double positionTerm(size_t j, const double* at, size_t k) const {
    const long double x = (long double)at[k] - r.points[j * r.D + k], h = r.bandwidthOf(j)[k];
    if (r.type == K::Gaussian) return -x / h;
    if (r.type == K::Laplacian) return x > 0 ? -1 / h : (x < 0 ? 1 / h : 0);
    return -2 * x / (h * h - x * x);
  }
  long double varianceTerm(size_t j, const double* at, size_t k) const {
    const long double x = (long double)at[k] - r.points[j * r.D + k], v = r.bandwidthOf(j)[k];
    return x * x / (2 * v * v) - 1 / (2 * v);
  }

  Gradients operator()(K::Gradient kind) const {
    const size_t M = u.size(), D = r.D, per = kind == K::Weight ? 1 : D;
    Gradients g{std::vector<double>(per * r.N, 0.0), std::vector<double>(per * M, 0.0)};
    std::vector<long double> gD(per * r.N, 0), logs(r.N);
    bool zero = false;
    for (size_t i = 0; i < M; ++i) {
      const double* at = &y[i * D];
      long double top = -INFINITY;
      for (size_t j = 0; j < r.N; ++j) {
        logs[j] = (leaveOut && i == j) ? -INFINITY : std::log((long double)r.weights[j]) + logKernel(j, at);
        top = std::max(top, logs[j]);
      }
      if (top == -INFINITY) {
        zero = true;
        for (size_t k = 0; k < per; ++k) g.locations[i * per + k] = NAN;
        continue;
      }
      long double sum = 0;
      for (size_t j = 0; j < r.N; ++j) sum += std::exp(logs[j] - top);
      const long double logP = top + std::log(sum);
      std::vector<long double> gA(per, 0);
      for (size_t j = 0; j < r.N; ++j) {
        const long double share = std::exp(logs[j] - logP);
        if (share == 0) continue;
        if (kind == K::Weight) {
          gD[j] += u[i] * share / r.weights[j];
          gA[0] -= share;
          continue;
        }
        for (size_t k = 0; k < D; ++k) {
          const long double t = kind == K::Position ? positionTerm(j, at, k) : -varianceTerm(j, at, k);
          gD[j * D + k] -= u[i] * share * t;
          gA[k] += u[i] * share * t;
        }
      }
      for (size_t k = 0; k < per; ++k) g.locations[i * per + k] = double(gA[k]);
    }
    for (size_t e = 0; e < gD.size(); ++e) g.density[e] = zero ? NAN : double(gD[e]);
    return g;
  }
};

void expectSameOrBothNaN(const std::vector<double>& got, const std::vector<double>& want,
                         const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  double largest = 0;
  for (double v : want)
    if (std::isfinite(v)) largest = std::max(largest, std::fabs(v));
  for (size_t e = 0; e < got.size(); ++e) {
    if (std::isnan(want[e])) {
      EXPECT_TRUE(std::isnan(got[e])) << what << " entry " << e << ": " << got[e];
      continue;
    }
    EXPECT_NEAR(got[e], want[e], 1e-7 * std::fabs(want[e]) + 1e-10 * largest) << what << " entry " << e;
  }
}

TEST(Gradient, RightWhereTheDensityUnderflows) {
  for (const unsigned type : {0u, 2u, 1u}) {
    for (const bool leaveOut : {false, true}) {
      Problem pr(type, type == K::Gaussian && !leaveOut, 2, 120, 40, leaveOut, 900 + type);
      reference::Density& r = pr.ll.dens;
      if (type == K::Gaussian)
        for (double& h : r.bandwidths) h *= 0.2;  // variances near 0.002
      // An outlier point (its left-out density underflows, or, for the
      // Epanechnikov kernel, is 0) and far locations, 10 to 1000 beyond.
      r.points[0] = 30;
      r.points[1] = -30;
      if (!leaveOut)
        for (double far : {10.0, 100.0, 1000.0}) {
          pr.ll.y.push_back(far);
          pr.ll.y.push_back(0.5);
          pr.ll.u.push_back(0.7);
        }
      pr.ll.M = pr.ll.u.size();
      if (leaveOut) pr.ll.y = r.points;
      DensityStorage ds = pr.density();
      const K dens = ds.view();
      BallTreeStorage ls = pr.locationTree();
      const BallTree at = leaveOut ? static_cast<const BallTree&>(dens) : ls.view();
      const LogDomainReference reference{r, pr.ll.y, pr.ll.u, leaveOut};
      std::vector<K::Gradient> kinds = {K::Position};
      if (type == K::Gaussian) kinds.push_back(K::Bandwidth);
      if (type != K::Epanetchnikov) kinds.push_back(K::Weight);
      for (const K::Gradient kind : kinds)
        for (const operations::Method method : {operations::Method::Bounds, operations::Method::Series}) {
          if (method == operations::Method::Series && kind == K::Weight) continue;
          const size_t per = kind == K::Weight ? 1 : 2;
          Gradients got{std::vector<double>(per * r.N, 0.0), std::vector<double>(per * pr.ll.M, 0.0)};
          operations::GradientSettings s;
          s.method = method;
          s.kind = kind;
          s.leaveOneOut = leaveOut;
          operations::gradient(dens, at, got.density.data(), got.locations.data(), s);
          const Gradients want = reference(kind);
          const std::string what = "type " + std::to_string(type) + (leaveOut ? " leave-one-out" : "") +
                                   " kind " + std::to_string(int(kind)) +
                                   (method == operations::Method::Series ? " series" : " bounds");
          expectSameOrBothNaN(got.density, want.density, what + " density side");
          expectSameOrBothNaN(got.locations, want.locations, what + " location side");
        }
    }
  }
}

}  // namespace
