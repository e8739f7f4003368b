// ballTreeNearest and densityGradient through the embedded host: messages and
// their order, results against brute force in the caller's order, output
// shapes, and malformed input.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "embedded/pluginTestSupport.h"
#include "fixtures.h"
#include "treecore/referenceKernels.h"

namespace {

using namespace dt_test;
using embedded::doubleMatrix;
using embedded::scalar;
using embedded::text;

// Null inputs would trip a reader of the arguments, so getting a count message shows that the
// counts are tested first. Two inputs with three outputs still give the input message, so the
// input count is tested before the output count.
TEST(BallTreeNearestPlugin, CountMessagesBeforeReadingAnyInput) {
  embedded::Plugin p("ballTreeNearest");
  EXPECT_EQ(p.version(), "MATLAB R14 native");
  expectError(p, 1, {nullptr, nullptr}, "Takes 3 input arguments");
  expectError(p, 1, {nullptr, nullptr, nullptr, nullptr}, "Takes 3 input arguments");
  expectError(p, 3, {nullptr, nullptr}, "Takes 3 input arguments");
  expectError(p, 3, {nullptr, nullptr, nullptr}, "Outputs 2 results");
}

// Points 0, 1, 2, 3 on a line, query 0.2: k = 2 finds points 1, 2 (1-based) at
// distances 0.2 and 0.8; k = 6 finds all four, then two zeros, at distances
// 0.2, 0.8, 1.8, 2.8 and two infinities.
TEST(BallTreeNearestPlugin, LineOfFourPoints) {
  embedded::Plugin p("ballTreeNearest");
  Array tree = buildBallTree(1, 4, {0, 1, 2, 3}, {1, 1, 1, 1});
  Array q = doubleMatrix(1, 1, {0.2});
  Array k2 = scalar(2), k6 = scalar(6);
  // Asking for two outputs returns the indices first and the distances second, each with one row
  // per neighbour and one column per query.
  auto two = p.call(2, {tree.get(), q.get(), k2.get()});
  expectNoLeak();
  EXPECT_EQ(embedded::uint32s(two[0].get()), (std::vector<uint32_t>{1, 2}));
  ASSERT_EQ(mxGetM(two[1].get()), 2u);
  ASSERT_EQ(mxGetN(two[1].get()), 1u);
  const std::vector<double> d2 = embedded::doubles(two[1].get());
  EXPECT_NEAR(d2[0], 0.2, 1e-15);
  EXPECT_NEAR(d2[1], 0.8, 1e-15);
  auto six = p.call(2, {tree.get(), q.get(), k6.get()});
  // Index 0 can stand for "no neighbour" because real indices start at 1. With four points and k =
  // 6, the last two slots are filled this way.
  EXPECT_EQ(embedded::uint32s(six[0].get()), (std::vector<uint32_t>{1, 2, 3, 4, 0, 0}));
  const std::vector<double> d6 = embedded::doubles(six[1].get());
  ASSERT_EQ(d6.size(), 6u);
  // The distances from 0.2 to the points 0, 1, 2 and 3, in the order the indices above name them.
  const double near6[] = {0.2, 0.8, 1.8, 2.8};
  for (size_t f = 0; f < 4; ++f) EXPECT_NEAR(d6[f], near6[f], 1e-15) << f;
  // The sign is tested as well as the infinity, since minus infinity would break the ascending
  // order of the column.
  EXPECT_TRUE(std::isinf(d6[4]) && d6[4] > 0 && std::isinf(d6[5]) && d6[5] > 0);
  // One output (or none): the indices alone, and nothing left behind.
  auto one = p.call(0, {tree.get(), q.get(), k2.get()});
  expectNoLeak();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(embedded::uint32s(one[0].get()), (std::vector<uint32_t>{1, 2}));
}

// Against a brute-force search: the same set of indices per query (the order
// among equal distances may differ), every distance in ascending order, each
// the distance to the index beside it, and the k-th the old farthest one.
TEST(BallTreeNearestPlugin, AgreesWithBruteForceOnTreesAndDensities) {
  embedded::Plugin p("ballTreeNearest");
  fixtures::Random random(9);
  // A tree of one point, a tree of two and larger ones are each combined with one, two and four
  // dimensions, so the smallest shapes are covered along with deeper searches.
  for (const size_t D : {1u, 2u, 4u}) {
    for (const size_t N : {1u, 2u, 37u, 300u}) {
      const size_t Q = 25;
      // The points fill the unit cube while the queries range from -0.2 to 1.2 in each coordinate,
      // so queries can fall outside the box around the points as well as inside it.
      const std::vector<double> x = random.uniforms(D * N, 0, 1), y = random.uniforms(D * Q, -0.2, 1.2);
      // The tree and the density are built from the same points, so one brute-force list serves
      // both. Their weights and the density's bandwidth play no part in the expected distances.
      Array tree = buildBallTree(D, N, x, std::vector<double>(N, 1.0));
      Array dens =
          buildDensity(D, N, x, std::vector<double>(N, 1.0 / double(N)), std::vector<double>(D, 0.1));
      // k = N returns every point and k = N + 3 leaves three slots to fill. The fixed k = 5 also
      // exceeds N when N is 1 or 2.
      for (const size_t k : {size_t(1), size_t(5), N, N + 3}) {
        SCOPED_TRACE(testing::Message() << "D " << D << " N " << N << " k " << k);
        Array q = doubleMatrix(D, Q, y), kk = scalar(double(k));
        for (const mxArray* structure : {tree.get(), dens.get()}) {
          auto out = p.call(2, {structure, q.get(), kk.get()});
          ASSERT_EQ(mxGetM(out[0].get()), k);
          ASSERT_EQ(mxGetN(out[0].get()), Q);
          ASSERT_EQ(mxGetM(out[1].get()), k);
          ASSERT_EQ(mxGetN(out[1].get()), Q);
          const std::vector<uint32_t> idx = embedded::uint32s(out[0].get());
          const std::vector<double> dist = embedded::doubles(out[1].get());
          for (size_t c = 0; c < Q; ++c) {
            std::vector<std::pair<double, uint32_t>> all;
            for (size_t j = 0; j < N; ++j) {
              double s = 0;
              for (size_t d = 0; d < D; ++d)
                s += (y[c * D + d] - x[j * D + d]) * (y[c * D + d] - x[j * D + d]);
              // The index is stored 1-based, as the plug-in reports it. Pairs sort by distance
              // first and by index on a tie.
              all.emplace_back(std::sqrt(s), uint32_t(j + 1));
            }
            std::sort(all.begin(), all.end());
            // The number of real neighbours in a column: for k = 5 and N = 2 it is 2, and the
            // other three slots must hold the filler values checked below.
            const size_t found = std::min(k, N);
            // Outputs are stored column by column, so query c starts at entry c * k. With k = 5
            // and N = 2, query 2 starts at entry 10 and only entries 10 and 11 are compared as
            // neighbours.
            std::vector<uint32_t> expected, got(idx.begin() + long(c * k), idx.begin() + long(c * k + found));
            for (size_t f = 0; f < found; ++f) expected.push_back(all[f].second);
            std::sort(expected.begin(), expected.end());
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, expected) << "query " << c;
            for (size_t f = found; f < k; ++f) EXPECT_EQ(idx[c * k + f], 0u) << "query " << c;
            for (size_t f = 0; f < found; ++f) {
              // This compares by rank, so it holds even where equal distances swap their indices.
              // The check further down ties the same distance to the index returned with it.
              EXPECT_NEAR(dist[c * k + f], all[f].first, 1e-12) << "query " << c << " neighbour " << f;
              // The distance beside an index is that index's own.
              const uint32_t j = idx[c * k + f] - 1;
              double s = 0;
              for (size_t d = 0; d < D; ++d)
                s += (y[c * D + d] - x[j * D + d]) * (y[c * D + d] - x[j * D + d]);
              EXPECT_NEAR(dist[c * k + f], std::sqrt(s), 1e-12) << "query " << c << " neighbour " << f;
              if (f > 0) {
                EXPECT_LE(dist[c * k + f - 1], dist[c * k + f]) << "query " << c;
              }
            }
            // The filler distance must be exactly infinity, so these slots keep the column
            // ascending and cannot be taken for neighbours.
            for (size_t f = found; f < k; ++f) EXPECT_EQ(dist[c * k + f], HUGE_VAL) << "query " << c;
          }
        }
      }
    }
  }
}

// Coordinates of any magnitude whose distances are finite doubles: every
// distance within rounding of the long-double one, neighbours in its order
// (squares of coordinates near 1e154 overflow, near 1e-170 underflow).
TEST(BallTreeNearestPlugin, DistancesAreRightAtAnyMagnitude) {
  embedded::Plugin p("ballTreeNearest");
  fixtures::Random random(21);
  const size_t D = 3, N = 40, Q = 6;
  // One set of base coordinates is drawn before the loop and then multiplied, so the geometry
  // stays the same at each scale and, apart from rounding, only the magnitude changes.
  const std::vector<double> x0 = random.uniforms(D * N, -2, 2), y0 = random.uniforms(D * Q, -2, 2);
  // At 1e200 a gap of up to 4e200 squares to about 1e401, beyond the double range, though the
  // distance itself fits. At 1e300 the largest possible distance is about 6.9e300, still finite.
  // At 1e-170 the squares fall near 1e-340, below the smallest subnormal.
  for (const double scale : {1.0, 1e154, 1e200, 1e300, 1e-150, 1e-170, 1e-300, 1e-310}) {
    SCOPED_TRACE(testing::Message() << "coordinates times " << scale);
    std::vector<double> x = x0, y = y0;
    for (double& v : x) v *= scale;
    for (double& v : y) v *= scale;
    Array tree = buildBallTree(D, N, x, std::vector<double>(N, 1.0));
    // k equals N, so each column ranks all the points and has no filler. That is why 1 can be
    // subtracted from each index below without wrapping around from 0.
    Array q = doubleMatrix(D, Q, y), k = scalar(double(N));
    const auto out = p.call(2, {tree.get(), q.get(), k.get()});
    const std::vector<uint32_t> idx = embedded::uint32s(out[0].get());
    const std::vector<double> dist = embedded::doubles(out[1].get());
    for (size_t c = 0; c < Q; ++c) {
      long double previous = 0;
      for (size_t f = 0; f < N; ++f) {
        const uint32_t j = idx[c * N + f] - 1;
        long double sum = 0;
        for (size_t d = 0; d < D; ++d) {
          // Both coordinates are widened before the subtraction, so the gap is not first rounded
          // to a double. The reference depends on long double having a wider exponent range than
          // double, since these squares leave the double range.
          const long double gap = (long double)y[c * D + d] - (long double)x[j * D + d];
          sum += gap * gap;
        }
        const long double exact = std::sqrt(sum);
        // Subnormal coordinates carry fewer digits, and so do their distances.
        const long double allowed = scale < 1e-300 ? 1e-9L * exact : 1e-14L * exact;
        EXPECT_NEAR(double(dist[c * N + f]), double(exact), double(allowed))
            << "query " << c << " neighbour " << f;
        // Neighbours whose exact distances differ by less than rounding may come in either order,
        // so the ascending test leaves a relative slack of 1e-12. The first neighbour is compared
        // with 0 and passes.
        EXPECT_GE(exact, previous * (1 - 1e-12L)) << "query " << c << " neighbour " << f;
        previous = exact;
      }
    }
  }
}

// The tree is judged before the queries are matched to its dimension: the 0-dimensional tree and
// the text are passed with a two-row query, and the message is still about the tree.
TEST(BallTreeNearestPlugin, MalformedInputIsReported) {
  embedded::Plugin p("ballTreeNearest");
  Array tree = buildBallTree(2, 5, {0, 0, 1, 0, 0, 1, 9, 9, 9, 8}, {1, 1, 1, 1, 1});
  Array empty = buildBallTree(2, 0, {}, {});
  Array flat = buildBallTree(0, 3, {}, {1, 1, 1});
  Array q = doubleMatrix(2, 1, {-1, -1}), q3 = doubleMatrix(3, 2, {0, 0, 0, 1, 1, 1});
  Array k1 = scalar(1), k0 = scalar(0), kNeg = scalar(-2), kNaN = scalar(std::nan("")), kBig = scalar(3e9);
  // Values are given column by column, so the fourth entry of the 2 x 2 matrix is row 2, column 2,
  // the place the message must name, counted from 1.
  Array qNaN = doubleMatrix(2, 2, {0, 0, 1, std::nan("")}), qInf = doubleMatrix(2, 1, {HUGE_VAL, 0});
  Array txt = text("abc");
  struct Case {
    std::vector<const mxArray*> inputs;
    std::string expected;
  } cases[] = {
      {{empty.get(), q.get(), k1.get()}, "tree (argument 1) has no points"},
      {{flat.get(), q.get(), k1.get()}, "tree (argument 1) is 0-dimensional"},
      {{txt.get(), q.get(), k1.get()}, "tree (argument 1) must be a 1 x 1 ball tree structure"},
      {{tree.get(), q3.get(), k1.get()}, "queries (argument 2) must be a real 2 x Q double matrix"},
      {{tree.get(), txt.get(), k1.get()}, "queries (argument 2) must be a real 2 x Q double matrix"},
      {{tree.get(), nullptr, k1.get()}, "queries (argument 2)"},
      {{tree.get(), qNaN.get(), k1.get()}, "queries (argument 2) holds NaN at row 2, column 2"},
      {{tree.get(), qInf.get(), k1.get()}, "queries (argument 2) holds Inf at row 1, column 1"},
      {{tree.get(), q.get(), k0.get()}, "k (argument 3) must be at least 1"},
      {{tree.get(), q.get(), kNeg.get()}, "k (argument 3) must not be negative"},
      {{tree.get(), q.get(), kNaN.get()}, "k (argument 3) must be finite"},
      {{tree.get(), q.get(), kBig.get()}, "k (argument 3) must be below 2^31"},
      {{tree.get(), q.get(), txt.get()}, "k (argument 3)"},
  };
  for (const Case& c : cases) expectError(p, 2, c.inputs, c.expected, BAD_INPUT);
  // No queries: empty outputs of the right shapes.
  Array none = doubleMatrix(2, 0, {});
  // The temporary scalar lives until the end of the full expression, so its pointer stays valid
  // during the call. k = 3 still sets the number of rows although there are no columns.
  auto out = p.call(2, {tree.get(), none.get(), scalar(3).get()});
  EXPECT_EQ(mxGetM(out[0].get()), 3u);
  EXPECT_EQ(mxGetN(out[0].get()), 0u);
  EXPECT_EQ(mxGetN(out[1].get()), 0u);
}

// densityGradient: a density over random points and separate locations.
struct GradFixture {
  // The reference copy holds the parameters in the caller's order. Tests change its entries in
  // place and call logLikelihood again, while arrays already built keep the old values.
  reference::Density ref;
  // The coordinates of the separate locations, two per location, and the weight of each in the
  // log-likelihood. Unlike the density's weights, these are not scaled to sum to one.
  std::vector<double> y, u;
  size_t M = 0;

  // The seed depends on the kernel type alone, so the same arguments give the same data each time.
  // All draws come from one generator in a fixed sequence, so changing N or perPoint also changes
  // the locations drawn afterwards.
  GradFixture(unsigned type, bool perPoint, size_t N, size_t Mlocs) : M(Mlocs) {
    fixtures::Random random(31 + type);
    ref.D = 2;
    ref.N = N;
    ref.type = type;
    ref.points = random.uniforms(2 * N, 0, 1);
    ref.weights = random.uniforms(N, 0.5, 1.5);
    const double total = std::accumulate(ref.weights.begin(), ref.weights.end(), 0.0);
    for (double& w : ref.weights) w /= total;
    // The Epanechnikov kernel (type 1) is zero beyond its width, and a location reached by no
    // kernel would have a logarithm of minus infinity. Its bandwidths are therefore the widest,
    // 0.42 to 0.78, against 0.014 to 0.026 for the Gaussian (type 0) and 0.105 to 0.195 for the
    // Laplacian (type 2).
    const double scale = type == 0 ? 0.02 : (type == 1 ? 0.6 : 0.15);
    // Either two bandwidths for each point, one per dimension, or a single pair shared by all the
    // points.
    ref.bandwidths = random.uniforms(perPoint ? 2 * N : 2, 0.7 * scale, 1.3 * scale);
    y = random.uniforms(2 * M, 0.1, 0.9);
    u = random.uniforms(M, 0.5, 2);
  }
  Array density() const { return buildDensity(2, ref.N, ref.points, ref.weights, ref.bandwidths, ref.type); }
  Array locations() const { return buildBallTree(2, M, y, u); }
  // sum_i u_i log p(y_i), leaving point i out when the locations are the points.
  double logLikelihood(bool own) const {
    double L = 0;
    // With own set, the points serve as the locations and the density's weights take the place of
    // u, so changing a point or a weight in ref acts on both roles at once.
    const size_t count = own ? ref.N : M;
    for (size_t i = 0; i < count; ++i)
      L +=
          own ? ref.weights[i] * std::log(ref.at(&ref.points[2 * i], i)) : u[i] * std::log(ref.at(&y[2 * i]));
    return L;
  }
};

TEST(DensityGradientPlugin, CountMessagesBeforeReadingAnyInput) {
  embedded::Plugin p("densityGradient");
  EXPECT_EQ(p.version(), "MATLAB R14 native");
  expectError(p, 1, {nullptr, nullptr, nullptr}, "Takes 4-5 input arguments");
  // Six or more inputs are name-value options after the four or five.
  expectError(p, 1, std::vector<const mxArray*>(6, nullptr), "density (argument 1)", BAD_INPUT);
  // Three inputs are too few and three outputs too many, and the input message comes first. With
  // four inputs the output count is reported although each input is null.
  expectError(p, 3, {nullptr, nullptr, nullptr}, "Takes 4-5 input arguments");
  expectError(p, 3, std::vector<const mxArray*>(4, nullptr), "Outputs 2 results");
}

// Positions on both sides, with separate locations and leaving one out,
// against central differences of the log-likelihood, in the caller's order.
TEST(DensityGradientPlugin, PositionsMatchFiniteDifferencesInTheCallersOrder) {
  embedded::Plugin p("densityGradient");
  for (const unsigned type : {0u, 1u, 2u}) {
    for (const bool own : {false, true}) {
      SCOPED_TRACE(testing::Message() << "type " << type << (own ? " leave-one-out" : " locations"));
      GradFixture f(type, type == 0, 60, 40);
      // Zero tolerances ask for the exact gradient, so what remains to be tolerated below is the
      // error of the finite differences.
      Array dens = f.density(), locs = f.locations(), zero = scalar(0), kind = text("position");
      // Leaving one out has no locations argument, so the tolerances are arguments 2 and 3 and the
      // kind is argument 4. With locations each of them moves up by one.
      auto out = own ? p.call(2, {dens.get(), zero.get(), zero.get(), kind.get()})
                     : p.call(2, {dens.get(), locs.get(), zero.get(), zero.get(), kind.get()});
      expectNoLeak();
      const size_t M = own ? f.ref.N : f.M;
      ASSERT_EQ(mxGetM(out[0].get()), 2u);
      ASSERT_EQ(mxGetN(out[0].get()), f.ref.N);
      ASSERT_EQ(mxGetM(out[1].get()), 2u);
      ASSERT_EQ(mxGetN(out[1].get()), M);
      const std::vector<double> gd = embedded::doubles(out[0].get()), ga = embedded::doubles(out[1].get());
      const double h = 1e-6;
      double largest = 0;
      // The largest entry sets the tolerance for all of them, because an entry near zero is
      // swamped by the rounding error in the difference of two large sums.
      for (double v : gd) largest = std::max(largest, std::fabs(v));
      // Leaving one out, a point is both a kernel and a location: the two
      // sides together are the derivative of moving it.
      for (size_t n = 0; n < gd.size(); ++n) {
        const double keep = f.ref.points[n];
        f.ref.points[n] = keep + h;
        const double up = f.logLikelihood(own);
        f.ref.points[n] = keep - h;
        const double down = f.logLikelihood(own);
        // The saved value is put back, not recomputed from the shifted one, since adding and
        // subtracting h may not return the same double and the error would reach later entries.
        f.ref.points[n] = keep;
        const double expected = (up - down) / (2 * h);
        EXPECT_NEAR(own ? gd[n] + ga[n] : gd[n], expected, 1e-6 * largest) << "entry " << n;
      }
      // The location side can be tested alone only when the locations are separate. When a point
      // has both roles, moving it changes both terms, and the sum above already covers them.
      if (!own) {
        for (size_t n = 0; n < ga.size(); ++n) {
          const double keep = f.y[n];
          f.y[n] = keep + h;
          const double up = f.logLikelihood(false);
          f.y[n] = keep - h;
          const double down = f.logLikelihood(false);
          f.y[n] = keep;
          EXPECT_NEAR(ga[n], (up - down) / (2 * h), 1e-6 * largest) << "location entry " << n;
        }
      }
    }
  }
}

// Locations as a plain D x M matrix: both outputs the same bits as with the
// tree ballTreeBuild(locations, ones(1, M)) builds, for every kind a kernel
// allows.
TEST(DensityGradientPlugin, MatrixLocationsGiveTheBitsOfTheirTree) {
  embedded::Plugin p("densityGradient");
  for (const unsigned type : {0u, 1u, 2u}) {
    GradFixture f(type, type != 1, 90, 50);
    // A nonzero tolerance lets the result depend on how the tree groups its points, so equal bits
    // say more here than they would for two exact sums.
    Array dens = f.density(), tol = scalar(1e-3);
    // The weights are ones and not the fixture's u, because a plain matrix carries no weights.
    Array tree = buildBallTree(2, f.M, f.y, std::vector<double>(f.M, 1.0)),
          matrix = doubleMatrix(2, f.M, f.y);
    std::vector<const char*> kinds = {"position"};
    if (type == 0) kinds.push_back("bandwidth");
    if (type != 1) kinds.push_back("weight");
    for (const char* name : kinds) {
      SCOPED_TRACE(testing::Message() << "type " << type << " " << name);
      Array kind = text(name);
      auto fromTree = p.call(2, {dens.get(), tree.get(), tol.get(), tol.get(), kind.get()});
      auto fromMatrix = p.call(2, {dens.get(), matrix.get(), tol.get(), tol.get(), kind.get()});
      expectNoLeak();
      for (size_t o = 0; o < 2; ++o)
        EXPECT_EQ(embedded::doubles(fromMatrix[o].get()), embedded::doubles(fromTree[o].get())) << o;
    }
  }
}

// 'Method', 'bounds' is the default, bit for bit; 'series' agrees with the
// exact bounds gradient (both tolerances 0) for positions and variances,
// refuses the weight gradient, and unknown names are refused.
TEST(DensityGradientPlugin, MethodOption) {
  embedded::Plugin p("densityGradient");
  for (const unsigned type : {0u, 2u}) {
    GradFixture f(type, type == 0, 60, 40);
    // The option name is given in capitals here and as "Method" in the next test, so its match
    // must ignore case.
    Array dens = f.density(), locs = f.locations(), tol = scalar(1e-3), zero = scalar(0),
          method = text("METHOD"), bounds = text("bounds"), series = text("series"), abs = text("AbsTol");
    for (const char* kindName : {"position", "bandwidth"}) {
      if (type != 0 && std::string(kindName) == "bandwidth") continue;
      Array kind = text(kindName);
      auto plain = p.call(2, {dens.get(), locs.get(), tol.get(), tol.get(), kind.get()});
      auto named =
          p.call(2, {dens.get(), locs.get(), tol.get(), tol.get(), kind.get(), method.get(), bounds.get()});
      EXPECT_EQ(embedded::doubles(plain[0].get()), embedded::doubles(named[0].get()));
      EXPECT_EQ(embedded::doubles(plain[1].get()), embedded::doubles(named[1].get()));
      for (bool own : {false, true}) {
        // Without locations the option pair makes six inputs, with them seven. Both forms are
        // called, so the plug-in has to find where the options start in each.
        auto exact = own ? p.call(2, {dens.get(), zero.get(), zero.get(), kind.get()})
                         : p.call(2, {dens.get(), locs.get(), zero.get(), zero.get(), kind.get()});
        auto viaSeries =
            own ? p.call(2, {dens.get(), zero.get(), zero.get(), kind.get(), method.get(), series.get()})
                : p.call(2, {dens.get(), locs.get(), zero.get(), zero.get(), kind.get(), method.get(),
                             series.get()});
        expectNoLeak();
        for (size_t side = 0; side < 2; ++side) {
          const std::vector<double> a = embedded::doubles(exact[side].get()),
                                    b = embedded::doubles(viaSeries[side].get());
          ASSERT_EQ(a.size(), b.size());
          // The tolerance is relative, with a floor of 1e-15 for entries near zero: an entry of 2
          // may differ by about 2e-9, an entry of 0 by 1e-15.
          for (size_t e = 0; e < a.size(); ++e)
            EXPECT_NEAR(a[e], b[e], 1e-9 * (std::fabs(a[e]) + 1e-6))
                << kindName << " type " << type << " own " << own << " side " << side << " " << e;
        }
      }
    }
    Array weight = text("weight");
    // Both kernels in this loop allow the weight gradient with the default method, so the refusal
    // here comes from the method and not from the kernel.
    expectError(p, 1, {dens.get(), tol.get(), tol.get(), weight.get(), method.get(), series.get()},
                "\"weight\" is computed by 'Method', 'bounds' (the default) only", BAD_INPUT);
    Array kind = text("position");
    expectError(p, 1, {dens.get(), locs.get(), tol.get(), tol.get(), kind.get(), abs.get(), tol.get()},
                "unknown option 'AbsTol' (argument 6)", BAD_INPUT);
  }
}

// Weights of any total give the normalised call's gradients, scaled as the
// log-likelihood's derivatives scale: positions and variances not at all,
// weights by 1 / total; leaving each point out, where the locations' weights
// are the density's, positions and variances by the total and weights not at
// all. Totals of 1e3 and 1e300 (separate locations only, as leaving a point
// out needs weights below 1) and of 1e-310 (subnormal weights, of about 12
// digits), both methods, every kernel.
TEST(DensityGradientPlugin, WeightsOfAnyTotalGiveTheNormalisedGradients) {
  embedded::Plugin p("densityGradient");
  const Array tol = scalar(1e-3), method = text("Method");
  for (const unsigned type : {0u, 1u, 2u}) {
    GradFixture f(type, false, 120, 50);
    const Array dens = f.density(), locs = f.locations();
    for (const double total : {40.0, 1e3, 1e300, 1e-310}) {
      GradFixture scaledFixture = f;
      // The fixture's weights sum to one, so multiplying each by total makes total their sum. The
      // copy leaves f, and the density built from it, unchanged.
      for (double& w : scaledFixture.ref.weights) w *= total;
      const Array scaled = scaledFixture.density();
      for (const char* kindName : {"position", "bandwidth", "weight"}) {
        const std::string kindText = kindName;
        if (type != 0 && kindText == "bandwidth") continue;
        if (type == 1 && kindText == "weight") continue;
        const Array kind = text(kindName);
        for (const char* methodName : {"bounds", "series"}) {
          if (kindText == "weight" && std::string(methodName) == "series") continue;
          const Array m = text(methodName);
          for (const bool own : {false, true}) {
            // Among 120 points a total of 40 gives an average weight of 1/3, while 1e3 gives about
            // 8.3, where leaving a point out has no meaning. The subnormal total passes this test
            // and runs in both forms.
            if (own && total > 100) continue;
            auto call = [&](const Array& d) {
              return own ? p.call(2, {d.get(), tol.get(), tol.get(), kind.get(), method.get(), m.get()})
                         : p.call(2, {d.get(), locs.get(), tol.get(), tol.get(), kind.get(), method.get(),
                                      m.get()});
            };
            const auto want = call(dens), got = call(scaled);
            const bool weight = kindText == "weight";
            // The density side comes first. Take total = 40: with separate locations a weight
            // gradient shrinks to 1/40 and a position gradient stays. Leaving one out, the outer
            // weights add a factor of 40, so positions grow by 40 and for weights the two factors
            // cancel.
            const double factor[2] = {own ? (weight ? 1 : total) : (weight ? 1 / total : 1),
                                      own && !weight ? total : 1.0};
            for (size_t side = 0; side < 2; ++side) {
              const std::vector<double> a = embedded::doubles(want[side].get()),
                                        b = embedded::doubles(got[side].get());
              ASSERT_EQ(a.size(), b.size());
              double largest = 0;
              // The maximum is taken after scaling, so the tolerance follows the size of the
              // expected values at each total.
              for (double v : a) largest = std::max(largest, std::fabs(v * factor[side]));
              for (size_t e = 0; e < a.size(); ++e) {
                const double expected = a[e] * factor[side];
                // For a total of 1e-310 the factor 1 / total overflows to infinity, and so do the
                // expected weight gradients. The tolerance would then be infinite too and accept
                // anything, so these entries are compared exactly, sign included.
                if (std::isinf(expected))
                  EXPECT_EQ(b[e], expected);
                else
                  EXPECT_NEAR(b[e], expected, 1e-9 * largest)
                      << kindName << " " << methodName << " type " << type << " total " << total << " own "
                      << own << " side " << side << " entry " << e;
              }
            }
          }
        }
      }
    }
  }
}

TEST(DensityGradientPlugin, VariancesAndWeightsHaveOneColumnPerPoint) {
  embedded::Plugin p("densityGradient");
  GradFixture f(0, true, 50, 30);
  Array dens = f.density(), locs = f.locations(), tol = scalar(0);
  // The capital in "Weight" shows that the kind is matched without regard to case.
  for (const char* name : {"bandwidth", "Weight"}) {
    SCOPED_TRACE(name);
    const bool weight = std::string(name) == "Weight";
    Array kind = text(name);
    // One output: the density side alone.
    auto out = p.call(1, {dens.get(), locs.get(), tol.get(), tol.get(), kind.get()});
    expectNoLeak();
    ASSERT_EQ(out.size(), 1u);
    // A variance gradient has one row per dimension, while a weight gradient is a single row.
    ASSERT_EQ(mxGetM(out[0].get()), weight ? 1u : 2u);
    ASSERT_EQ(mxGetN(out[0].get()), 50u);
    const std::vector<double> g = embedded::doubles(out[0].get());
    // This must be a reference: the steps below change the fixture's own parameters, which
    // logLikelihood reads. With a copy both evaluations would be equal and the difference zero.
    std::vector<double>& params = weight ? f.ref.weights : f.ref.bandwidths;
    double largest = 0;
    for (double v : g) largest = std::max(largest, std::fabs(v));
    for (size_t n = 0; n < g.size(); ++n) {
      // The step is relative because these parameters are small. A weight near 1/50 moves by about
      // 2e-8, which keeps it positive and the step in proportion to its size.
      const double keep = params[n], h = 1e-6 * keep;
      params[n] = keep + h;
      const double up = f.logLikelihood(false);
      params[n] = keep - h;
      const double down = f.logLikelihood(false);
      params[n] = keep;
      EXPECT_NEAR(g[n], (up - down) / (2 * h), 1e-6 * largest) << "entry " << n;
    }
  }
}

TEST(DensityGradientPlugin, MalformedInputAndCombinationsThatAreNoDerivative) {
  embedded::Plugin p("densityGradient");
  GradFixture f(0, false, 20, 10);
  Array dens = f.density(), locs = f.locations();
  Array laplace = buildDensity(2, 3, {0, 0, 1, 1, 2, 2}, {0.2, 0.3, 0.5}, {0.1, 0.1}, 2);
  Array epan = buildDensity(2, 3, {0, 0, 1, 1, 2, 2}, {0.2, 0.3, 0.5}, {0.5, 0.5}, 1);
  // The fields are those of a valid density apart from the kernel type, so the type is what the
  // message must name.
  Array oddType = buildDensity(2, 3, {0, 0, 1, 1, 2, 2}, {0.2, 0.3, 0.5}, {0.1, 0.1}, 4);
  Array empty = buildDensity(2, 0, {}, {}, {0.1, 0.1});
  Array emptyLocs = buildBallTree(2, 0, {}, {});
  Array locs3 = buildBallTree(3, 2, {0, 0, 0, 1, 1, 1}, {1, 1});
  Array tol = scalar(1e-3), position = text("position"), bandwidth = text("bandwidth"),
        weight = text("weight");
  // A number and a text of 40 characters must both get the message that the kind must be a text,
  // while the short unknown word is quoted back in its own message.
  Array other = text("curvature"), number = scalar(0), longText = text(std::string(40, 'p'));
  struct Case {
    std::vector<const mxArray*> inputs;
    std::string expected;
  } cases[] = {
      {{empty.get(), tol.get(), tol.get(), position.get()}, "density (argument 1) has no points"},
      {{oddType.get(), tol.get(), tol.get(), position.get()}, "density (argument 1) has kernel type 4"},
      {{locs.get(), tol.get(), tol.get(), position.get()}, "density field \"means\" is missing"},
      {{dens.get(), emptyLocs.get(), tol.get(), tol.get(), position.get()},
       "locations (argument 2) has no points"},
      {{dens.get(), locs3.get(), tol.get(), tol.get(), position.get()},
       "locations (argument 2) are 3-dimensional but the density (argument 1) is 2-dimensional"},
      {{dens.get(), position.get(), tol.get(), position.get()}, "tolEval (argument 2)"},
      {{dens.get(), locs.get(), tol.get(), nullptr, position.get()}, "tolGrad (argument 4)"},
      {{dens.get(), tol.get(), tol.get(), other.get()},
       "kind (argument 4) must be \"position\", \"bandwidth\" or \"weight\" (got \"curvature\")"},
      {{dens.get(), locs.get(), tol.get(), tol.get(), number.get()}, "kind (argument 5) must be a text"},
      {{dens.get(), tol.get(), tol.get(), longText.get()}, "kind (argument 4) must be a text"},
      {{laplace.get(), tol.get(), tol.get(), bandwidth.get()},
       "\"bandwidth\" is defined for the Gaussian kernel only"},
      {{epan.get(), tol.get(), tol.get(), bandwidth.get()},
       "the density (argument 1) has the Epanechnikov kernel"},
      {{epan.get(), tol.get(), tol.get(), weight.get()},
       "\"weight\" is defined for the Gaussian and Laplacian kernels only"},
  };
  // Argument numbers in the messages follow the form of the call: with four inputs the kind is
  // argument 4, with five it is argument 5. A text in second place of a four-input call is
  // therefore reported as tolEval, not as locations.
  for (const Case& c : cases) expectError(p, 2, c.inputs, c.expected, BAD_INPUT);
  // The allowed combinations of those kernels run.
  EXPECT_NO_THROW(p.call(2, {laplace.get(), tol.get(), tol.get(), weight.get()}));
  // The Epanechnikov kernel was refused above for both other kinds, so position is the one that
  // remains for it.
  EXPECT_NO_THROW(p.call(2, {epan.get(), tol.get(), tol.get(), position.get()}));
}

}  // namespace
