#include "treecore/product/ProductTree.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "treecore/kernels/BoxDistance.h"
#include "treecore/kernels/Kernels.h"
#include "treecore/parallel/Parallel.h"
#include "treecore/traversal/MultiTreeTraversal.h"
#include "treecore/trees/WeightSum.h"

namespace {

using kernels::TWO_PI;

// Largest half-width of a node's box over all dimensions.
double largestRange(const BallTreeDensity& t, BallTree::index node) {
  const double* r = t.rangeOf(node);
  double largest = 0;
  for (BallTree::index d = 0; d < t.D; ++d) largest = std::max(largest, r[d]);
  return largest;
}

}  // namespace

ProductTree::ProductTree(const BallTreeDensity* densities, uint32_t count)
    : Ndens(count),
      Ndim(count > 0 ? densities[0].D : 0),
      trees(densities),
      bwUniform(1),
      ind(count, 0),
      leaf(count, 0),
      weightScale(count, 1.0) {
  for (uint32_t k = 0; k < Ndens; ++k)
    if (trees[k].variableBandwidth == 1) bwUniform = 0;
  const size_t tableSize = size_t(Ndens) * Ndens * Ndim;
  SigValsMin.assign(tableSize, 0.0);
  SigValsMax.assign(tableSize, 0.0);
  Vmin.assign(Ndim, 0.0);
  Vmax.assign(Ndim, 0.0);
  M.assign(Ndim, 0.0);
  C.assign(Ndim, 0.0);
  sC.assign(Ndim, 0.0);
}

double ProductTree::weightProduct() const {
  double scale = 1;
  for (uint32_t k = 0; k < Ndens; ++k) scale *= weightScale[k];
  return scale;
}

void ProductTree::computeSigVals() {
  for (uint32_t d = 0; d < Ndim; ++d) {
    Vmin[d] = productVariance(Ndens, [&](uint32_t k) { return trees[k].bandwidthMinOf(ind[k])[d]; });
    Vmax[d] = productVariance(Ndens, [&](uint32_t k) { return trees[k].bandwidthMaxOf(ind[k])[d]; });
  }
  for (uint32_t d = 0; d < Ndim; ++d) {
    for (uint32_t k = 0; k < Ndens; ++k) {
      const double minK = trees[k].bandwidthMinOf(ind[k])[d];
      const double maxK = trees[k].bandwidthMaxOf(ind[k])[d];
      for (uint32_t l = k; l < Ndens; ++l) {
        const double minL = trees[l].bandwidthMinOf(ind[l])[d];
        const double maxL = trees[l].bandwidthMaxOf(ind[l])[d];
        const size_t kl = d + size_t(Ndim) * (l + size_t(Ndens) * k);
        const size_t lk = d + size_t(Ndim) * (k + size_t(Ndens) * l);
        SigValsMin[kl] = SigValsMin[lk] = Vmax[d] / (minK * minL);
        SigValsMax[kl] = SigValsMax[lk] = Vmin[d] / (maxK * maxL);
      }
    }
  }
}

double ProductTree::distProd(const BallTreeDensity& a, index na, const BallTreeDensity& b, index nb,
                             const double* A, const double* B, bool farthest, bool withLog) const {
  if (Ndim == 0) return 0;
  const double* ca = a.centerOf(na);
  const double* cb = b.centerOf(nb);
  const double* ra = a.rangeOf(na);
  const double* rb = b.rangeOf(nb);
  double sum = 0;
  for (uint32_t d = 0; d < Ndim; ++d) {
    // Boxes that overlap in a dimension may hold points at distance 0 there.
    const double reach = ra[d] + rb[d];
    const double delta =
        farthest ? boxdistance::farthest(ca[d], cb[d], reach) : boxdistance::nearest(ca[d], cb[d], reach);
    const double t = delta * delta;
    sum -= t * A[d];
    if (withLog) sum += std::log(B[d]);
  }
  return sum / 2;
}

double ProductTree::minDistProd(const BallTreeDensity& a, index na, const BallTreeDensity& b, index nb,
                                const double* A, const double* B) const {
  return distProd(a, na, b, nb, A, B, false, bwUniform == 0);
}

double ProductTree::maxDistProd(const BallTreeDensity& a, index na, const BallTreeDensity& b, index nb,
                                const double* A, const double* B) const {
  return distProd(a, na, b, nb, A, B, true, bwUniform == 0);
}

double ProductTree::normConstant() const {
  double r = std::pow(TWO_PI, Ndim / 2.0);
  double a = 1;
  for (uint32_t k = 0; k < Ndens; ++k) {
    a /= r;
    if (bwUniform == 1)
      for (uint32_t d = 0; d < Ndim; ++d) a /= std::sqrt(trees[k].bandwidthMin[d]);
  }
  r *= a;
  if (bwUniform == 1) {
    for (uint32_t d = 0; d < Ndim; ++d) {
      double sum = 0;
      for (uint32_t k = 0; k < Ndens; ++k) sum += 1.0 / trees[k].bandwidthMin[d];
      r /= std::sqrt(sum);
    }
  }
  return r;
}

double ProductTree::tupleBandwidthBound(bool upperBound) const {
  // ln V_d - sum_k ln v_k,d falls as any v_k,d grows, so the smallest
  // bandwidths bound it from above and the largest from below.
  double sum = 0;
  for (uint32_t d = 0; d < Ndim; ++d) {
    sum += std::log(upperBound ? Vmin[d] : Vmax[d]);
    for (uint32_t k = 0; k < Ndens; ++k) {
      const double* bw = upperBound ? trees[k].bandwidthMinOf(ind[k]) : trees[k].bandwidthMaxOf(ind[k]);
      sum -= std::log(bw[d]);
    }
  }
  return sum / 2;
}

void ProductTree::multiEval() {
  std::fill(ind.begin(), ind.end(), 0u);
  // From the densities as they are now (a caller may replace them between
  // walks). Weights that sum to 1 but for rounding are taken as they are, so
  // that their sums keep their bits, and so are weights without a positive
  // total (all zero, or of mixed signs), which have no scale to divide out.
  for (uint32_t k = 0; k < Ndens; ++k) {
    const double weight = trees[k].weights[0];
    const bool scaled = weight > 0 && std::isfinite(weight) && !values::sumsToOne(weight);
    weightScale[k] = scaled ? weight : 1.0;
  }
  if (bwUniform == 1) {
    computeSigVals();
    for (uint32_t d = 0; d < Ndim; ++d) {
      C[d] = productVariance(Ndens, [&](uint32_t k) { return sharedBandwidth(trees[k], d); });
      sC[d] = std::sqrt(C[d]);
    }
  }
  // An interrupted call returns early and discards the mass and samples.
  traversal::MultiTreeTraversal<ProductTree, BallTreeDensity>(trees, Ndens, ind.data(), *this).traverse();
}

uint32_t ProductTree::splitChoice(uint32_t a, uint32_t b) const {
  const double ra = largestRange(trees[a], ind[a]);
  const double rb = largestRange(trees[b], ind[b]);
  const uint32_t s = (rb < ra) ? a : b;
  const uint32_t other = (s == a) ? b : a;
  if (!trees[s].isLeaf(ind[s])) return s;
  // The widest gap can sit on a node with no extent (identical points with a
  // spread of bandwidths): split the other node of the pair instead, or any
  // node of the tuple that can still be split, so that no mass is dropped.
  if (!trees[other].isLeaf(ind[other])) return other;
  for (uint32_t k = 0; k < Ndens; ++k)
    if (!trees[k].isLeaf(ind[k])) return k;
  return Ndens;
}

uint32_t ProductTree::score(const index*) {
  if (bwUniform == 0) computeSigVals();
  // With three or more densities and per-point bandwidths the pairwise log
  // coefficients do not multiply up to the tuple's bandwidth factor; there the
  // bounds take the distance part pairwise and the bandwidth part per tuple.
  const bool tupleBandwidths = bwUniform == 0 && Ndens > 2;

  double up = 0, lo = 0, best = -1;
  bool allLeaves = true;
  uint32_t a = 0, b = 0;
  for (uint32_t i = 0; i < Ndens; ++i) {
    for (uint32_t j = i + 1; j < Ndens; ++j) {
      const size_t pair = size_t(Ndim) * (i + size_t(Ndens) * j);
      const double* pairMax = SigValsMax.data() + pair;
      const double* pairMin = SigValsMin.data() + pair;
      const double mn = minDistProd(trees[i], ind[i], trees[j], ind[j], pairMax, pairMin);
      const double mx = maxDistProd(trees[i], ind[i], trees[j], ind[j], pairMin, pairMax);
      if (tupleBandwidths) {
        up += distProd(trees[i], ind[i], trees[j], ind[j], pairMax, pairMin, false, false);
        lo += distProd(trees[i], ind[i], trees[j], ind[j], pairMin, pairMax, true, false);
      } else {
        up += mn;
        lo += mx;
      }
      if (mn - mx > best) {
        best = mn - mx;
        a = i;
        b = j;
      }
    }
    if (!trees[i].isLeaf(ind[i])) allLeaves = false;
  }
  if (tupleBandwidths) {
    up += tupleBandwidthBound(true);
    lo += tupleBandwidthBound(false);
  }
  const double e = expOrZero(up);
  const double f = (lo == up) ? e : expOrZero(lo);  // equal at tuples of single points

  const bool accepted = allLeaves || std::fabs(e - f) <= (f + soFarMin) * maxErr;
  if (!accepted) {
    const uint32_t s = splitChoice(a, b);
    if (s < Ndens) return s;
  }

  double W = 1;
  for (uint32_t k = 0; k < Ndens; ++k) W *= trees[k].weights[ind[k]] / weightScale[k];
  soFar += W * (e + f) * 0.5;
  soFarMin += W * f;

  if (total > 0)
    while (drawn < Nsamp && *randunif1 <= soFar / total) drawSample();
  return traversal::SETTLED;
}

void ProductTree::drawSample() {
  ++randunif1;
  std::fill(M.begin(), M.end(), 0.0);
  for (uint32_t k = 0; k < Ndens; ++k) {
    const BallTreeDensity& t = trees[k];
    const index n = ind[k];
    // A leaf below n in proportion to the leaf weights.
    const double u = *randunif2++;
    index l = t.upper[n];
    double cumulative = 0;
    for (index i = t.lower[n]; i <= t.upper[n]; ++i) {
      cumulative += t.weights[i] / t.weights[n];
      if (cumulative > u) {
        l = i;
        break;
      }
    }
    leaf[k] = l;
    const double* x = t.centerOf(l);
    const double* v = t.bandwidth + size_t(l) * t.D;
    for (uint32_t d = 0; d < Ndim; ++d) M[d] += x[d] / v[d];
    *indices++ = t.perm[l] + 1;
  }
  if (bwUniform == 0) {
    for (uint32_t d = 0; d < Ndim; ++d) {
      C[d] = productVariance(
          Ndens, [&](uint32_t k) { return trees[k].bandwidth[size_t(leaf[k]) * trees[k].D + d]; });
      sC[d] = std::sqrt(C[d]);
    }
  }
  for (uint32_t d = 0; d < Ndim; ++d) {
    M[d] = M[d] * C[d];
    *samples++ = M[d] + sC[d] * *randnorm++;
  }
  ++drawn;
}

double squaredDifferenceIntegral(const BallTreeDensity& p1, const BallTreeDensity& p2, double tolerance) {
  // Both entries of the pair are replaced for the self terms; bwUniform is
  // decided once, from both inputs, and holds for all three traversals.
  BallTreeDensity pair[2] = {p1, p2};
  ProductTree product(pair, 2);
  product.maxErr = 2 * tolerance;

  auto traverse = [&]() {
    product.soFarMin = 0;
    product.total = -1;
    product.soFar = 0;
    product.multiEval();
    return product.soFar * product.normConstant() * product.weightProduct();
  };
  double r = traverse() * -2;
  pair[1] = p1;
  r = traverse() + r;
  pair[0] = p2;
  pair[1] = p2;
  r = traverse() + r;
  return r;
}

ProductSampleResult productSampleEpsilon(const BallTreeDensity* densities, uint32_t count, double tolerance,
                                         const ProductSampleBlocks& blocks) {
  ProductTree product(densities, count);
  product.maxErr = 2 * tolerance;
  product.Nsamp = blocks.Nsamp;
  product.randunif1 = blocks.thresholds;
  product.randunif2 = blocks.uniforms;
  product.randnorm = blocks.normals;
  product.samples = blocks.samples;
  product.indices = blocks.indices;
  return sampleByMass(product, [&] {
    product.soFarMin = 0;
    product.multiEval();
  });
}
