/*
 * Condenses a node's weighted points into 3^D moments, from which the kernel sum at a location is
 * recovered by folding away one dimension at a time; both steps rely on the same base-3 index
 * order.
 */
#include "treecore/series/EpanechnikovMoments.h"

#include <cmath>

namespace series {

EpanechnikovMoments::EpanechnikovMoments(unsigned dims) : D(dims), terms(1) {
  for (unsigned d = 0; d < D; ++d) terms *= 3;
}

void EpanechnikovMoments::add(const double* xi, double w, double* P, double* M) const {
  // The products for the first d dimensions, extended one dimension at a time.
  P[0] = w;
  size_t n = 1;
  for (unsigned d = 0; d < D; ++d) {
    const double x = xi[d], x2 = xi[d] * xi[d];
    for (size_t m = 0; m < n; ++m) {
      // With D = 2, P[5] (5 = 2 + 1 * 3) ends as w x_0^2 x_1.
      P[m + n] = P[m] * x;
      P[m + 2 * n] = P[m] * x2;
    }
    n *= 3;
  }
  for (size_t k = 0; k < terms; ++k) M[k] += P[k];
}

double EpanechnikovMoments::value(const double* M, const double* eta, const double* h2, double* T) const {
  // Contract the highest dimension first: T'[m] = sum_t coef_d[t] T[m + t 3^d].
  for (size_t k = 0; k < terms; ++k) T[k] = M[k];
  size_t n = terms;
  for (unsigned d = D; d-- > 0;) {
    n /= 3;
    const double c0 = 1 - eta[d] * eta[d] / h2[d], c1 = 2 * eta[d] / h2[d], c2 = -1 / h2[d];
    // Folding in place works because writes stay below n, while the higher terms are read from n
    // upwards.
    for (size_t m = 0; m < n; ++m) T[m] = c0 * T[m] + c1 * T[m + n] + c2 * T[m + 2 * n];
  }
  return T[0];
}

double EpanechnikovMoments::magnitude(double W, const double* reach, const double* r,
                                      const double* h2) const {
  double m = W;
  // With reach, r and h equal, each factor is 1 + 1 + 2 + 1 = 5.
  for (unsigned d = 0; d < D; ++d)
    m *= 1 + reach[d] * reach[d] / h2[d] + 2 * reach[d] * r[d] / h2[d] + r[d] * r[d] / h2[d];
  return m;
}

}  // namespace series
