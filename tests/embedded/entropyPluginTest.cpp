// entropyDirection through the embedded host: its messages and their order,
// the edge cases of the two terms, and the whole result against the formulas
// and against the gradient of the criterion it stands for.
#include <cmath>

#include "embedded/pluginTestSupport.h"
#include "fixtures.h"

namespace {

using namespace dt_test;
using Vec = std::vector<double>;

// A density object of the host's class "vesk".
Array vesk(size_t D, size_t N, const Vec& points, const Vec& bandwidths, const Vec& weights = {}) {
  const Vec w = weights.empty() ? Vec(N, 1.0 / double(N)) : weights;
  return embedded::object("vesk", buildDensity(D, N, points, w, bandwidths));
}

Vec directions(const mxArray* density, int nlhs = 1) {
  embedded::Plugin p("entropyDirection");
  auto out = p.call(nlhs, {density});
  expectNoLeak();
  return embedded::doubles(out[0].get());
}

// The result written out from its two terms, in input order: boundary term
// A (pulled towards the inside of [-1, 1]^D), pairwise term B, combined with
// the truncated constants the result is defined with.
Vec fromFormulas(size_t D, size_t N, const Vec& x, const Vec& bw) {
  const double pi = 3.141592653589, s2pi = 0.398942280401432;
  const bool perPoint = bw.size() == D * N && N > 1;
  auto v = [&](size_t n, size_t k) { return perPoint ? bw[n * D + k] : bw[k]; };
  const double c0 = 1.0 / (std::pow(pi, double(D) / 2) * std::pow(2.0, double(D) + 1));
  Vec result(D * N);
  for (size_t n = 0; n < N; ++n) {
    double sqrtProduct = 1;
    for (size_t l = 0; l < D; ++l) sqrtProduct *= std::sqrt(v(n, l));
    for (size_t k = 0; k < D; ++k) {
      const double xn = x[n * D + k], s = std::sqrt(v(n, k));
      const double A =
          -(1 / std::pow(2.0, double(D))) * (s2pi / s) *
          (std::exp(-(xn - 1) * (xn - 1) / (2 * v(n, k))) - std::exp(-(xn + 1) * (xn + 1) / (2 * v(n, k))));
      double B = 0;
      for (size_t m = 0; m < N; ++m) {
        double e = 0;
        for (size_t l = 0; l < D; ++l) e -= 0.25 * std::pow(x[m * D + l] - x[n * D + l], 2) / v(m, l);
        B += std::exp(e) * (x[m * D + k] - xn) / double(N);
      }
      result[n * D + k] = A * sqrtProduct * v(n, k) / c0 - B;
    }
  }
  return result;
}

// The criterion for a shared bandwidth: E = int p^2 - 2/(N 2^D) sum_n sum_k
// (mass of kernel n on [-1, 1] in dimension k), p with weights 1/N.
double criterion(size_t D, size_t N, const Vec& x, const Vec& v) {
  double pp = 0;
  for (size_t n = 0; n < N; ++n)
    for (size_t m = 0; m < N; ++m) {
      double term = 1;
      for (size_t l = 0; l < D; ++l) {
        const double d = x[n * D + l] - x[m * D + l];
        term *= std::exp(-d * d / (4 * v[l])) / std::sqrt(4 * M_PI * v[l]);
      }
      pp += term / double(N * N);
    }
  double mass = 0;
  for (size_t n = 0; n < N; ++n)
    for (size_t k = 0; k < D; ++k) {
      const double s = std::sqrt(2 * v[k]);
      mass += 0.5 * (std::erf((1 - x[n * D + k]) / s) - std::erf((-1 - x[n * D + k]) / s));
    }
  return pp - 2 / (double(N) * std::pow(2.0, double(D))) * mass;
}

void expectClose(const Vec& got, const Vec& want, double relative) {
  ASSERT_EQ(got.size(), want.size());
  double scale = 0;
  for (double w : want) scale = std::max(scale, std::fabs(w));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], relative * scale) << "entry " << i;
}

TEST(EntropyDirectionPlugin, MessagesInTheirOrder) {
  embedded::Plugin p("entropyDirection");
  Array plain = buildDensity(1, 2, {0, 0.5}, {0.5, 0.5}, {0.1});
  Array epan = embedded::object("vesk", buildDensity(1, 2, {0, 0.5}, {0.5, 0.5}, {0.1}, 1));
  Array other = embedded::object("kde", buildDensity(1, 2, {0, 0.5}, {0.5, 0.5}, {0.1}));
  expectError(p, 1, {}, "Takes 1 input arguments");
  expectError(p, 1, {nullptr, nullptr}, "Takes 1 input arguments");
  expectError(p, 2, {nullptr}, "Outputs 1 results");
  expectError(p, 2, {epan.get()}, "Outputs 1 results");
  expectError(p, 1, {plain.get()}, "Takes one TOLV class variable", UNSUPPORTED);
  expectError(p, 1, {other.get()}, "Takes one TOLV class variable", UNSUPPORTED);
  expectError(p, 1, {epan.get()}, "Sorry -- only Gaussian kernels supported", UNSUPPORTED);
  // A density object whose structure has been edited gets the adapter's error.
  Array edited = vesk(1, 2, {0, 0.5}, {0.1});
  mxSetField(edited.get(), 0, "means", mxCreateDoubleMatrix(1, 1, mxREAL));
  expectError(p, 1, {edited.get()}, "density (argument 1): density field \"means\" must be a 1 x 4 double",
              BAD_INPUT);
}

TEST(EntropyDirectionPlugin, OnePointGetsItsBoundaryTermAlone) {
  // Points near the face at +1, at 0, near the face at -1 (one dimension),
  // and a point in two dimensions with one coordinate at 0.
  struct Case {
    size_t D;
    Vec x, v;
    int sign;  // of the first entry
  };
  for (const Case& c : {Case{1, {0.9}, {0.01}, -1}, Case{1, {-0.9}, {0.01}, +1}, Case{1, {0.0}, {0.3}, 0},
                        Case{2, {0.0, 0.7}, {0.2, 0.05}, 0}}) {
    Array d = vesk(c.D, 1, c.x, c.v);
    const Vec got = directions(d.get());
    expectClose(got, fromFormulas(c.D, 1, c.x, c.v), 1e-14);
    if (c.sign == 0)
      EXPECT_EQ(got[0], 0.0);  // both faces pull equally
    else
      EXPECT_EQ(got[0] > 0 ? 1 : -1, c.sign);
  }
}

TEST(EntropyDirectionPlugin, FacesPushPointsInwardAndNeighboursPushApart) {
  // Deep inside the cube two close points move apart; near a face the
  // boundary term dominates and points into the cube.
  Array inside = vesk(1, 2, {-0.05, 0.05}, {0.01});
  Vec got = directions(inside.get());
  EXPECT_LT(got[0], 0.0);
  EXPECT_GT(got[1], 0.0);
  Array faces = vesk(1, 2, {-0.97, 0.97}, {0.01});
  got = directions(faces.get());
  EXPECT_GT(got[0], 0.0);
  EXPECT_LT(got[1], 0.0);
}

TEST(EntropyDirectionPlugin, MatchesTheFormulasInTheCallersOrder) {
  fixtures::Random32 random(17);
  for (size_t D : {1u, 2u, 3u}) {
    for (size_t N : {2u, 9u, 40u}) {
      const Vec x = random.uniforms(D * N, -1.2, 1.2), shared = random.uniforms(D, 0.01, 0.2),
                perPoint = random.uniforms(D * N, 0.01, 0.2);
      for (const Vec* bw : {&shared, &perPoint}) {
        Array d = vesk(D, N, x, *bw);
        const Vec got = directions(d.get());
        expectClose(got, fromFormulas(D, N, x, *bw), 1e-13);
      }
    }
  }
}

TEST(EntropyDirectionPlugin, IsTheScaledNegativeGradientOfTheCriterion) {
  // For a shared bandwidth, result(k, n) = -N prod_l sqrt(v_l) v_k (4 pi)^(D/2)
  // dE/dx(k, n): checked by central differences of E.
  fixtures::Random32 random(5);
  for (size_t D : {1u, 2u, 3u}) {
    const size_t N = 7;
    Vec x = random.uniforms(D * N, -1.1, 1.1), v(D);
    for (size_t l = 0; l < D; ++l) v[l] = 0.02 + 0.03 * double(l);
    double sqrtProduct = 1;
    for (double vl : v) sqrtProduct *= std::sqrt(vl);
    Vec want(D * N);
    const double h = 1e-5;
    for (size_t i = 0; i < D * N; ++i) {
      Vec plus = x, minus = x;
      plus[i] += h;
      minus[i] -= h;
      const double dE = (criterion(D, N, plus, v) - criterion(D, N, minus, v)) / (2 * h);
      want[i] = -double(N) * sqrtProduct * v[i % D] * std::pow(4 * M_PI, double(D) / 2) * dE;
    }
    Array d = vesk(D, N, x, v);
    expectClose(directions(d.get()), want, 1e-6);
  }
}

TEST(EntropyDirectionPlugin, IgnoresWeightsAndFollowsTheInputOrder) {
  const Vec x = {0.4, -0.3, 0.9, -0.8, 0.1}, v = {0.05};
  Array even = vesk(1, 5, x, v);
  Array skewed = vesk(1, 5, x, v, {0.7, 0.1, 0.1, 0.05, 0.05});
  const Vec a = directions(even.get());
  EXPECT_EQ(a, directions(skewed.get()));
  // The same points in reverse order give the same columns in reverse order.
  const Vec reversed(x.rbegin(), x.rend());
  Array back = vesk(1, 5, reversed, v);
  const Vec r = directions(back.get());
  for (size_t n = 0; n < 5; ++n) EXPECT_NEAR(r[4 - n], a[n], 1e-15 * std::fabs(a[n]) + 1e-300) << n;
}

TEST(EntropyDirectionPlugin, EmptyShapesAndNoOutputRequested) {
  embedded::Plugin p("entropyDirection");
  struct Case {
    size_t D, N;
  };
  for (const Case c : {Case{0, 3}, Case{2, 0}}) {
    Array d = vesk(c.D, c.N, Vec(c.D * c.N, 0.5), Vec(c.D, 0.1), Vec(c.N, 1.0));
    auto out = p.call(1, {d.get()});
    EXPECT_EQ(mxGetM(out[0].get()), c.D);
    EXPECT_EQ(mxGetN(out[0].get()), c.N);
  }
  // With no output requested the result still fills the first slot.
  Array d = vesk(1, 2, {0.2, 0.6}, {0.1});
  auto out = p.call(0, {d.get()});
  ASSERT_GE(out.size(), 1u);
  EXPECT_EQ(embedded::doubles(out[0].get()), directions(d.get()));
}

}  // namespace

namespace {

// The module behind the vesk class's method takes the object's structure:
// the plug-in's bits for it, the plug-in's messages in their order except
// the class test, and the adapter's error for what is no density.
TEST(VeskEntropyDirectionModule, TakesTheStructureWithThePluginsResult) {
  embedded::Plugin p("veskEntropyDirection");
  fixtures::Random32 random(23);
  for (const size_t N : {1u, 30u}) {
    const Vec x = random.uniforms(2 * N, -1.2, 1.2), bw = random.uniforms(2 * N, 0.01, 0.2);
    Array object = vesk(2, N, x, bw);
    Array plain = buildDensity(2, N, x, Vec(N, 1.0 / double(N)), bw);
    auto out = p.call(1, {plain.get()});
    expectNoLeak();
    EXPECT_EQ(embedded::doubles(out[0].get()), directions(object.get()));
    // An object reads like its structure.
    EXPECT_EQ(embedded::doubles(p.call(1, {object.get()})[0].get()), directions(object.get()));
  }
  Array epan = buildDensity(1, 2, {0, 0.5}, {0.5, 0.5}, {0.1}, 1);
  Array notDensity = embedded::doubleMatrix(1, 2, {0, 1});
  expectError(p, 1, {}, "Takes 1 input arguments");
  expectError(p, 2, {epan.get()}, "Outputs 1 results");
  expectError(p, 1, {epan.get()}, "Sorry -- only Gaussian kernels supported", UNSUPPORTED);
  expectError(p, 1, {notDensity.get()}, "density (argument 1) must be a 1 x 1 density structure", BAD_INPUT);
}

}  // namespace
