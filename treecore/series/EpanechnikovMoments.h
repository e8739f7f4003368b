// Exact sums of the Epanechnikov kernel from a few moments of the points.
//
// Where every point x of a node and every location y lie within the support
// of each other in every dimension, the kernel prod_d (1 - (y_d - x_d)^2 /
// h_d^2) is a polynomial of degree at most 2 per dimension. With xi = x - c
// and eta = y - c about the node's centre c, each factor is
// (1 - eta^2/h^2) + (2 eta/h^2) xi - xi^2/h^2, so the weighted sum over the
// node is sum_k prod_d coef_d[k_d] M_k over the 3^D moments
// M_k = sum_j w_j prod_d xi_jd^k_d, k in {0, 1, 2}^D (k_d the exponent of
// dimension d, dimension d with stride 3^d).
#pragma once

#include <cstddef>
#include <vector>

namespace series {

class EpanechnikovMoments {
 public:
  explicit EpanechnikovMoments(unsigned D);

  // The highest dimension the moment sums serve (3^D moments per node): their
  // users hold values per dimension in arrays of this size.
  static constexpr unsigned MAX_DIM = 8;

  size_t count() const { return terms; }

  // Adds one point's terms w prod_d xi_d^k_d to M; scratch holds count().
  void add(const double* xi, double w, double* scratch, double* M) const;
  // The node's sum at eta = y - c, with the squared half-widths h2; scratch
  // holds count() doubles.
  double value(const double* M, const double* eta, const double* h2, double* scratch) const;
  // A bound of the sum of |terms| the value adds up: W prod_d (|1 - eta^2/h^2|
  // + 2 |eta| r / h^2 + r^2 / h^2), with |eta_d| <= reach[d] and |xi_d| <=
  // r[d], for the rounding it may carry.
  double magnitude(double W, const double* reach, const double* r, const double* h2) const;

 private:
  unsigned D;
  size_t terms;
};

}  // namespace series
