// densitySample through the embedded host: its messages and their order, the
// variates it asks for, each draw from scripted variates against the point
// chosen by running weights and the kernel's distribution function written
// here, and malformed input.
#include <cmath>

#include "embedded/pluginTestSupport.h"

namespace {

using namespace dt_test;
using embedded::scalar;
using Vec = std::vector<double>;

TEST(DensitySamplePlugin, CountMessagesBeforeReadingAnyInput) {
  embedded::Plugin p("densitySample");
  EXPECT_EQ(p.version(), "MATLAB R14 native");
  expectError(p, 1, {nullptr}, "Takes 2 input arguments");
  expectError(p, 1, {nullptr, nullptr, nullptr}, "Takes 2 input arguments");
  expectError(p, 3, {nullptr}, "Takes 2 input arguments");
  expectError(p, 3, {nullptr, nullptr}, "Outputs 2 results");
  EXPECT_TRUE(embedded::callbacks().empty());
}

// The kernel's offset for uniform u, found by bisection on the distribution
// function of the kernel with bandwidth h (Epanechnikov: half-width;
// Laplacian: scale).
double inverseByBisection(unsigned type, double h, double u) {
  auto F = [&](double x) {
    if (type == 1) {
      const double t = std::fmax(-1.0, std::fmin(1.0, x / h));
      return (2 + 3 * t - t * t * t) / 4;
    }
    return x < 0 ? std::exp(x / h) / 2 : 1 - std::exp(-x / h) / 2;
  };
  double lo = -50 * h, hi = 50 * h;
  for (int i = 0; i < 200; ++i) {
    const double mid = (lo + hi) / 2;
    (F(mid) < u ? lo : hi) = mid;
  }
  return (lo + hi) / 2;
}

// Two dimensions, points given in an order the tree changes, per-point
// bandwidths: every draw is the chosen point plus its own kernel's offset.
TEST(DensitySamplePlugin, ScriptedVariatesGiveTheDrawsOfTheirPoints) {
  embedded::Plugin p("densitySample");
  const Vec x = {3, -1, 0, 0, -2, 5, 1, 1}, w = {0.1, 0.4, 0, 0.5};
  const Vec bw = {0.5, 0.2, 0.3, 0.6, 0.9, 0.9, 0.25, 0.4};
  const Vec choice = {0.05, 0.3, 0.6, 0.99};  // points 1, 2, 4, 4
  const Vec chosen = {1, 2, 4, 4};
  const Vec offsets = {0.2, 0.9, 0.5, 0.01, 0.7, 0.35, 0.999, 0.5};
  for (const unsigned type : {0u, 1u, 2u}) {
    SCOPED_TRACE(testing::Message() << "type " << type);
    Array dens = buildDensity(2, 4, x, w, bw, type);
    // The choices come first; a second script call replaces the first.
    Vec uniforms = choice;
    if (type == 0)
      embedded::scriptNormal(offsets);
    else
      uniforms.insert(uniforms.end(), offsets.begin(), offsets.end());
    embedded::scriptUniform(uniforms);
    auto out = p.call(2, {dens.get(), scalar(4).get()});
    expectNoLeak();
    const auto& calls = embedded::callbacks();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "rand");
    EXPECT_EQ(calls[0].m, 1u);
    EXPECT_EQ(calls[0].n, 4u);
    EXPECT_EQ(calls[1].name, type == 0 ? "randn" : "rand");
    EXPECT_EQ(calls[1].m, 2u);
    EXPECT_EQ(calls[1].n, 4u);
    ASSERT_EQ(mxGetM(out[0].get()), 2u);
    ASSERT_EQ(mxGetN(out[0].get()), 4u);
    EXPECT_EQ(embedded::doubles(out[1].get()), chosen);
    const Vec got = embedded::doubles(out[0].get());
    for (size_t s = 0; s < 4; ++s) {
      const size_t j = size_t(chosen[s]) - 1;
      for (size_t d = 0; d < 2; ++d) {
        const double h = bw[j * 2 + d], v = offsets[s * 2 + d];
        const double offset = type == 0 ? std::sqrt(h) * v : inverseByBisection(type, h, v);
        EXPECT_NEAR(got[s * 2 + d], x[j * 2 + d] + offset, 1e-12) << "draw " << s << " dimension " << d;
      }
    }
  }
}

TEST(DensitySamplePlugin, SharedBandwidthOneOutputAndNoDraws) {
  embedded::Plugin p("densitySample");
  Array dens = buildDensity(1, 3, {0, 10, 20}, {1, 1, 1}, {4});
  embedded::scriptUniform({0.5});
  embedded::scriptNormal({1.5});
  auto one = p.call(1, {dens.get(), scalar(1).get()});
  expectNoLeak();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(embedded::doubles(one[0].get()), Vec{10 + 2 * 1.5});
  // No draws: empty outputs, and zero-length blocks asked for.
  auto none = p.call(2, {dens.get(), scalar(0).get()});
  EXPECT_EQ(mxGetN(none[0].get()), 0u);
  EXPECT_EQ(mxGetN(none[1].get()), 0u);
  EXPECT_EQ(embedded::callbacks().size(), 2u);
}

TEST(DensitySamplePlugin, MalformedInputGetsAClearError) {
  embedded::Plugin p("densitySample");
  Array dens = buildDensity(1, 3, {0, 1, 2}, {1, 1, 1}, {0.1});
  Array negative = buildDensity(1, 3, {0, 1, 2}, {1, -1, 1}, {0.1});
  Array zeros = buildDensity(1, 2, {0, 1}, {0, 0}, {0.1});
  Array empty = buildDensity(1, 0, {}, {}, {0.1});
  Array oddType = buildDensity(1, 2, {0, 1}, {1, 1}, {0.1}, 4);
  Array tree = buildBallTree(1, 2, {0, 1}, {1, 1});
  struct Case {
    const mxArray* density;
    double n;
    std::string expected;
  } cases[] = {
      {negative.get(), 5, "density (argument 1): the weight of point 2 is -1;"},
      {zeros.get(), 5, "density (argument 1): the weights sum to 0;"},
      {empty.get(), 5, "density (argument 1) has no points"},
      {oddType.get(), 5, "density (argument 1) has kernel type 4"},
      {tree.get(), 5, "density (argument 1): density field \"means\" is missing"},
      {dens.get(), -1, "n (argument 2) must not be negative (got -1)"},
      {dens.get(), std::nan(""), "n (argument 2) must be finite"},
      {dens.get(), 5e9, "n (argument 2) must be below 2^32 (got 5000000000)"},
  };
  for (const Case& c : cases) {
    Array n = scalar(c.n);
    expectError(p, 2, {c.density, n.get()}, c.expected, BAD_INPUT);
    EXPECT_TRUE(embedded::callbacks().empty()) << c.expected;
  }
}

}  // namespace
