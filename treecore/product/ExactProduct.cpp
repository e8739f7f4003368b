/*
 * Enumerates every tuple of leaves, one from each density, and weighs the Gaussian that the
 * tuple's kernels multiply to. While total is not positive, a pass only adds weights to soFar and
 * leaves the output cursors alone. With total set to that mass, the same walk in the same order
 * emits samples as soFar / total climbs past the thresholds.
 */
#include "treecore/product/ExactProduct.h"

#include <cmath>
#include <cstddef>
#include <vector>

#include "treecore/parallel/Parallel.h"

ExactProduct::ExactProduct(const BallTreeDensity* densities, uint32_t count)
    : Ndens(count), Ndim(count > 0 ? densities[0].D : 0), trees(densities), bwUniform(1) {
  for (uint32_t k = 0; k < Ndens; ++k)
    if (trees[k].variableBandwidth == 1) bwUniform = 0;
}

void ExactProduct::exactEval() {
  using index = BallTree::index;
  std::vector<index> leaf(Ndens);
  std::vector<double> mean(Ndim), variance(Ndim), deviation(Ndim);
  // Ndens - 1 would wrap around below and index outside leaf.
  if (Ndens == 0) return;

  // Shared bandwidths: the product variance is the same for every tuple.
  if (bwUniform == 1) {
    for (uint32_t d = 0; d < Ndim; ++d) {
      variance[d] = productVariance(Ndens, [&](uint32_t k) { return sharedBandwidth(trees[k], d); });
      deviation[d] = std::sqrt(variance[d]);
    }
  }
  for (uint32_t k = 0; k < Ndens; ++k) leaf[k] = trees[k].lower[0];

  const BallTreeDensity& last = trees[Ndens - 1];
  for (uint64_t tuples = 0; leaf[Ndens - 1] < 2 * last.N; ++tuples) {
    // An interrupted call discards the mass and samples.
    if ((tuples & 1023) == 0 && parallel::stopRequested()) return;
    if (bwUniform == 0) {
      for (uint32_t d = 0; d < Ndim; ++d) {
        variance[d] = productVariance(
            Ndens, [&](uint32_t k) { return trees[k].bandwidth[size_t(leaf[k]) * Ndim + d]; });
        deviation[d] = std::sqrt(variance[d]);
      }
    }
    for (uint32_t d = 0; d < Ndim; ++d) {
      double sum = 0;
      for (uint32_t k = 0; k < Ndens; ++k) {
        const size_t at = size_t(leaf[k]) * Ndim + d;
        sum += trees[k].means[at] / trees[k].bandwidth[at];
      }
      // Precision-weighted mean: means 0 and 4 with variances 1 and 3 give variance 0.75, sum 4/3
      // and mean 1.
      mean[d] = variance[d] * sum;
    }
    double weight = 1;
    for (uint32_t k = 0; k < Ndens; ++k) {
      const BallTreeDensity& t = trees[k];
      double s = 0;
      for (uint32_t d = 0; d < Ndim; ++d) {
        const size_t at = size_t(leaf[k]) * Ndim + d;
        const double diff = t.centers[at] - mean[d];
        s -= diff * diff / t.bandwidth[at];
        // With shared bandwidths this factor, like deviation below, is the same for every tuple
        // and cancels in soFar / total.
        if (bwUniform == 0) s -= std::log(t.bandwidth[at]);
      }
      weight *= t.weights[leaf[k]];
      weight *= expOrZero(0.5 * s);
    }
    if (bwUniform == 0)
      for (uint32_t d = 0; d < Ndim; ++d) weight *= deviation[d];
    soFar += weight;

    if (total > 0) {
      // One heavy tuple can pass several thresholds: weights 1 and 3 of total 4 with thresholds
      // 0.2, 0.5, 0.9 draw once, then twice.
      while (drawn < Nsamp && *randunif <= soFar / total) {
        ++randunif;
        for (uint32_t d = 0; d < Ndim; ++d) *samples++ = mean[d] + deviation[d] * *randnorm++;
        for (uint32_t k = 0; k < Ndens; ++k) *indices++ = trees[k].perm[leaf[k]] + 1;
        ++drawn;
      }
    }

    // Odometer over the tuples, the first density turning fastest.
    ++leaf[0];
    // The last density never wraps, so its overrun ends the outer loop. Two densities with leaves
    // 2 and 3 go (2,2), (3,2), (2,3), (3,3), then stop at (2,4).
    for (uint32_t k = 0; k + 1 < Ndens; ++k) {
      if (leaf[k] >= 2 * trees[k].N) {
        leaf[k] = trees[k].lower[0];
        ++leaf[k + 1];
      }
    }
  }
}

ProductSampleResult productSampleExact(const BallTreeDensity* densities, uint32_t count,
                                       const ProductSampleBlocks& blocks) {
  ExactProduct product(densities, count);
  product.Nsamp = blocks.Nsamp;
  product.randunif = blocks.thresholds;
  product.randnorm = blocks.normals;
  product.samples = blocks.samples;
  product.indices = blocks.indices;
  return sampleByMass(product, [&] { product.exactEval(); });
}
