#include "treecore/series/GaussSeries.h"

#include <cmath>
#include <limits>
#include <map>

namespace series {

namespace {
// Terms summed one by one before the geometric tail takes over.
constexpr unsigned MAX_TAIL_TERMS = 400;
// Terms past the highest order summed one by one before the geometric
// bound takes any ratio below 1.
constexpr unsigned TAIL_STEPS = 24;
}  // namespace

GaussSeries::GaussSeries(unsigned dims, unsigned maxOrder)
    : D(dims), pmax(maxOrder < MAX_ORDER ? maxOrder : MAX_ORDER) {
  cramerD = std::pow(CRAMER_K, double(D));
  termsUpTo.assign(pmax + 1, 0);
  // Graded enumeration: the terms of degree n are those of degree n - 1 with
  // one added in a dimension at or after the last nonzero one, which lists
  // each multi-index once.
  std::vector<uint8_t> lastDim;  // first dimension a child may add to
  if (pmax > 0) {
    exponent.assign(D, 0);
    parent.push_back(0);
    step.push_back(0);
    lastDim.push_back(0);
    termsUpTo[1] = 1;
  }
  size_t degreeBegin = 0, degreeEnd = pmax > 0 ? 1 : 0;
  for (unsigned n = 1; n < pmax; ++n) {
    for (size_t k = degreeBegin; k < degreeEnd; ++k) {
      for (unsigned d = lastDim[k]; d < D; ++d) {
        const size_t child = parent.size();
        exponent.insert(exponent.end(), exponent.begin() + long(k * D), exponent.begin() + long((k + 1) * D));
        exponent[child * D + d] += 1;
        parent.push_back(uint32_t(k));
        step.push_back(uint8_t(d));
        lastDim.push_back(uint8_t(d));
      }
    }
    degreeBegin = degreeEnd;
    degreeEnd = parent.size();
    termsUpTo[n + 1] = degreeEnd;
  }
  const size_t count = parent.size();
  degree.resize(count);
  lastExponent.resize(count, 0);
  for (size_t k = 1; k < count; ++k) lastExponent[k] = exponent[k * D + step[k]];
  for (unsigned n = 0; n < pmax; ++n)
    for (size_t k = termsUpTo[n]; k < termsUpTo[n + 1]; ++k) degree[k] = uint8_t(n);
  inverseFactorial.resize(count);
  for (size_t k = 0; k < count; ++k) {
    double f = 1.0;
    for (unsigned d = 0; d < D; ++d)
      for (unsigned e = 2; e <= exponent[k * D + d]; ++e) f *= e;
    inverseFactorial[k] = 1.0 / f;
  }
  // The nested orders: every multi-index of degree < p with the exponent of
  // dimension 0 outermost, looked up in the graded list.
  std::map<std::vector<uint8_t>, uint32_t> where;
  for (size_t k = 0; k < count; ++k)
    where[std::vector<uint8_t>(exponent.begin() + long(k * D), exponent.begin() + long((k + 1) * D))] =
        uint32_t(k);
  nestedStart.assign(pmax + 1, 0);
  for (unsigned p = 0; p <= pmax; ++p) {
    nestedStart[p] = nested.size();
    if (p == 0 || D == 0) {
      if (p > 0) nested.push_back(0);
      continue;
    }
    std::vector<uint8_t> e(D, 0);
    // Odometer over the exponents, the last dimension fastest, total below p.
    for (;;) {
      nested.push_back(where[e]);
      unsigned total = 0;
      for (unsigned d = 0; d < D; ++d) total += e[d];
      int d = int(D) - 1;
      if (total + 1 < p) {
        ++e[size_t(d)];
        continue;
      }
      while (d >= 0 && e[size_t(d)] == 0) --d;
      if (d <= 0) break;
      e[size_t(d)] = 0;
      ++e[size_t(d - 1)];
    }
  }
  for (unsigned m = 0; m <= MAX_DERIVATIVE; ++m) {
    tailRatio[m].resize(MAX_TAIL_TERMS + 1);
    for (unsigned n = 0; n <= MAX_TAIL_TERMS; ++n) {
      tailRatio[m][n] = std::sqrt(double(n + D)) / double(n + 1);
      if (m > 0) tailRatio[m][n] *= std::sqrt(double(n + 1 + m) / double(n + 1));
    }
  }
}

template <size_t L>
void GaussSeries::tailLanes(const double* rho, double* tail, const double* ratioOf) const {
  const double inf = std::numeric_limits<double>::infinity();
  const size_t stride = size_t(pmax) + 1;
  // Terms a_n = sqrt(C(n+D-1, D-1)) rho^n / sqrt(n!), a_{n+1} = a_n rho
  // sqrt(n+D)/(n+1) (the derivatives' with their factor). Past the stored
  // orders, sum until the ratio is below 1/2, then bound the rest by a
  // geometric series with that ratio. Each lane runs on its own value; a
  // lane that is done (or infinite) is left alone while the others go on.
  double a[L], rest[L], term[L][MAX_ORDER + 1];
  bool active[L], infinite[L];
  for (size_t l = 0; l < L; ++l) {
    infinite[l] = !(rho[l] >= 0) || !std::isfinite(rho[l]);
    active[l] = !infinite[l];
    a[l] = 1.0;
    rest[l] = 0.0;
  }
  for (unsigned n = 0; n < pmax; ++n)
    for (size_t l = 0; l < L; ++l) {
      term[l][n] = a[l];
      a[l] *= rho[l] * ratioOf[n];
    }
  // a is now a_pmax. The ratios fall with n, so once one is below 1 the
  // rest is at most a geometric series with it; below 1/2 that is close, and
  // after TAIL_STEPS terms any ratio below 1 will do (where the terms still
  // grow that far past the highest order, no expansion is of use).
  for (unsigned n = pmax, k = 0;; ++n, ++k) {
    bool any = false;
    for (size_t l = 0; l < L; ++l) {
      if (!active[l]) continue;
      const double ratio = rho[l] * ratioOf[n];
      if (ratio < 0.5 || a[l] == 0.0 || (k >= TAIL_STEPS && ratio < 1.0)) {
        rest[l] += a[l] / (1.0 - ratio);
        active[l] = false;
        continue;
      }
      if (k >= TAIL_STEPS || n >= MAX_TAIL_TERMS || !std::isfinite(a[l])) {
        infinite[l] = true;
        active[l] = false;
        continue;
      }
      rest[l] += a[l];
      a[l] *= ratio;
      any = true;
    }
    if (!any) break;
  }
  for (size_t l = 0; l < L; ++l) {
    double* t = tail + l * stride;
    if (infinite[l]) {
      for (unsigned p = 0; p <= pmax; ++p) t[p] = inf;
      continue;
    }
    t[pmax] = rest[l];
    for (unsigned p = pmax; p-- > 0;) t[p] = t[p + 1] + term[l][p];
  }
}

void GaussSeries::tails(double rho, double* tail, unsigned derivative) const {
  tailLanes<1>(&rho, tail, tailRatio[derivative < MAX_DERIVATIVE ? derivative : MAX_DERIVATIVE].data());
}

void GaussSeries::tailsBlock(const double* rho, double* tail, unsigned derivative) const {
  tailLanes<TAIL_LANES>(rho, tail,
                        tailRatio[derivative < MAX_DERIVATIVE ? derivative : MAX_DERIVATIVE].data());
}

void GaussSeries::monomials(const double* eps, size_t count, bool withFactorial, double* out) const {
  if (count == 0) return;
  out[0] = 1.0;
  for (size_t k = 1; k < count; ++k) out[k] = out[parent[k]] * eps[step[k]];
  if (withFactorial)
    for (size_t k = 1; k < count; ++k) out[k] *= inverseFactorial[k];
}

double GaussSeries::hermite(const double* x, size_t count, double* scratch, double* out) const {
  if (count == 0) return 1.0;
  // h_alpha(x) = exp(-|x|^2) prod_d H_{alpha_d}(x_d) with the Hermite
  // polynomials H_0 = 1, H_1 = 2x, H_{n+1} = 2x H_n - 2n H_{n-1}, as far as
  // the terms asked for reach.
  const unsigned order = degree[count - 1] + 1u;
  double r2 = 0.0;
  for (unsigned d = 0; d < D; ++d) {
    double* H = scratch + size_t(d) * pmax;
    const double t = x[d];
    r2 += t * t;
    H[0] = 1.0;
    if (order > 1) H[1] = 2 * t;
    for (unsigned n = 1; n + 1 < order; ++n) H[n + 1] = 2 * t * H[n] - 2 * double(n) * H[n - 1];
  }
  // The product of a term is its parent's prefix (the factors of the
  // dimensions before its last nonzero one) times one factor; the prefix is
  // the parent's when the parent ends in the same dimension, else the
  // parent's whole product.
  double* prefix = scratch + size_t(D) * pmax;
  out[0] = 1.0;
  prefix[0] = 1.0;
  for (size_t k = 1; k < count; ++k) {
    const uint32_t q = parent[k];
    const double pre = lastExponent[k] >= 2 ? prefix[q] : out[q];
    prefix[k] = pre;
    out[k] = pre * scratch[size_t(step[k]) * pmax + lastExponent[k]];
  }
  return std::exp(-r2);
}

void GaussSeries::addMoments(const double* delta, double w, size_t count, double* scratch, double* A) const {
  monomials(delta, count, true, scratch);
  for (size_t k = 0; k < count; ++k) A[k] += w * scratch[k];
}

double GaussSeries::farField(const double* A, const double* x, size_t count, double* scratch) const {
  double* h = scratch + size_t(D) * pmax + termsUpTo[pmax];
  const double e = hermite(x, count, scratch, h);
  double sum = 0.0;
  for (size_t k = 0; k < count; ++k) sum += A[k] * h[k];
  return e * sum;
}

void GaussSeries::addLocal(const double* x, double w, size_t count, double* scratch, double* B) const {
  double* h = scratch + size_t(D) * pmax + termsUpTo[pmax];
  const double we = w * hermite(x, count, scratch, h);
  for (size_t k = 0; k < count; ++k) B[k] += we * (h[k] * inverseFactorial[k]);
}

void GaussSeries::translate(const double* A, size_t countA, const double* x, size_t countB, double* scratch,
                            double* B) const {
  if (countA == 0 || countB == 0) return;
  // Per dimension H_0 .. H_{reach-1}(x_d), reach the highest degree of a sum
  // alpha + beta plus one.
  const unsigned reach = degree[countA - 1] + degree[countB - 1] + 1u;
  const unsigned stride = 2 * pmax;
  double r2 = 0.0;
  for (unsigned d = 0; d < D; ++d) {
    double* H = scratch + size_t(d) * stride;
    const double t = x[d];
    r2 += t * t;
    H[0] = 1.0;
    if (reach > 1) H[1] = 2 * t;
    for (unsigned n = 1; n + 1 < reach; ++n) H[n + 1] = 2 * t * H[n] - 2 * double(n) * H[n - 1];
  }
  const double e = std::exp(-r2);
  // d^beta/dx^beta h_alpha = (-1)^|beta| h_{alpha+beta}.
  for (size_t b = 0; b < countB; ++b) {
    const uint8_t* eb = exponent.data() + b * D;
    double sum = 0.0;
    for (size_t a = 0; a < countA; ++a) {
      const uint8_t* ea = exponent.data() + a * D;
      double v = A[a];
      for (unsigned d = 0; d < D; ++d) v *= scratch[size_t(d) * stride + ea[d] + eb[d]];
      sum += v;
    }
    const double sign = (degree[b] % 2) ? -1.0 : 1.0;
    B[b] += sign * e * inverseFactorial[b] * sum;
  }
}

double GaussSeries::local(const double* B, const double* eps, size_t count, double* scratch) const {
  monomials(eps, count, false, scratch);
  double sum = 0.0;
  for (size_t k = 0; k < count; ++k) sum += B[k] * scratch[k];
  return sum;
}

}  // namespace series
