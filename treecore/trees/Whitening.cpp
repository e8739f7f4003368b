/*
 * Moves points and gradients between the host's coordinates and whitened ones through the lower
 * Cholesky factor of a shared covariance, and checks such a transform against the density it
 * belongs to. The factorisation and the choice of origin supply the arrays a transform views;
 * points then go in through the forward solve, while samples, gradients and log-densities come
 * back through the product, the transposed solve and the log-determinant. The solves divide by the
 * factor's diagonal untested, so they rely on a completed factorisation or a check that found no
 * problem. No state is kept between calls.
 */
#include "treecore/trees/Whitening.h"

#include <cmath>
#include <cstring>
#include <string>

#include "treecore/trees/Values.h"

namespace whitening {

namespace {

// Entry (i, j) of a column-major D x D matrix.
inline double at(const double* A, index D, index i, index j) { return A[i + size_t(D) * j]; }

structure::Problem problem(structure::Problem::Kind kind, const char* field, size_t row, size_t column,
                           double value, std::string detail) {
  structure::Problem p;
  p.kind = kind;
  p.field = field;
  p.row = row;
  p.column = column;
  p.value = value;
  p.detail = std::move(detail);
  return p;
}

}  // namespace

// Works column by column, each entry of S less the products of the columns already done. For S =
// [4 2; 2 5], column 0 is (2, 1), the next pivot is 5 - 1 = 4 with root 2, and the return value is
// 2. L must not overlap S, since it is cleared before S is read.
index factorise(index D, const double* S, double* L) {
  std::memset(L, 0, sizeof(double) * D * D);
  for (index j = 0; j < D; ++j) {
    const double diagonal = at(S, D, j, j);
    double pivot = diagonal;
    for (index k = 0; k < j; ++k) pivot -= at(L, D, j, k) * at(L, D, j, k);
    // Written as !(a > b) so that a NaN pivot is refused too; a zero or negative diagonal entry
    // fails the same test, so the square root below gets a positive argument.
    if (!std::isfinite(diagonal) || !(pivot > 1e-12 * diagonal) || !std::isfinite(pivot)) return j;
    const double root = std::sqrt(pivot);
    L[j + size_t(D) * j] = root;
    for (index i = j + 1; i < D; ++i) {
      double s = at(S, D, i, j);
      for (index k = 0; k < j; ++k) s -= at(L, D, i, k) * at(L, D, j, k);
      if (!std::isfinite(s)) return j;
      L[i + size_t(D) * j] = s / root;
    }
  }
  return D;
}

void whiten(const Transform& t, const double* x, size_t count, double* z) {
  const index D = t.D;
  for (size_t n = 0; n < count; ++n) {
    const double* in = x + n * D;
    double* out = z + n * D;
    // Forward substitution: row i uses the entries before it, already solved.
    for (index i = 0; i < D; ++i) {
      // in[i] is read before out[i] is written and later rows read only later inputs, which is
      // what lets z be x. With L = [2 0; 1 2], no origin and x = (4, 6), z is 4 / 2 = 2, then (6 -
      // 1 * 2) / 2 = 2.
      double s = t.origin ? in[i] - t.origin[i] : in[i];
      for (index k = 0; k < i; ++k) s -= at(t.factor, D, i, k) * out[k];
      out[i] = s / at(t.factor, D, i, i);
    }
  }
}

void colour(const Transform& t, const double* z, size_t count, double* x) {
  const index D = t.D;
  for (size_t n = 0; n < count; ++n) {
    const double* in = z + n * D;
    double* out = x + n * D;
    // From the last row up, so that an in-place product reads only entries
    // not yet overwritten.
    for (index i = D; i-- > 0;) {
      double s = 0.0;
      for (index k = 0; k <= i; ++k) s += at(t.factor, D, i, k) * in[k];
      out[i] = t.origin ? s + t.origin[i] : s;
    }
  }
}

// The chain rule through z = L^-1 (x - c) leaves L^-T alone: a constant origin has no derivative,
// so it is not used. With L = [2 0; 1 2] and g = (4, 6), the last entry becomes 6 / 2 = 3 and the
// first (4 - 1 * 3) / 2 = 0.5.
void toHostGradient(const Transform& t, double* g, size_t count) {
  const index D = t.D;
  for (size_t n = 0; n < count; ++n) {
    double* v = g + n * D;
    // Back substitution with L': row i uses the entries after it.
    for (index i = D; i-- > 0;) {
      double s = v[i];
      for (index k = i + 1; k < D; ++k) s -= at(t.factor, D, k, i) * v[k];
      v[i] = s / at(t.factor, D, i, i);
    }
  }
}

// The determinant of a triangular matrix is the product of its diagonal; summing logarithms keeps
// that product from overflowing or underflowing. Every diagonal entry must be positive.
double logDeterminant(const Transform& t) {
  double s = 0.0;
  for (index i = 0; i < t.D; ++i) s += std::log(at(t.factor, t.D, i, i));
  return s;
}

bool same(const Transform& a, const Transform& b) {
  // Two empty transforms do not count as the same. Equal D comes first because the byte counts
  // below are taken from a alone.
  if (a.D != b.D || !a || !b) return false;
  const size_t bytes = sizeof(double) * a.D * a.D;
  // A null origin differs from a stored origin of zeros, though both whiten alike.
  if ((a.origin == nullptr) != (b.origin == nullptr)) return false;
  if (a.origin && std::memcmp(a.origin, b.origin, sizeof(double) * a.D) != 0) return false;
  return std::memcmp(a.covariance, b.covariance, bytes) == 0 && std::memcmp(a.factor, b.factor, bytes) == 0;
}

bool chooseOrigin(index D, size_t N, const double* x, const double* S, double* origin) {
  if (N == 0) return false;
  bool far = false;
  for (index d = 0; d < D; ++d) {
    // The mean of the points scaled by 1 / N first, so that the sum cannot overflow.
    double mean = 0.0;
    for (size_t n = 0; n < N; ++n) mean += x[n * D + d] / double(N);
    // Written for every dimension even when the result is false, so the caller must go by the
    // return value. With a variance of 4 the limit is 1e4 * 2 = 20000: a mean of 25000 in that
    // dimension asks for an origin.
    origin[d] = mean;
    far = far || std::fabs(mean) > 1e4 * std::sqrt(at(S, D, d, d));
  }
  return far;
}

structure::Problem check(const BallTreeDensity& density, const Transform& t) {
  using structure::Problem;
  const index D = t.D;
  if (!kernels::takesFullCovariance(density.type))
    return problem(Problem::Entry, "type", 0, 0, density.type,
                   "a density with a full covariance has the Gaussian kernel (type 0)");
  if (density.variableBandwidth)
    return problem(Problem::Entry, "bandwidth", 0, 0, 0,
                   "a density with a full covariance has one shared bandwidth (D x 2N), not per-point ones");
  for (index d = 0; d < D && density.N > 0; ++d)
    if (!(density.bandwidthMax[d] == 1.0))
      return problem(Problem::Entry, "bandwidth", d, density.N, density.bandwidthMax[d],
                     "a density with a full covariance has bandwidth 1 in every dimension of its whitened "
                     "points");
  // These entry checks run before the product is formed, so the comparison below can count on
  // finite values and a symmetric S.
  for (index j = 0; j < D; ++j)
    for (index i = 0; i < D; ++i) {
      const double s = at(t.covariance, D, i, j), l = at(t.factor, D, i, j);
      if (!std::isfinite(s))
        return problem(Problem::Entry, "covariance", i, j, s, "every entry must be finite");
      if (!(s == at(t.covariance, D, j, i)))
        return problem(Problem::Entry, "covariance", i, j, s, "the covariance must be symmetric");
      if (!std::isfinite(l))
        return problem(Problem::Entry, "cholesky", i, j, l, "every entry must be finite");
      if (i < j && l != 0)
        return problem(Problem::Entry, "cholesky", i, j, l,
                       "the factor is lower triangular: every entry above the diagonal must be 0");
      if (i == j && !(l > 0))
        return problem(Problem::Entry, "cholesky", i, j, l,
                       "every diagonal entry of the factor must be positive");
    }
  // L L' against S, entry by entry, to the rounding of a factorisation.
  for (index j = 0; j < D; ++j)
    for (index i = j; i < D; ++i) {
      double s = 0.0, size = 0.0;
      for (index k = 0; k <= j; ++k) {
        s += at(t.factor, D, i, k) * at(t.factor, D, j, k);
        // The sum of the terms' magnitudes sets the tolerance, because rounding follows the terms
        // and not their sum: terms 3 and -3 cancel to 0, yet size is 6 and a stored value within
        // 6e-9 passes.
        size += std::fabs(at(t.factor, D, i, k) * at(t.factor, D, j, k));
      }
      const double stored = at(t.covariance, D, i, j);
      // A product that overflows (factor entries beyond about 1e154) matches
      // no finite covariance, though inf would pass the relative comparison.
      if (!std::isfinite(size))
        return problem(Problem::Mismatch, "cholesky", i, j, stored,
                       "\"cholesky\" times its transpose overflows where \"covariance\" holds " +
                           values::format(stored));
      if (!(std::fabs(s - stored) <= 1e-9 * size))
        return problem(Problem::Mismatch, "cholesky", i, j, stored,
                       "\"cholesky\" times its transpose is " + std::to_string(s) +
                           " where \"covariance\" holds " + std::to_string(stored));
    }
  return Problem();
}

}  // namespace whitening
