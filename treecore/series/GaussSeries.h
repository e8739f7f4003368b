// Truncated Hermite (far-field) and Taylor (local) expansions of the Gaussian
// kernel exp(-|t - s|^2) in scaled coordinates (each coordinate divided by
// sqrt(2 variance)), with rigorous bounds on what truncation leaves out.
//
// Terms are the multi-indices alpha of total degree below the order p, stored
// graded (all of degree 0, then 1, ...), so the terms of a lower order are a
// prefix of those of a higher one.
//
// Far field about a centre c of sources s_j = c + delta_j, weights w_j:
//   sum_j w_j exp(-|t - s_j|^2) = sum_alpha A_alpha h_alpha(t - c),
//   A_alpha = sum_j w_j delta_j^alpha / alpha!,
// with h_n(x) = (-1)^n d^n/dx^n exp(-x^2) and h_alpha the product over
// dimensions. Local about a centre c of targets t = c + eps:
//   sum_j w_j exp(-|t - s_j|^2) = sum_beta B_beta eps^beta,
//   B_beta = sum_j w_j h_beta(s_j - c) / beta!.
//
// Both remainders follow from Cramer's inequality |h_n(x)| <= K 2^(n/2)
// sqrt(n!) exp(-x^2/2) (K < 1.0865) and, over the multi-indices of one degree
// n, sum_alpha prod_d r_d^alpha_d / sqrt(alpha!) <= sqrt(C(n+D-1, D-1)) |r|^n
// / sqrt(n!) (Cauchy-Schwarz with the multinomial sum). So one source at
// distance |delta| from the centre, seen from a target at distance |x|, leaves
// out at most K^D exp(-|x|^2/2) tail_p(sqrt(2) |delta|) with
//   tail_p(rho) = sum_{n >= p} sqrt(C(n+D-1, D-1)) rho^n / sqrt(n!);
// the local remainder is the same with the roles of source and target swapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "treecore/kernels/VectorMath.h"

namespace series {

// The highest order the tables take.
constexpr unsigned MAX_ORDER = 64;
// Cramer's constant, rounded up.
constexpr double CRAMER_K = 1.0865;

class GaussSeries {
 public:
  // Tables for dimension D and orders up to maxOrder (terms of total degree
  // below maxOrder; at most MAX_ORDER). The operations below take scratch of
  // scratchSize() doubles.
  GaussSeries(unsigned D, unsigned maxOrder);

  // The highest dimension the expansions serve: their users hold values per
  // dimension (centres, offsets) in arrays of this size.
  static constexpr unsigned MAX_DIM = 8;

  unsigned dims() const { return D; }
  unsigned maxOrder() const { return pmax; }
  // Number of terms of order p (total degree below p).
  size_t terms(unsigned p) const { return termsUpTo[p]; }
  size_t scratchSize() const { return 2 * size_t(D) * pmax + 2 * termsUpTo[pmax] + 1; }
  // K^D.
  double cramerFactor() const { return cramerD; }
  // The exponents alpha of term k, D of them.
  const uint8_t* exponents(size_t k) const { return exponent.data() + k * D; }

  // tail[p] = tail_p(rho) for p = 0 .. maxOrder (tail[0] the whole sum), the
  // tail past the last stored term bounded by a geometric series (the ratio
  // of consecutive terms falls with n). All +infinity when rho is too large
  // for the terms to be summed (the expansions are then of no use). With
  // `derivative` m (at most MAX_DERIVATIVE), the tails of the expansion's
  // m-th derivatives along one dimension: each term a_n times
  // sqrt(C(n + m, m)) (sqrt(n + 1) for the first, sqrt((n + 1)(n + 2) / 2)
  // for the second).
  static constexpr unsigned MAX_DERIVATIVE = 2;
  void tails(double rho, double* tail, unsigned derivative = 0) const;

  // The same for TAIL_LANES values of rho at once (lanes interleaved, so that
  // their sums proceed side by side): tail[l * (maxOrder + 1) + p], each the
  // bits tails gives for rho[l].
  static constexpr size_t TAIL_LANES = 4;
  void tailsBlock(const double* rho, double* tail, unsigned derivative = 0) const;

  // Monomials eps^alpha / alpha! (withFactorial) or eps^alpha of the first
  // `count` terms, into out.
  void monomials(const double* eps, size_t count, bool withFactorial, double* out) const;
  // Products of Hermite polynomials prod_d H_alpha_d(x_d) of the first
  // `count` terms into out; returns exp(-|x|^2), the factor that makes them
  // h_alpha(x). scratch holds D * maxOrder + terms(maxOrder) doubles.
  double hermite(const double* x, size_t count, double* scratch, double* out) const;

  // Far-field moments: A[k] += w * delta^alpha_k / alpha_k! for one source.
  void addMoments(const double* delta, double w, size_t count, double* scratch, double* A) const;
  // Far-field value sum_k A[k] h_alpha_k(x) at x = t - c.
  double farField(const double* A, const double* x, size_t count, double* scratch) const;
  // Local coefficients: B[k] += w * h_alpha_k(x) / alpha_k! at x = s - c.
  void addLocal(const double* x, double w, size_t count, double* scratch, double* B) const;
  // Far field to local: B[k] += the Taylor coefficients, about a centre at
  // x from the far field's centre, of the far field with moments A (countA
  // terms), for the first countB terms.
  void translate(const double* A, size_t countA, const double* x, size_t countB, double* scratch,
                 double* B) const;
  // Local value sum_k B[k] eps^alpha_k.
  double local(const double* B, const double* eps, size_t count, double* scratch) const;
  // The first `count` terms as the vector loops take them (dt::hermiteSeries,
  // dt::taylorSeries: far-field and local values at many points at once;
  // dt::hermiteSources, dt::taylorSources with the factorials: local
  // coefficients and far-field moments from many sources).
  dt::SeriesTerms vectorTerms(size_t count, bool withFactorial = false) const {
    const unsigned order = count > 0 ? degree[count - 1] + 1u : 0u;
    return {D,
            count,
            order,
            parent.data(),
            step.data(),
            lastExponent.data(),
            withFactorial ? inverseFactorial.data() : nullptr,
            count == termsUpTo[order] ? nested.data() + nestedStart[order] : nullptr};
  }

 private:
  unsigned D, pmax;
  double cramerD;
  std::vector<size_t> termsUpTo;         // terms of degree < p, p = 0 .. pmax
  std::vector<uint8_t> exponent;         // D per term
  std::vector<uint32_t> parent;          // term with one less in dimension `step`
  std::vector<uint8_t> step;             // that dimension
  std::vector<uint8_t> degree;           // total degree of each term
  std::vector<uint8_t> lastExponent;     // exponent of its last nonzero dimension
  std::vector<double> inverseFactorial;  // 1 / alpha!
  // Per derivative order m, the ratio of consecutive terms over rho:
  // sqrt(n + D) / (n + 1) times sqrt((n + 1 + m) / (n + 1)).
  std::vector<double> tailRatio[MAX_DERIVATIVE + 1];
  // The one tails routine, for L values of rho at once.
  template <size_t L>
  void tailLanes(const double* rho, double* tail, const double* ratioOf) const;
  // Per order p, the terms of degree < p in nested order (the exponent of
  // dimension 0 outermost), as indices into the graded list, from
  // nestedStart[p].
  std::vector<uint32_t> nested;
  std::vector<size_t> nestedStart;
};

}  // namespace series
