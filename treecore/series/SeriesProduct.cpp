#include "treecore/series/SeriesProduct.h"

#include <vector>

#include "treecore/series/SeriesEvaluation.h"

namespace series {

double productIntegral(const BallTreeDensity& p1, const BallTreeDensity& p2, double tol, unsigned threads) {
  const BallTree::index D = p1.D, N = p1.N, M = p2.N;
  // p1's tree with the summed variances as its shared bandwidth.
  std::vector<double> summed(size_t(D) * 2 * N);
  for (size_t n = 0; n < 2 * size_t(N); ++n)
    for (BallTree::index d = 0; d < D; ++d) summed[n * D + d] = p1.bandwidthMax[d] + p2.bandwidthMax[d];
  BallTreeDensity wide = p1;
  wide.bandwidth = summed.data();
  wide.variableBandwidth = 0;
  wide.setBandwidthBounds();
  // p2's points as separate locations (a copy of the view), so that every
  // pair counts, p1 against itself included.
  const BallTree locations = p2;
  std::vector<double> values(M);
  // The last sum's rounding comes out of the tolerance.
  evaluate(wide, locations, values.data(), {tol * (1 - 1e-6), 0.0, threads});
  double integral = 0.0;
  for (BallTree::index i = p2.lower[0]; i <= p2.upper[0]; ++i) integral += p2.weights[i] * values[p2.perm[i]];
  return integral;
}

double squaredDifferenceIntegral(const BallTreeDensity& p1, const BallTreeDensity& p2, double tol,
                                 unsigned threads) {
  const double cross = productIntegral(p1, p2, tol, threads);
  const double self1 = productIntegral(p1, p1, tol, threads);
  const double self2 = productIntegral(p2, p2, tol, threads);
  return self1 + self2 - 2 * cross;
}

}  // namespace series
