// squaredDifferenceIntegral, productSampleEpsilon and productSampleExact
// through the embedded host: messages and their order, malformed input, the
// integral against its closed form, the samplers' output with scripted
// variates, and their sample distributions against the exact product mixture.
#include <algorithm>
#include <cmath>
#include <map>

#include "embedded/pluginTestSupport.h"
#include "fixtures.h"

namespace {

using namespace dt_test;
using embedded::doubleMatrix;
using embedded::doubles;
using embedded::scalar;
using embedded::uint32s;

// Used only in the reference formulas computed by the tests themselves.
const double PI = 3.14159265358979323846;
// 2 pi cut after twelve decimals, about 1.6e-12 below the true value. A factor 1/sqrt(2 pi)
// therefore shifts by a relative 1.3e-13, which a check at 1e-14 would notice, so the one-point
// test takes this constant in place of 2 * PI.
const double STORED_TWO_PI = 6.283185307178;

// The raw input of a density, kept beside the structure built from it so that reference values
// come straight from the points and not from the tree. Coordinate d of point i is x[i * D + d],
// and bw holds variances, not standard deviations.
struct Kde {
  size_t D, N;
  std::vector<double> x, w, bw;  // bw: D (shared) or D x N (per point)
  // The layout is told from the size alone. With N = 1 both layouts have D entries and i is 0, so
  // either branch reads the same value.
  double var(size_t i, size_t d) const { return bw.size() == D ? bw[d] : bw[i * D + d]; }
  // Builds a new structure on every call from the current x, w and bw, so any change to them must
  // come before the call.
  Array build(double type = 0) const { return buildDensity(D, N, x, w, bw, type); }
};

// One engine supplies points, then weights, then bandwidths. Reordering these steps, or adding a
// draw between them, changes the data behind every seed used below. The weights lie between 0.5/N
// and 1.5/N, so their sum is near 1 but not normalised.
Kde randomKde(size_t D, size_t N, bool perPoint, unsigned seed, double shift = 0) {
  fixtures::Random32 random(seed);
  Kde k{D, N, {}, {}, {}};
  k.x = fixtures::clusteredPoints(
      random, D, N, [&](size_t, size_t) { return shift; }, [](size_t, size_t) { return 1.0; });
  for (size_t i = 0; i < N; ++i) k.w.push_back(random.uniform(0.5, 1.5) / double(N));
  k.bw = fixtures::bandwidths(random, D, N, perPoint, 0.2);
  return k;
}

// Hides the support header's function of the same name: names brought in by the using-directive
// are looked up as if they stood outside this namespace. Calls with a braced list thus land here
// too, as do calls with a vector built at run time. The cells are copies, so the caller keeps its
// own arrays.
Array cellOf(const std::vector<const mxArray*>& densities) {
  std::vector<Array> cells;
  for (const mxArray* d : densities) cells.push_back(embedded::copy(d));
  return embedded::cellRow(std::move(cells));
}

// Takes a variance. For points far apart the exponential underflows to 0, which the reference sums
// simply absorb.
double normal(double x, double mean, double var) {
  return std::exp(-(x - mean) * (x - mean) / (2 * var)) / std::sqrt(2 * PI * var);
}

// sum_ij w_i w_j N(x_i; y_j, v_i + u_j), the integral of p * q.
double crossIntegral(const Kde& p, const Kde& q) {
  // Direct double sum over all pairs with no pruning, so its only error is rounding. Passing the
  // same density twice gives the integral of its square.
  double s = 0;
  for (size_t i = 0; i < p.N; ++i)
    for (size_t j = 0; j < q.N; ++j) {
      // The kernels are axis-aligned, so the pair's value is a product of one-dimensional normals,
      // one per dimension.
      double t = p.w[i] * q.w[j];
      for (size_t d = 0; d < p.D; ++d)
        t *= normal(p.x[i * p.D + d], q.x[j * q.D + d], p.var(i, d) + q.var(j, d));
      s += t;
    }
  return s;
}

// One component of the product mixture: a tuple of input indices (0-based),
// its normalised weight, mean and variance per dimension.
struct Component {
  std::vector<uint32_t> points;
  double weight = 1;
  std::vector<double> mean, var;
};

// Every component of the product of the densities, in the order the exact
// sampler visits them: leaves in tree order (leaf slot N+j holds input point
// perm[N+j]), the first density turning fastest.
std::vector<Component> productMixture(const std::vector<Kde>& ks, const std::vector<const mxArray*>& built) {
  // order[k] lists the input points of density k as its leaves hold them: the second half of perm,
  // from slot N on. The tuple order has to follow the tree, because a threshold picks a tuple by
  // its place in the cumulative sum.
  std::vector<std::vector<uint32_t>> order;
  for (size_t k = 0; k < ks.size(); ++k) {
    const auto perm = uint32s(embedded::field(built[k], "perm"));
    order.emplace_back(perm.begin() + long(ks[k].N), perm.end());
  }
  std::vector<Component> out;
  // Works as an odometer with one digit per density, digit k running from 0 to ks[k].N - 1. Every
  // density needs at least one point, since the first tuple is read before any bound is tested.
  std::vector<size_t> at(ks.size(), 0);
  double total = 0;
  for (;;) {
    Component c;
    for (size_t k = 0; k < ks.size(); ++k) c.points.push_back(order[k][at[k]]);
    for (size_t d = 0; d < ks[0].D; ++d) {
      // Fold the kernels one at a time: N(x;a,s) N(x;b,t) = N(a;b,s+t) N(x;m,st/(s+t)).
      double m = ks[0].x[c.points[0] * ks[0].D + d], v = ks[0].var(c.points[0], d);
      for (size_t k = 1; k < ks.size(); ++k) {
        const double a = ks[k].x[c.points[k] * ks[k].D + d], s = ks[k].var(c.points[k], d);
        // These three updates depend on their order: the weight and the mean both need the
        // variance from before this kernel was folded in. With m = -1, v = 0.5, a = 2 and s = 2,
        // the weight takes N(-1; 2, 2.5), the mean becomes (-2 + 1) / 2.5 = -0.4 and the variance
        // 1 / 2.5 = 0.4.
        c.weight *= normal(m, a, v + s);
        m = (m / v + a / s) / (1 / v + 1 / s);
        v = 1 / (1 / v + 1 / s);
      }
      c.mean.push_back(m);
      c.var.push_back(v);
    }
    // The input weights come in once per tuple, outside the loop over dimensions; inside it they
    // would be raised to the power D.
    for (size_t k = 0; k < ks.size(); ++k) c.weight *= ks[k].w[c.points[k]];
    total += c.weight;
    out.push_back(c);
    // Advances the odometer: a digit that reaches its size returns to 0 and carries into the next.
    // Sizes 2 and 3 give (0,0), (1,0), (0,1), (1,1), (0,2), (1,2); then the carry runs past the
    // last digit and the loop ends.
    size_t k = 0;
    while (k < ks.size() && ++at[k] == ks[k].N) at[k++] = 0;
    if (k == ks.size()) break;
  }
  // Normalising removes any common scale of the input weights. It needs a positive total, so this
  // helper does not suit products whose mass underflows.
  for (Component& c : out) c.weight /= total;
  return out;
}

// ---------------------------------------------------------------------------
// Messages and malformed input

TEST(ProductPlugins, CountMessagesBeforeReadingAnyInput) {
  // The inputs are null pointers, so the expected text can only come out if the counts are tested
  // before an input is looked at.
  embedded::Plugin isd("squaredDifferenceIntegral"), eps("productSampleEpsilon"), exact("productSampleExact");
  expectError(isd, 1, {nullptr, nullptr}, "Takes 3 input arguments");
  expectError(isd, 2, {nullptr, nullptr, nullptr}, "Outputs 1 results");
  expectError(eps, 1, {nullptr, nullptr}, "Takes 3 input arguments");
  expectError(eps, 3, {nullptr, nullptr, nullptr}, "Outputs 2 results");
  // Both counts are wrong here, and the input count is the one reported.
  expectError(eps, 3, {nullptr}, "Takes 3 input arguments");
  expectError(exact, 1, {nullptr, nullptr, nullptr}, "Takes 2 input arguments");
  expectError(exact, 3, {nullptr, nullptr}, "Outputs 2 results");
  for (const char* name : {"squaredDifferenceIntegral", "productSampleEpsilon", "productSampleExact"})
    EXPECT_EQ(embedded::Plugin(name).version(), "MATLAB R14 native");
}

TEST(ProductPlugins, KernelMessageComesAfterEveryDensityIsRead) {
  const Array g = Kde{1, 2, {0, 1}, {0.5, 0.5}, {0.1}}.build();
  // Types 1 and 2 are accepted by densityBuild, so these structures are well formed and only the
  // product plug-ins refuse them.
  const Array lap = Kde{1, 2, {0, 1}, {0.5, 0.5}, {0.1}}.build(2);
  const Array epa = Kde{1, 2, {0, 1}, {0.5, 0.5}, {0.1}}.build(1);
  const Array one = scalar(1), tol = scalar(1e-3), notDensity = scalar(7);
  embedded::Plugin isd("squaredDifferenceIntegral"), eps("productSampleEpsilon"), exact("productSampleExact");
  const std::string sorry = "Sorry -- only Gaussian kernels supported";
  expectError(isd, 1, {g.get(), lap.get(), tol.get()}, sorry, UNSUPPORTED);
  expectError(isd, 1, {epa.get(), g.get(), tol.get()}, sorry, UNSUPPORTED);
  // The first density already has an unsupported kernel, yet the error expected is about the
  // second argument: both are read before the kernel types are judged.
  expectError(isd, 1, {lap.get(), notDensity.get(), tol.get()}, "p2 (argument 2) must be", BAD_INPUT);
  for (const mxArray* bad : {lap.get(), epa.get()}) {
    const Array cells = cellOf({g.get(), bad});
    expectError(eps, 2, {cells.get(), one.get(), tol.get()}, sorry, UNSUPPORTED);
    expectError(exact, 2, {cells.get(), one.get()}, sorry, UNSUPPORTED);
  }
  // The kernel test waits until every cell has been read.
  std::vector<Array> mixed;
  // The unsupported kernel sits in cell 1 and the malformed value in cell 2, so a kernel test made
  // cell by cell would report the wrong error.
  mixed.push_back(embedded::copy(lap.get()));
  mixed.push_back(scalar(7));
  const Array cells = embedded::cellRow(std::move(mixed));
  expectError(eps, 2, {cells.get(), one.get(), tol.get()}, "cell 2 of densities (argument 1)", BAD_INPUT);
  expectError(exact, 2, {cells.get(), one.get()}, "cell 2 of densities (argument 1)", BAD_INPUT);
}

TEST(ProductPlugins, MalformedInputGetsAClearError) {
  const Array d1 = Kde{1, 2, {0, 1}, {0.5, 0.5}, {0.1}}.build();
  const Array d2 = Kde{2, 2, {0, 1, 2, 3}, {0.5, 0.5}, {0.1, 0.1}}.build();
  const Array empty = Kde{1, 0, {}, {}, {0.1}}.build();
  const Array tol = scalar(1e-3);
  struct Case {
    // Borrowed pointers; cellOf copies what they point to when the case runs. Both samplers must
    // give the same message for each case.
    std::vector<const mxArray*> cells;
    double nsamp;
    std::string message;
  };
  const double inf = INFINITY;
  // The large counts sit right at the limits. 4294967296 is 2^32 itself; 4294967295 passes that
  // test, but the extra uniform makes it 2^32. With 2147483648 samples, two dimensions or two
  // densities give 2 x 2^31 = 2^32 output entries, one more than allowed, and the two cases are
  // arranged so that only one of the outputs is too large.
  const std::vector<Case> cases = {
      {{d1.get(), d2.get()},
       2,
       "cell 2 of densities (argument 1) has dimension 2 but cell 1 of densities "
       "(argument 1) has dimension 1"},
      {{d1.get(), empty.get()}, 2, "cell 2 of densities (argument 1) is a density with no points"},
      {{d1.get()}, -1, "Nsamp (argument 2) must not be negative"},
      {{d1.get()}, NAN, "Nsamp (argument 2) must be finite"},
      {{d1.get()}, inf, "Nsamp (argument 2) must be finite"},
      {{d1.get()}, 4294967296.0, "Nsamp (argument 2) must be below 2^32"},
      {{d1.get()}, 4294967295.0, "the number of samples plus one exceeds 2^32 - 1"},
      {{d2.get()}, 2147483648.0, "the sample output (dimension x Nsamp) exceeds 2^32 - 1"},
      {{d1.get(), d1.get()}, 2147483648.0, "the index output (densities x Nsamp) exceeds 2^32 - 1"},
  };
  embedded::Plugin eps("productSampleEpsilon"), exact("productSampleExact");
  for (const Case& c : cases) {
    const Array cells = cellOf(c.cells);
    const Array n = scalar(c.nsamp);
    expectError(eps, 2, {cells.get(), n.get(), tol.get()}, c.message, BAD_INPUT);
    expectError(exact, 2, {cells.get(), n.get()}, c.message, BAD_INPUT);
  }
  const Array none = embedded::cellRow({}), one = scalar(1), notCell = embedded::copy(d1.get());
  expectError(eps, 2, {none.get(), one.get(), tol.get()},
              "densities (argument 1) must not be an empty cell array", BAD_INPUT);
  expectError(exact, 2, {none.get(), one.get()}, "densities (argument 1) must not be an empty cell array",
              BAD_INPUT);
  expectError(exact, 2, {notCell.get(), one.get()}, "densities (argument 1) must be a cell array", BAD_INPUT);

  embedded::Plugin isd("squaredDifferenceIntegral");
  expectError(isd, 1, {d1.get(), d2.get(), tol.get()},
              "p2 (argument 2) has dimension 2 but p1 (argument 1) has dimension 1", BAD_INPUT);
  expectError(isd, 1, {empty.get(), d1.get(), tol.get()}, "p1 (argument 1) is a density with no points",
              BAD_INPUT);
  // The tolerance has to be a scalar; two values are refused rather than the first one being
  // taken.
  const Array twoTol = doubleMatrix(1, 2, {1, 2});
  expectError(isd, 1, {d1.get(), d1.get(), twoTol.get()}, "tolerance (argument 3)", BAD_INPUT);
}

TEST(ProductPlugins, ProductWithoutRepresentableMassIsAnErrorNotZeros) {
  // Kernels 1000 apart with variance 1e-4: every product weight underflows.
  const Array a = Kde{1, 1, {0}, {1}, {1e-4}}.build(), b = Kde{1, 1, {1000}, {1}, {1e-4}}.build();
  // The exponent of the pair is -(1000^2) / (2 * 2e-4) = -2.5e9, far below about -745, where exp
  // of a double reaches 0.
  const Array cells = cellOf({a.get(), b.get()}), n = scalar(3), tol = scalar(0);
  embedded::Plugin eps("productSampleEpsilon"), exact("productSampleExact");
  expectError(eps, 2, {cells.get(), n.get(), tol.get()}, "has total mass 0, so no samples can be drawn",
              BAD_INPUT);
  expectError(exact, 2, {cells.get(), n.get()}, "has total mass 0, so no samples can be drawn", BAD_INPUT);
  // With no samples wanted there is nothing to refuse.
  const Array zero = scalar(0);
  EXPECT_EQ(exact.call(2, {cells.get(), zero.get()}).size(), 2u);
}

// ---------------------------------------------------------------------------
// squaredDifferenceIntegral

TEST(SquaredDifferenceIntegralPlugin, MatchesTheClosedForm) {
  struct Case {
    size_t D;
    bool perPoint1, perPoint2;
    double tol;
  };
  // Covers one to three dimensions and shared, per-point and mixed bandwidths. With tolerance 0
  // only the rounding term of the bound is left, so the integral has to be practically exact.
  const Case cases[] = {{1, false, false, 0},   {1, true, false, 1e-4}, {2, false, false, 1e-4},
                        {2, true, true, 0},     {3, false, true, 1e-4}, {3, true, true, 1e-4},
                        {2, false, false, 1e-2}};
  embedded::Plugin isd("squaredDifferenceIntegral");
  unsigned seed = 1;
  for (const Case& c : cases) {
    // Declarators are evaluated from left to right, so p takes the first seed and q the next. The
    // shift of 0.4 keeps the two densities from covering the same region, so the difference is not
    // mere noise.
    const Kde p = randomKde(c.D, 40, c.perPoint1, seed++), q = randomKde(c.D, 30, c.perPoint2, seed++, 0.4);
    const Array dp = p.build(), dq = q.build(), tol = scalar(c.tol);
    const auto out = isd.call(1, {dp.get(), dq.get(), tol.get()});
    expectNoLeak();
    const double spp = crossIntegral(p, p), sqq = crossIntegral(q, q), spq = crossIntegral(p, q);
    // Expands the integral of (p - q)^2. The result can be much smaller than its terms, which is
    // why the bound is built from the masses and not from this difference.
    const double expected = spp + sqq - 2 * spq;
    // Each term is within its relative tolerance; the stored 2 pi adds ~1e-13.
    const double bound = 2 * c.tol * (spp + sqq + 2 * spq) + 1e-11 * (spp + sqq);
    EXPECT_NEAR(doubles(out[0].get())[0], expected, bound) << "D=" << c.D << " tol=" << c.tol;
  }
}

// Weights that do not sum to 1: each term keeps its relative tolerance
// whatever the weights' scale, one density's or both (the closed form with
// the scaled weights as reference).
TEST(SquaredDifferenceIntegralPlugin, UnnormalisedWeightsKeepTheTolerance) {
  struct Case {
    double scale1, scale2;
  };
  // Scaling by s1 and s2 multiplies the three masses by s1^2, s2^2 and s1 * s2, so {1e3, 1} leaves
  // them orders of magnitude apart. With 1e150 the products of two weights come near 1e300, still
  // finite in a double. A scale of 0 makes the first density vanish and leaves the integral of q
  // squared.
  const Case cases[] = {{40, 40}, {1e3, 1e3}, {1e3, 1}, {1, 1e-3}, {1e150, 1e150}, {1e-3, 1e-3}, {0, 40}};
  embedded::Plugin isd("squaredDifferenceIntegral");
  for (const Case& c : cases)
    for (const double tol : {1e-3, 1e-6}) {
      // The seeds are fixed, so the cases differ only in scale and tolerance, and a failure points
      // to one of those.
      Kde p = randomKde(2, 40, false, 60), q = randomKde(2, 30, true, 61, 0.4);
      for (double& w : p.w) w *= c.scale1;
      for (double& w : q.w) w *= c.scale2;
      const Array dp = p.build(), dq = q.build(), t = scalar(tol);
      const double r = doubles(isd.call(1, {dp.get(), dq.get(), t.get()})[0].get())[0];
      expectNoLeak();
      const double spp = crossIntegral(p, p), sqq = crossIntegral(q, q), spq = crossIntegral(p, q);
      // The bound is computed from the scaled masses and grows with them; a fixed absolute bound
      // would be meaningless across these scales.
      const double bound = 2 * tol * (spp + sqq + 2 * spq) + 1e-11 * (spp + sqq);
      EXPECT_NEAR(r, spp + sqq - 2 * spq, bound)
          << "scales " << c.scale1 << ", " << c.scale2 << " tol " << tol;
    }
}

// 'Method', 'series': each of the three masses within the relative tolerance
// for shared bandwidths; per-point bandwidths and bad options are refused.
TEST(SquaredDifferenceIntegralPlugin, SeriesMethodMatchesTheClosedForm) {
  embedded::Plugin isd("squaredDifferenceIntegral");
  const Array method = embedded::text("Method"), series = embedded::text("series"),
              absTol = embedded::text("AbsTol");
  unsigned seed = 40;
  for (size_t D : {1u, 2u, 3u}) {
    const Kde p = randomKde(D, 400, false, seed++), q = randomKde(D, 300, false, seed++, 0.4);
    const Array dp = p.build(), dq = q.build(), tol = scalar(1e-3);
    const auto out = isd.call(1, {dp.get(), dq.get(), tol.get(), method.get(), series.get()});
    expectNoLeak();
    const double spp = crossIntegral(p, p), sqq = crossIntegral(q, q), spq = crossIntegral(p, q);
    // If each mass is off by at most 1e-3 of itself, the errors add up to this sum, with the cross
    // mass counted twice because it enters as 2 * spq. The tests of the default method allow twice
    // as much.
    const double bound = 1e-3 * (spp + sqq + 2 * spq) + 1e-11 * (spp + sqq);
    EXPECT_NEAR(doubles(out[0].get())[0], spp + sqq - 2 * spq, bound) << "D=" << D;
  }
  const Kde shared = randomKde(2, 30, false, 50), perPoint = randomKde(2, 30, true, 51);
  const Array ds = shared.build(), dv = perPoint.build(), tol = scalar(1e-3);
  // Only the second density has per-point bandwidths, so the message must name p2.
  expectError(isd, 1, {ds.get(), dv.get(), tol.get(), method.get(), series.get()},
              "p2 (argument 2) has per-point bandwidths", BAD_INPUT);
  // The option name is refused although a value follows it; the next check has a known name with
  // no value behind it.
  expectError(isd, 1, {ds.get(), ds.get(), tol.get(), absTol.get(), tol.get()}, "unknown option 'AbsTol'",
              BAD_INPUT);
  expectError(isd, 1, {ds.get(), ds.get(), tol.get(), method.get()}, "has no value", BAD_INPUT);
}

TEST(SquaredDifferenceIntegralPlugin, SameDensityTwiceGivesZero) {
  const Kde p = randomKde(2, 50, true, 7);
  const Array d = p.build(), tol = scalar(1e-3);
  embedded::Plugin isd("squaredDifferenceIntegral");
  const auto out = isd.call(0, {d.get(), d.get(), tol.get()});  // no output asked for: still computed
  ASSERT_EQ(out.size(), 1u);
  // The tolerance passed is 1e-3, yet the bound is 1e-12 of the mass. This holds only if the three
  // masses are approximated alike for identical arguments, so that their errors cancel.
  EXPECT_NEAR(doubles(out[0].get())[0], 0.0, 1e-12 * crossIntegral(p, p));
}

TEST(SquaredDifferenceIntegralPlugin, TwoOnePointDensities) {
  embedded::Plugin isd("squaredDifferenceIntegral");
  // Both kernels have variance v, so every pair has variance 2v. For v = 0.5 and delta = 0.3 the
  // integral is 0.798 * (1 - exp(-0.045)), about 0.035.
  for (double v : {0.5, 2.0})
    for (double delta : {0.0, 0.3, 4.0}) {
      const Array a = Kde{1, 1, {1.0}, {1}, {v}}.build(), b = Kde{1, 1, {1.0 + delta}, {1}, {v}}.build();
      // One pair of kernels leaves nothing to approximate, so even a tolerance of 0.5 must give
      // the closed form to 1e-14.
      for (double tol : {0.0, 0.5}) {
        const Array t = scalar(tol);
        const double r = doubles(isd.call(1, {a.get(), b.get(), t.get()})[0].get())[0];
        const double expected =
            2 / std::sqrt(2 * STORED_TWO_PI * v) * (1 - std::exp(-delta * delta / (4 * v)));
        EXPECT_NEAR(r, expected, 1e-14) << v << " " << delta << " " << tol;
      }
    }
}

// ---------------------------------------------------------------------------
// The samplers with scripted variates

struct Scripted {
  std::vector<double> thresholds;  // Nsamp uniforms; one more is drawn and replaced
  std::vector<double> normals;
};

TEST(ProductSampleExactPlugin, SmallProductSampleByScript) {
  const Kde a{1, 2, {0.0, 1.0}, {0.3, 0.7}, {0.5}};
  const Kde b{1, 3, {2.0, 0.2, 0.8}, {0.5, 0.2, 0.3}, {0.4}};
  const Array da = a.build(), db = b.build();
  const auto mixture = productMixture({a, b}, {da.get(), db.get()});
  // Deliberately unsorted, because the sampler sorts its thresholds before it walks the tuples.
  const std::vector<double> u = {0.95, 0.05, 0.5, 0.51, 0.3, 0.999};
  const std::vector<double> z = {0.1, -0.2, 0.3, 1.5, -1.0, 2.0};
  embedded::scriptUniform({u[0], u[1], u[2], u[3], u[4], u[5], 0.42 /* replaced by the sentinel */});
  embedded::scriptNormal(z);
  const Array cells = cellOf({da.get(), db.get()}), n = scalar(6);
  embedded::Plugin exact("productSampleExact");
  const auto out = exact.call(2, {cells.get(), n.get()});
  expectNoLeak();

  // The log fixes the order of the host calls: Nsamp + 1 uniforms, one sort, then a row of
  // normals, one per sample and dimension. Changing that order would change the samples drawn from
  // a given seed.
  const auto& calls = embedded::callbacks();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].name, "rand");
  EXPECT_EQ(calls[0].n, 7u);
  EXPECT_EQ(calls[1].name, "sort");
  EXPECT_EQ(calls[2].name, "randn");
  EXPECT_EQ(calls[2].m, 1u);
  EXPECT_EQ(calls[2].n, 6u);

  // Samples come out in ascending order of threshold, not in the order drawn, so the expectation
  // needs the sorted values. The normals are matched by output position and stay unsorted.
  std::vector<double> sorted = u;
  std::sort(sorted.begin(), sorted.end());
  const auto samples = doubles(out[0].get());
  const auto indices = uint32s(out[1].get());
  ASSERT_EQ(samples.size(), 6u);
  ASSERT_EQ(indices.size(), 12u);
  EXPECT_EQ(mxGetM(out[1].get()), 2u);
  // Since the thresholds ascend, c only moves forward through the mixture. The largest, 0.999,
  // lies below the total weight of 1, so the walk stops inside the list.
  size_t c = 0;
  double cumulative = mixture[0].weight;
  for (size_t s = 0; s < 6; ++s) {
    while (cumulative < sorted[s]) cumulative += mixture[++c].weight;
    // Each column of the index output is one sample with one row per density, and the indices
    // count from 1.
    EXPECT_EQ(indices[2 * s], mixture[c].points[0] + 1) << s;
    EXPECT_EQ(indices[2 * s + 1], mixture[c].points[1] + 1) << s;
    EXPECT_NEAR(samples[s], mixture[c].mean[0] + std::sqrt(mixture[c].var[0]) * z[s], 1e-12) << s;
  }
}

TEST(ProductSampleExactPlugin, TupleOrderHasTheFirstDensityFastest) {
  // Equal weights and one shared point position: every tuple weighs the same,
  // so thresholds at the middle of each tuple's share visit them in order.
  const Kde a{1, 3, {5, 5, 5}, {1, 1, 1}, {1}}, b{1, 2, {5, 5}, {1, 1}, {1}};
  const Array da = a.build(), db = b.build();
  std::vector<double> u;
  // Each of the six tuples has a share of 1/6, and the thresholds 1/12, 3/12, ... sit in the
  // middle of the shares, so rounding in the cumulative sum cannot move one into a neighbour.
  for (int t = 0; t < 6; ++t) u.push_back((t + 0.5) / 6);
  u.push_back(0.5);
  embedded::scriptUniform(u);
  embedded::scriptNormal(std::vector<double>(6, 0.0));
  const Array cells = cellOf({da.get(), db.get()}), n = scalar(6);
  embedded::Plugin exact("productSampleExact");
  const auto indices = uint32s(exact.call(2, {cells.get(), n.get()})[1].get());
  const auto permA = uint32s(embedded::field(da.get(), "perm")),
             permB = uint32s(embedded::field(db.get(), "perm"));
  // The offsets 3 and 2 are the sizes of a and b, where their leaves begin in perm. For t = 4 the
  // tuple has leaf 4 % 3 = 1 of a and leaf 4 / 3 = 1 of b.
  for (size_t t = 0; t < 6; ++t) {
    EXPECT_EQ(indices[2 * t], permA[3 + t % 3] + 1) << t;
    EXPECT_EQ(indices[2 * t + 1], permB[2 + t / 3] + 1) << t;
  }
}

TEST(ProductSamplers, NoSamplesGiveEmptyOutputs) {
  const Kde a = randomKde(3, 5, false, 3), b = randomKde(3, 4, true, 4);
  const Array da = a.build(), db = b.build(), cells = cellOf({da.get(), db.get()}), n = scalar(0),
              tol = scalar(0);
  embedded::Plugin eps("productSampleEpsilon"), exact("productSampleExact");
  for (embedded::Plugin* p : {&eps, &exact}) {
    // Only the epsilon sampler takes a tolerance, so the argument list depends on which plug-in is
    // at hand.
    const auto out =
        p == &eps ? p->call(2, {cells.get(), n.get(), tol.get()}) : p->call(2, {cells.get(), n.get()});
    expectNoLeak();
    // Empty outputs keep their row counts, the dimension for the points and the number of
    // densities for the labels.
    EXPECT_EQ(mxGetM(out[0].get()), 3u);
    EXPECT_EQ(mxGetN(out[0].get()), 0u);
    EXPECT_EQ(mxGetM(out[1].get()), 2u);
    EXPECT_EQ(mxGetN(out[1].get()), 0u);
    EXPECT_EQ(embedded::callbacks()[0].n, 1u);  // only the sentinel
  }
}

TEST(ProductSamplers, TwoOnePointDensitiesGiveTheProductGaussian) {
  const double a = -1, s = 0.5, b = 2, t = 2.0;
  const Array da = Kde{1, 1, {a}, {1}, {s}}.build(), db = Kde{1, 1, {b}, {1}, {t}}.build();
  // Product of two Gaussians: precisions 2 and 0.5 add to 2.5, giving mean (-2 + 1) / 2.5 = -0.4
  // and variance 0.4. The first sample is then -0.4 + 0.632 * 0.5, about -0.084.
  const double mean = (a / s + b / t) / (1 / s + 1 / t), var = 1 / (1 / s + 1 / t);
  const Array cells = cellOf({da.get(), db.get()}), n = scalar(3), tol = scalar(0);
  const std::vector<double> z = {0.5, -1.25, 2.0};
  embedded::Plugin eps("productSampleEpsilon"), exact("productSampleExact");
  for (embedded::Plugin* p : {&eps, &exact}) {
    // There is a single tuple, so the uniforms cannot affect the result; they only have to be
    // numerous enough for either sampler. Both scripts are set again for each one.
    embedded::scriptUniform({0.2, 0.9, 0.4, 0.7, 0.3, 0.6, 0.1, 0.8, 0.5});
    embedded::scriptNormal(z);
    const auto out =
        p == &eps ? p->call(2, {cells.get(), n.get(), tol.get()}) : p->call(2, {cells.get(), n.get()});
    const auto x = doubles(out[0].get());
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(x[i], mean + std::sqrt(var) * z[i], 1e-14) << p->name();
    EXPECT_EQ(uint32s(out[1].get()), (std::vector<uint32_t>{1, 1, 1, 1, 1, 1})) << p->name();
  }
}

TEST(ProductSampleEpsilonPlugin, OneDensityDrawsFromThatDensity) {
  // Per-point variances: each sample is its chosen point plus noise of that
  // point's own variance; the point is chosen by weight over the leaves.
  const Kde k{1, 4, {0.0, 10.0, 20.0, 30.0}, {0.1, 0.2, 0.3, 0.4}, {0.01, 0.04, 0.09, 0.16}};
  const Array d = k.build(), cells = cellOf({d.get()}), n = scalar(4), tol = scalar(1e-3);
  const std::vector<double> pick = {0.05, 0.35, 0.65, 0.95}, z = {1.0, -1.0, 0.5, 2.0};
  // The first rand call takes five values, one per sample and one extra. The picks follow them
  // because the point within the density is chosen by a second rand call, checked below as 1 x 4.
  std::vector<double> u = {0.1, 0.2, 0.3, 0.4, 0.5};
  u.insert(u.end(), pick.begin(), pick.end());
  embedded::scriptUniform(u);
  embedded::scriptNormal(z);
  embedded::Plugin eps("productSampleEpsilon");
  const auto out = eps.call(2, {cells.get(), n.get(), tol.get()});
  expectNoLeak();
  const auto& calls = embedded::callbacks();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2].name, "rand");
  EXPECT_EQ(calls[2].m, 1u);
  EXPECT_EQ(calls[2].n, 4u);
  EXPECT_EQ(calls[3].name, "randn");

  // The leaf walked to by each uniform, in tree leaf order.
  const auto perm = uint32s(embedded::field(d.get(), "perm"));
  const auto x = doubles(out[0].get());
  const auto idx = uint32s(out[1].get());
  for (size_t s = 0; s < 4; ++s) {
    double cumulative = 0;
    // Falls back to the last leaf in case rounding leaves the cumulative weight at or below the
    // uniform.
    uint32_t chosen = perm[7];
    // With four points the leaves are slots 4 to 7. If they held the points in input order, the
    // cumulative weights 0.1, 0.3, 0.6, 1.0 would send the picks 0.05, 0.35, 0.65, 0.95 to points
    // 1, 3, 4 and 4.
    for (size_t leaf = 4; leaf < 8; ++leaf) {
      cumulative += k.w[perm[leaf]];
      if (cumulative > pick[s]) {
        chosen = perm[leaf];
        break;
      }
    }
    EXPECT_EQ(idx[s], chosen + 1) << s;
    EXPECT_NEAR(x[s], k.x[chosen] + std::sqrt(k.bw[chosen]) * z[s], 1e-12) << s;
  }
}

TEST(ProductSamplers, OneOrNoOutputWanted) {
  const Array d = randomKde(2, 6, false, 5).build(), cells = cellOf({d.get(), d.get()});
  const Array n = scalar(5), tol = scalar(0.01);
  embedded::Plugin eps("productSampleEpsilon"), exact("productSampleExact");
  // As usual for MEX functions, asking for no output still returns the first one. The labels are
  // not returned in either case, and nothing may be left behind.
  for (int nlhs : {0, 1}) {
    auto out = eps.call(nlhs, {cells.get(), n.get(), tol.get()});
    expectNoLeak();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(mxGetN(out[0].get()), 5u);
    out = exact.call(nlhs, {cells.get(), n.get()});
    expectNoLeak();
    ASSERT_EQ(out.size(), 1u);
  }
}

TEST(ProductSamplers, ColumnCellArrayIsOneDensity) {
  const Array d1 = Kde{1, 2, {0, 1}, {0.5, 0.5}, {0.1}}.build();
  const Array d2 = Kde{2, 2, {0, 1, 2, 3}, {0.5, 0.5}, {0.1, 0.1}}.build();
  // The number of densities is the number of columns, so a 2 x 1 array counts as one. The second
  // cell has another dimension, which would raise an error if it were read as a density of the
  // product.
  Array column(mxCreateCellMatrix(2, 1));
  // release() gives up the copy so that the cell array alone owns it; keeping it in an Array as
  // well would free it twice.
  mxSetCell(column.get(), 0, embedded::copy(d1.get()).release());
  mxSetCell(column.get(), 1, embedded::copy(d2.get()).release());
  const Array n = scalar(3), tol = scalar(0);
  embedded::Plugin eps("productSampleEpsilon"), exact("productSampleExact");
  const auto a = eps.call(2, {column.get(), n.get(), tol.get()});
  EXPECT_EQ(mxGetM(a[1].get()), 1u);
  const auto b = exact.call(2, {column.get(), n.get()});
  EXPECT_EQ(mxGetM(b[1].get()), 1u);
  EXPECT_EQ(mxGetM(b[0].get()), 1u);
}

// ---------------------------------------------------------------------------
// Sample distributions against the exact product mixture

void expectMixtureDistribution(const std::vector<Component>& mixture, const std::vector<double>& x,
                               const std::vector<uint32_t>& idx, size_t D, size_t Ndens,
                               const std::string& what) {
  const size_t n = x.size() / D;
  // Keyed by the tuple of input indices counted from 0, the same form as Component::points.
  std::map<std::vector<uint32_t>, double> count;
  for (size_t s = 0; s < n; ++s) {
    std::vector<uint32_t> key(idx.begin() + long(s * Ndens), idx.begin() + long((s + 1) * Ndens));
    for (uint32_t& i : key) i -= 1;
    count[key] += 1;
  }
  double chi2 = 0, seen = 0;
  for (const Component& c : mixture) {
    const double expected = c.weight * double(n);
    // Looking the tuple up first keeps operator[] from adding entries for tuples that were never
    // drawn.
    const double observed = count.count(c.points) ? count[c.points] : 0.0;
    seen += observed;
    // Divides by the expected count, so every component must have a weight above 0.
    chi2 += (observed - expected) * (observed - expected) / expected;
  }
  // Samples with a tuple missing from the mixture are never added to seen, so any of them leaves
  // the sum short of n.
  EXPECT_EQ(seen, double(n)) << what << ": a sample names a tuple outside the product";
  const double df = double(mixture.size() - 1);
  // A chi-square variable has mean df and variance 2 df, so this allows six standard deviations.
  // Twelve tuples give df = 11 and a limit of 11 + 6 * sqrt(22), about 39.
  EXPECT_LT(chi2, df + 6 * std::sqrt(2 * df)) << what;
  for (size_t d = 0; d < D; ++d) {
    double mean = 0, second = 0;
    for (const Component& c : mixture) {
      mean += c.weight * c.mean[d];
      // Second moments add up across components while variances do not; the spread of the
      // component means enters through mean squared.
      second += c.weight * (c.var[d] + c.mean[d] * c.mean[d]);
    }
    const double var = second - mean * mean;
    double m = 0, m2 = 0;
    // The mean has to be complete before the squared deviations are summed, hence two passes over
    // the samples.
    for (size_t s = 0; s < n; ++s) m += x[s * D + d] / double(n);
    for (size_t s = 0; s < n; ++s) m2 += (x[s * D + d] - m) * (x[s * D + d] - m) / double(n - 1);
    // Five standard errors for the mean, and below that five for the variance, using the Gaussian
    // value var * sqrt(2 / n). With n = 20000 the variance may be off by 5 percent.
    EXPECT_NEAR(m, mean, 5 * std::sqrt(var / double(n))) << what << " mean, dimension " << d;
    EXPECT_NEAR(m2, var, 5 * var * std::sqrt(2.0 / double(n))) << what << " variance, dimension " << d;
  }
}

TEST(ProductSamplers, SampleDistributionsMatchTheExactProductMixture) {
  struct Case {
    size_t D;
    std::vector<size_t> sizes;
    bool perPoint;
  };
  const Case cases[] = {{1, {3, 4}, false}, {2, {4, 3}, true}, {2, {3, 2, 3}, true}, {1, {2, 3, 2}, false}};
  embedded::Plugin eps("productSampleEpsilon"), exact("productSampleExact");
  const size_t n = 20000;
  unsigned seed = 100;
  for (const Case& c : cases) {
    std::vector<Kde> ks;
    std::vector<Array> built;
    // Pointers into the arrays owned by built, which has to stay alive while raw is in use.
    std::vector<const mxArray*> raw;
    for (size_t k = 0; k < c.sizes.size(); ++k) {
      // The second density always gets shared bandwidths, so the per-point cases mix both layouts
      // in one product.
      ks.push_back(randomKde(c.D, c.sizes[k], c.perPoint && k != 1, seed++, 0.2 * double(k)));
      // Spread the variances so that per-point bandwidths matter.
      for (size_t i = 0; i < ks.back().bw.size(); ++i) ks.back().bw[i] *= 1 + 3.0 * double(i % 3);
      // Built only after the variances are scaled, so the plug-in and the reference mixture see
      // the same bandwidths.
      built.push_back(ks.back().build());
      raw.push_back(built.back().get());
    }
    const auto mixture = productMixture(ks, raw);
    // With tolerance 0 the epsilon sampler is held to the same distribution as the exact one.
    const Array cells = cellOf(raw), count = scalar(double(n)), tol = scalar(0);
    // Fixed seeds make the statistical checks repeatable; a changed seed or sample count draws a
    // new sample, which has to pass the limits afresh.
    embedded::seedVariates(seed++);
    auto out = eps.call(2, {cells.get(), count.get(), tol.get()});
    const std::string what = "D=" + std::to_string(c.D) + " densities=" + std::to_string(c.sizes.size());
    expectMixtureDistribution(mixture, doubles(out[0].get()), uint32s(out[1].get()), c.D, c.sizes.size(),
                              "epsilon " + what);
    embedded::seedVariates(seed++);
    out = exact.call(2, {cells.get(), count.get()});
    expectMixtureDistribution(mixture, doubles(out[0].get()), uint32s(out[1].get()), c.D, c.sizes.size(),
                              "exact " + what);
  }
}

// The product's distribution does not depend on each density's scale: with
// weights scaled by 1e3 up to 1e300 and down to 1e-310 the epsilon sampler
// draws from the exact product mixture (its moments, and its tuples within
// the tolerance), and picks the same tuples as with the weights as given
// but for the rare threshold whose comparison the scaling's rounding turns.
TEST(ProductSamplers, UnnormalisedWeightsSampleTheSameProduct) {
  const Kde a = randomKde(1, 30, false, 300), b = randomKde(1, 25, true, 301, 0.5);
  const Array da = a.build(), db = b.build(), cells = cellOf({da.get(), db.get()});
  // One mixture serves all scales, since a common factor on a density's weights cancels when the
  // components are normalised. It has 30 * 25 = 750 tuples.
  const auto mixture = productMixture({a, b}, {da.get(), db.get()});
  embedded::Plugin eps("productSampleEpsilon");
  const size_t n = 20000;
  const Array count = scalar(double(n)), tol = scalar(1e-3);
  embedded::seedVariates(310);
  const auto given = eps.call(2, {cells.get(), count.get(), tol.get()});
  const std::vector<uint32_t> givenTuples = uint32s(given[1].get());
  // With 1e300 on both densities a plain product of weights would overflow, and with 1e-310 it
  // would underflow to 0. The weights at 1e-310 are also subnormal and have lost some of their
  // digits.
  for (const double scale : {1e3, 1e6, 1e300, 1e-310}) {
    Kde sa = a, sb = b;
    for (double& w : sa.w) w *= scale;
    for (double& w : sb.w) w *= scale;
    const Array dsa = sa.build(), dsb = sb.build(), scaled = cellOf({dsa.get(), dsb.get()});
    // The same seed as for the unscaled run, so sample s uses the same variates in both and the
    // tuples can be compared one by one.
    embedded::seedVariates(310);
    const auto out = eps.call(2, {scaled.get(), count.get(), tol.get()});
    expectNoLeak();
    const std::vector<uint32_t> tuples = uint32s(out[1].get());
    ASSERT_EQ(tuples.size(), givenTuples.size());
    size_t differing = 0;
    for (size_t s = 0; s < n; ++s)
      differing += tuples[2 * s] != givenTuples[2 * s] || tuples[2 * s + 1] != givenTuples[2 * s + 1];
    // Fewer than 200 of the 20000 samples may change their tuple.
    EXPECT_LT(differing, n / 100) << "scale " << scale;
    expectMixtureDistribution(mixture, doubles(out[0].get()), tuples, 1, 2, "scale " + std::to_string(scale));
  }
}

}  // namespace
