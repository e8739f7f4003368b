// Product integrals by the series evaluation against their closed form, the
// sum over every point pair of w_i u_j N(x_i - y_j; 0, v1 + v2): each mass
// within its relative tolerance, for D = 1, 2, 3 and weights of any sum.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fixtures.h"
#include "treecore/series/SeriesProduct.h"
#include "treecore/trees/TreeStorage.h"

namespace {

using index = BallTree::index;

// Draws two Gaussian mixtures from seeded random points and weights, then evaluates each product
// integral twice: once by a double loop over the raw points, once by the series on trees built
// from the same arrays. The tests compare the two results. The trees are views into storage, so
// each storage object has to outlive the calls made on its view.
struct Gaussian {
  index D, N;
  std::vector<double> points, weights, variance;
  Gaussian(index dims, index count, double shift, double v, double weightSum, uint64_t seed)
      : D(dims), N(count), points(size_t(dims) * count), weights(count), variance(dims) {
    fixtures::Random random(seed);
    // j / D is the point's number, so every coordinate of an odd point moves by 3 and the points
    // form two clusters. With D = 2, entries 2 and 3 belong to point 1 and are both moved.
    for (size_t j = 0; j < points.size(); ++j)
      points[j] = shift + ((j / D) % 2 ? 3.0 : 0.0) + random.normal();
    weights = fixtures::weightsScaledTo(random, count, weightSum, 0.2);
    for (index d = 0; d < D; ++d) variance[d] = v * (1 + 0.3 * d);
  }
  DensityStorage build() const {
    return DensityStorage::build(D, N, points.data(), weights.data(), variance.data(), 1, 0);
  }
};

double closedForm(const Gaussian& a, const Gaussian& b) {
  double sum = 0;
  for (index i = 0; i < a.N; ++i)
    for (index j = 0; j < b.N; ++j) {
      double k = 1;
      for (index d = 0; d < a.D; ++d) {
        const double s = a.variance[d] + b.variance[d];
        const double x = a.points[size_t(i) * a.D + d] - b.points[size_t(j) * b.D + d];
        k *= std::exp(-x * x / (2 * s)) / std::sqrt(2 * M_PI * s);
      }
      sum += a.weights[i] * b.weights[j] * k;
    }
  return sum;
}

TEST(SeriesProduct, EachMassWithinItsToleranceOfTheClosedForm) {
  for (index D : {1u, 2u, 3u})
    for (double tol : {1e-2, 1e-4}) {
      const Gaussian a(D, 3000, 0.0, 0.05, 1.0, 10 + D), b(D, 2000, 0.7, 0.08, 37.0, 20 + D);
      DensityStorage sa = a.build(), sb = b.build();
      const BallTreeDensity pa = sa.view(), pb = sb.view();
      const double pairs[3][2] = {{closedForm(a, b), series::productIntegral(pa, pb, tol, 1)},
                                  {closedForm(a, a), series::productIntegral(pa, pa, tol, 1)},
                                  {closedForm(b, b), series::productIntegral(pb, pb, tol, 2)}};
      // The added 1e-12 leaves room for rounding in the double loop itself.
      for (const auto& p : pairs) EXPECT_LE(std::fabs(p[1] - p[0]), (tol + 1e-12) * p[0]) << "D " << D;
      // This is the square of the difference multiplied out, so the cross mass counts twice.
      const double isd = pairs[1][0] + pairs[2][0] - 2 * pairs[0][0];
      // Errors of the three masses can add up, so the bound scales with their sum. The difference
      // itself may be far smaller after cancellation, and a tolerance relative to it could fail.
      const double bound = (tol + 1e-12) * (pairs[1][0] + pairs[2][0] + 2 * pairs[0][0]);
      EXPECT_LE(std::fabs(series::squaredDifferenceIntegral(pa, pb, tol, 1) - isd), bound);
    }
}

}  // namespace
