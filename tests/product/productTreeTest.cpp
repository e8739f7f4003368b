// The product module without a host: coefficient tables, pair bounds, the
// normalising constant, and the multi-tree mass against closed forms of the
// integral of a product of Gaussian kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fixtures.h"
#include "treecore/product/ExactProduct.h"
#include "treecore/product/ProductTree.h"
#include "treecore/trees/TreeStorage.h"

namespace {

const double TWO_PI = 6.283185307178;  // as the library stores it
const double PI = 3.14159265358979323846;

struct Points {
  unsigned D, N;
  std::vector<double> x, w, bw;  // bw: D values (shared) or D x N (per point)
  bool perPoint() const { return bw.size() != D; }
};

DensityStorage build(const Points& p) {
  return DensityStorage::build(p.D, p.N, p.x.data(), p.w.data(), p.bw.data(), p.perPoint() ? p.N : 1,
                               BallTreeDensity::Gaussian);
}

double bwOf(const Points& p, unsigned i, unsigned d) { return p.perPoint() ? p.bw[i * p.D + d] : p.bw[d]; }

Points randomPoints(unsigned D, unsigned N, bool perPoint, unsigned seed, double shift = 0) {
  fixtures::Random32 random(seed);
  Points p{D, N, {}, {}, {}};
  p.x = fixtures::clusteredPoints(
      random, D, N, [&](size_t, size_t) { return shift; }, [](size_t, size_t) { return 1.0; });
  p.w = fixtures::normalisedWeights(random, N);
  p.bw = fixtures::bandwidths(random, D, N, perPoint, 0.1);
  return p;
}

// Integral over x of prod_k N(x; a_k, v_k) in one dimension, folded one
// kernel at a time: N(x;a,s) N(x;b,t) = N(a; b, s+t) N(x; m, st/(s+t)).
double productIntegral1(const std::vector<double>& a, const std::vector<double>& v) {
  double mean = a[0], var = v[0], value = 1;
  for (size_t k = 1; k < a.size(); ++k) {
    const double s = var + v[k], d = mean - a[k];
    value *= std::exp(-d * d / (2 * s)) / std::sqrt(2 * PI * s);
    mean = (mean / var + a[k] / v[k]) / (1 / var + 1 / v[k]);
    var = 1 / (1 / var + 1 / v[k]);
  }
  return value;
}

// Sum over every tuple of points of prod w * integral of the product of the
// tuple's kernels: the mass of the product of the densities.
double bruteProductMass(const std::vector<Points>& ps) {
  std::vector<unsigned> at(ps.size(), 0);
  double total = 0;
  while (true) {
    double term = 1;
    for (unsigned d = 0; d < ps[0].D; ++d) {
      std::vector<double> a, v;
      for (size_t k = 0; k < ps.size(); ++k) {
        a.push_back(ps[k].x[at[k] * ps[k].D + d]);
        v.push_back(bwOf(ps[k], at[k], d));
      }
      term *= productIntegral1(a, v);
    }
    for (size_t k = 0; k < ps.size(); ++k) term *= ps[k].w[at[k]];
    total += term;
    size_t k = 0;
    while (k < ps.size() && ++at[k] == ps[k].N) at[k++] = 0;
    if (k == ps.size()) break;
  }
  return total;
}

// Mass from the multi-tree recursion, scaled to an integral. With per-point
// bandwidths the constant is (2 pi)^-((n-1) D / 2) (exact 2 pi here: the
// stored constant differs in the 13th digit).
double treeMass(std::vector<DensityStorage>& storage, double tolerance, ProductTree** keep = nullptr) {
  static std::vector<BallTreeDensity> views;
  views.clear();
  for (auto& s : storage) views.push_back(s.view());
  static ProductTree* product = nullptr;
  delete product;
  product = new ProductTree(views.data(), uint32_t(views.size()));
  product->maxErr = 2 * tolerance;
  product->soFar = product->soFarMin = 0;
  product->total = -1;
  product->multiEval();
  if (keep) *keep = product;
  return product->soFar * product->normConstant();
}

TEST(ProductAlgebra, CoefficientTablesBoundEachOtherAndMeetAtLeaves) {
  Points a = randomPoints(2, 6, true, 1), b = randomPoints(2, 5, true, 2), c = randomPoints(2, 4, false, 3);
  std::vector<DensityStorage> s = {build(a), build(b), build(c)};
  std::vector<BallTreeDensity> v = {s[0].view(), s[1].view(), s[2].view()};
  ProductTree product(v.data(), 3);
  for (auto tuple : {std::vector<unsigned>{0, 0, 0}, {1, 2, 0}, {6, 5, 4}}) {
    product.ind.assign(tuple.begin(), tuple.end());
    product.computeSigVals();
    const bool leaves = tuple[0] >= 6 && tuple[1] >= 5;
    for (size_t i = 0; i < product.SigValsMin.size(); ++i) {
      EXPECT_GE(product.SigValsMin[i], product.SigValsMax[i]);
      if (leaves) {
        EXPECT_EQ(product.SigValsMin[i], product.SigValsMax[i]);
      }
    }
    // Pair (0, 1) in dimension 1 at a tuple of leaves: V / (v0 v1).
    if (leaves) {
      const double v0 = v[0].bandwidth[6 * 2 + 1], v1 = v[1].bandwidth[5 * 2 + 1], v2 = c.bw[1];
      const double V = 1 / (1 / v0 + 1 / v1 + 1 / v2);
      EXPECT_NEAR(product.SigValsMin[1 + 2 * (1 + 3 * 0)], V / (v0 * v1), 1e-12 * V / (v0 * v1));
      EXPECT_EQ(product.SigValsMin[1 + 2 * (1 + 3 * 0)], product.SigValsMin[1 + 2 * (0 + 3 * 1)]);
    }
  }
}

TEST(ProductAlgebra, PairBounds) {
  // Two one-dimensional trees over two points each: boxes [0, 1] and [3, 5].
  Points a{1, 2, {0, 1}, {0.5, 0.5}, {1}}, b{1, 2, {3, 5}, {0.5, 0.5}, {2}};
  std::vector<DensityStorage> s = {build(a), build(b)};
  std::vector<BallTreeDensity> v = {s[0].view(), s[1].view()};
  ProductTree product(v.data(), 2);
  const double A[1] = {0.25}, B[1] = {0.5};
  EXPECT_DOUBLE_EQ(product.minDistProd(v[0], 0, v[1], 0, A, B), -0.5 * 4 * 0.25);   // gap 2
  EXPECT_DOUBLE_EQ(product.maxDistProd(v[0], 0, v[1], 0, A, B), -0.5 * 25 * 0.25);  // 5 apart at most
  // Two leaves: both bounds are the same number.
  EXPECT_EQ(product.minDistProd(v[0], 2, v[1], 3, A, B), product.maxDistProd(v[0], 2, v[1], 3, A, B));
  // Overlapping boxes contribute nothing to the upper bound.
  EXPECT_EQ(product.minDistProd(v[0], 0, v[0], 0, A, B), 0.0);
}

TEST(ProductAlgebra, NoDimensionsGiveZeroBoundsAndUnitConstant) {
  Points a{0, 2, {}, {0.5, 0.5}, {}};
  std::vector<DensityStorage> s = {build(a), build(a)};
  std::vector<BallTreeDensity> v = {s[0].view(), s[1].view()};
  ProductTree product(v.data(), 2);
  EXPECT_EQ(product.minDistProd(v[0], 0, v[1], 0, nullptr, nullptr), 0.0);
  EXPECT_EQ(product.maxDistProd(v[0], 0, v[1], 0, nullptr, nullptr), 0.0);
  EXPECT_EQ(product.normConstant(), 1.0);
}

TEST(ProductAlgebra, NormConstantOfTwoSharedBandwidths) {
  for (unsigned D : {1u, 2u, 3u}) {
    const double var = 0.7;
    Points a{D, 1, std::vector<double>(D, 0.0), {1}, std::vector<double>(D, var)};
    std::vector<DensityStorage> s = {build(a), build(a)};
    std::vector<BallTreeDensity> v = {s[0].view(), s[1].view()};
    ProductTree product(v.data(), 2);
    EXPECT_NEAR(product.normConstant(), std::pow(2 * TWO_PI * var, -0.5 * D), 1e-15) << D;
  }
}

// The mass of a product at tolerance 0 against the brute-force sum, for
// two and three densities, shared and per-point bandwidths.
TEST(ProductRecursion, ExactToleranceGivesTheClosedFormMass) {
  struct Case {
    unsigned D;
    std::vector<bool> perPoint;
  };
  const Case cases[] = {{1, {false, false}},        {2, {true, false}},       {3, {true, true}},
                        {1, {false, false, false}}, {2, {true, false, true}}, {1, {true, true, true}}};
  unsigned seed = 10;
  for (const Case& c : cases) {
    std::vector<Points> ps;
    std::vector<DensityStorage> s;
    for (size_t k = 0; k < c.perPoint.size(); ++k) {
      ps.push_back(randomPoints(c.D, 5 + unsigned(k), c.perPoint[k], seed++, 0.3 * double(k)));
      s.push_back(build(ps.back()));
    }
    ProductTree* product = nullptr;
    const double mass = treeMass(s, 0.0, &product);
    double expected = bruteProductMass(ps);
    const size_t n = ps.size();
    bool anyPerPoint = false;
    for (bool p : c.perPoint) anyPerPoint = anyPerPoint || p;
    // The module's constant uses the stored 2 pi; rescale the reference to it.
    expected *= std::pow(2 * PI / TWO_PI, 0.5 * double((n - 1) * c.D));
    if (!anyPerPoint || n == 2) {
      EXPECT_NEAR(mass, expected, 1e-12 * expected) << "D=" << c.D << " n=" << n;
    } else {
      // Three or more densities with per-point bandwidths: the bandwidth
      // factor is carried per tuple, and the constant is (2 pi)^-((n-1)D/2).
      EXPECT_NEAR(product->soFar * std::pow(TWO_PI, -0.5 * double((n - 1) * c.D)), expected, 1e-12 * expected)
          << "D=" << c.D << " n=" << n;
    }
  }
}

TEST(ProductRecursion, LooseToleranceStaysWithinItsBound) {
  Points a = randomPoints(2, 200, false, 5), b = randomPoints(2, 150, false, 6, 0.5);
  std::vector<DensityStorage> s = {build(a), build(b)};
  const double exact = bruteProductMass({a, b}) * std::pow(2 * PI / TWO_PI, 1.0);
  for (double tol : {1e-2, 1e-3}) {
    const double mass = treeMass(s, tol);
    EXPECT_NEAR(mass, exact, 2 * tol * exact) << tol;
  }
}

// Per-point bandwidths under a node of identical points: the bound gap sits
// on nodes without extent. Splitting must fall back to a node that can be
// split, so that no tuple's mass is lost, at every tolerance.
TEST(ProductRecursion, NodesOfIdenticalPointsKeepTheirMass) {
  Points same{1, 4, {0.5, 0.5, 0.5, 0.5}, {0.1, 0.2, 0.3, 0.4}, {0.05, 0.5, 1.0, 2.0}};
  Points single{1, 1, {0.0}, {1.0}, {0.3}};
  Points pair{1, 2, {0.0, 0.0}, {0.5, 0.5}, {0.1, 0.9}};
  for (const std::vector<Points>& ps :
       {std::vector<Points>{same, single}, std::vector<Points>{single, same}, std::vector<Points>{same, pair},
        std::vector<Points>{same, same, single}}) {
    std::vector<DensityStorage> s;
    for (const Points& p : ps) s.push_back(build(p));
    const double expected = bruteProductMass(ps) * std::pow(2 * PI / TWO_PI, 0.5 * double(ps.size() - 1));
    for (double tol : {0.0, -1.0, 1e-3}) {
      ProductTree* product = nullptr;
      treeMass(s, tol, &product);
      const double mass = product->soFar * std::pow(TWO_PI, -0.5 * double(ps.size() - 1));
      EXPECT_NEAR(mass, expected, (tol > 0 ? 2 * tol : 1e-12) * expected) << ps.size() << " tol " << tol;
    }
  }
}

TEST(ProductRecursion, OnePointDensitiesSplitOnlyIntoTheirLeaf) {
  // A negative tolerance refuses every tuple that is not all leaves, so the
  // roots of one-point trees (with no right child) are split too.
  Points a{2, 1, {0, 1}, {1}, {0.5, 0.2}}, b{2, 1, {1, 1}, {1}, {0.25, 0.4}};
  std::vector<DensityStorage> s = {build(a), build(b)};
  const double expected = bruteProductMass({a, b}) * (2 * PI / TWO_PI);
  EXPECT_NEAR(treeMass(s, -1.0), expected, 1e-13);
  EXPECT_NEAR(treeMass(s, 0.1), expected, 1e-13);
}

TEST(ProductRecursion, TwoTraversalsGiveTheSameMassToTheLastBit) {
  Points a = randomPoints(3, 100, true, 8), b = randomPoints(3, 80, false, 9),
         c = randomPoints(3, 30, true, 11);
  std::vector<DensityStorage> s = {build(a), build(b), build(c)};
  std::vector<BallTreeDensity> v = {s[0].view(), s[1].view(), s[2].view()};
  ProductTree product(v.data(), 3);
  product.maxErr = 2e-3;
  product.multiEval();
  const double first = product.soFar, firstMin = product.soFarMin;
  product.soFar = product.soFarMin = 0;
  product.multiEval();
  EXPECT_EQ(product.soFar, first);
  EXPECT_EQ(product.soFarMin, firstMin);
  EXPECT_LE(product.soFarMin, product.soFar);
}

TEST(ProductRecursion, SingleDensityIsAcceptedAtTheRoot) {
  Points a = randomPoints(2, 20, true, 12);
  std::vector<DensityStorage> s = {build(a)};
  BallTreeDensity v = s[0].view();
  ProductTree product(&v, 1);
  product.multiEval();
  EXPECT_EQ(product.soFar, v.weights[0]);
}

TEST(ExactProductModule, MassIsTheClosedFormUpToTheSharedFactor) {
  // Shared bandwidths: the tuple weight drops the factors common to every
  // tuple; per-point: only (2 pi)^-((n-1)D/2) is dropped.
  Points a = randomPoints(2, 4, true, 20), b = randomPoints(2, 3, true, 21), c = randomPoints(2, 5, true, 22);
  std::vector<DensityStorage> s = {build(a), build(b), build(c)};
  std::vector<BallTreeDensity> v = {s[0].view(), s[1].view(), s[2].view()};
  ExactProduct product(v.data(), 3);
  product.exactEval();
  const double expected = bruteProductMass({a, b, c}) * std::pow(2 * PI, 2.0);
  EXPECT_NEAR(product.soFar, expected, 1e-12 * expected);
}

}  // namespace
