// The kernel bounds' arithmetic, shared by the bound operations of
// BallTreeDensity (KernelBounds.cpp) and the direct sums of the dual-tree
// evaluation, which inline it in their loops over point pairs.
#pragma once

#include <algorithm>
#include <cmath>

#include "treecore/trees/BallTreeDensity.h"

namespace kernelbounds {

using index = BallTree::index;

// The boxes of density node d and location node a in one call: their centres,
// half-widths and the bandwidth bounds of d.
struct NodePair {
  const double* cd;
  const double* rd;
  const double* ca;
  const double* ra;
  const double* hmax;
  const double* hmin;
  bool varying;
  index D;  // the location tree's dimension

  NodePair(const BallTreeDensity& dens, index d, const BallTree& at, index a)
      : cd(dens.centerOf(d)),
        rd(dens.rangeOf(d)),
        ca(at.centerOf(a)),
        ra(at.rangeOf(a)),
        hmax(dens.bandwidthMaxOf(d)),
        hmin(dens.bandwidthMinOf(d)),
        varying(dens.variableBandwidth != 0),
        D(at.D) {}

  // Smallest (Far = false; 0 where the extents overlap) or largest separation
  // of the two boxes in dimension j.
  template <bool Far>
  double separation(index j) const {
    const double apart = std::fabs(ca[j] - cd[j]);
    const double reach = ra[j] + rd[j];
    if (Far) return apart + reach;
    const double gap = apart - reach;
    return gap > 0 ? gap : 0.0;
  }
  // The bandwidth inside the kernel term: the widest at the nearest
  // separation, the narrowest at the farthest; the normalising bandwidth is
  // the other one.
  template <bool Far>
  const double* kernelWidth() const {
    return Far ? hmin : hmax;
  }
  template <bool Far>
  const double* normWidth() const {
    return Far ? hmax : hmin;
  }
};

// Gaussian: exp(-1/2 sum d^2/v), times prod v^(-1/2) when bandwidths vary;
// Laplacian: exp(-sum |d|/h), times prod 1/h when bandwidths vary. With
// varying bandwidths the factors enter the exponent as logarithms.
template <bool Far, bool Squared>
inline double exponentialBound(const NodePair& p) {
  const double* h = p.kernelWidth<Far>();
  const double* hn = p.normWidth<Far>();
  double s = 0.0;
  for (index j = 0; j < p.D; ++j) {
    const double delta = p.separation<Far>(j);
    const double term = Squared ? delta * delta / h[j] : delta / h[j];
    if (p.varying)
      s -= term + std::log(hn[j]);
    else
      s -= term;
  }
  return std::exp(Squared ? 0.5 * s : s);
}

template <bool Far>
inline double gaussBound(const NodePair& p) {
  return exponentialBound<Far, true>(p);
}
template <bool Far>
inline double laplaceBound(const NodePair& p) {
  return exponentialBound<Far, false>(p);
}

// prod (1 - (d/h)^2), each factor over h when bandwidths vary, with the
// separation clamped to the support edge; dimension `excluded` adds no factor
// but still gives 0 at or beyond the edge.
template <bool Far>
inline double epanetchBound(const NodePair& p, int excluded) {
  const double* h = p.kernelWidth<Far>();
  const double* hn = p.normWidth<Far>();
  double product = 1.0;
  for (index j = 0; j < p.D; ++j) {
    const double t = std::min(p.separation<Far>(j), h[j]);
    if (excluded >= 0 && j == index(excluded)) {
      if (t == h[j]) product = 0.0;
      continue;
    }
    const double q = t / h[j];
    double factor = 1 - q * q;
    if (p.varying) factor /= hn[j];
    product *= factor;
  }
  return product;
}

}  // namespace kernelbounds
