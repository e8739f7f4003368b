// Sampling one density: the choice of points against running weights in input order
// (never a point of zero weight, whatever the variate), and the same bits on
// any number of threads.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fixtures.h"
#include "treecore/samplers/DensitySampler.h"
#include "treecore/trees/TreeStorage.h"

namespace {

TEST(DensitySampler, ChoosesByWeightInInputOrder) {
  // Points 0 .. 5 on a line (given in reverse order, so that the tree's
  // order differs from the input's), weights with zeros among them.
  const std::vector<double> x = {5, 4, 3, 2, 1, 0}, w = {0, 0.1, 0.2, 0, 0.3, 0};
  const double bw = 1e-4;
  DensityStorage s = DensityStorage::build(1, 6, x.data(), w.data(), &bw, 1, 0);
  const BallTreeDensity dens = s.view();
  const std::vector<double> u = {0.0, 0.1,  1.0 / 6 + 1e-12, 0.4, 0.5 + 1e-12, 0.99, 1.0,
                                 2.0, -1.0, std::nan("")};
  const std::vector<double> expected = {2, 2, 3, 3, 5, 5, 5, 5, 2, 5};
  std::vector<double> zeros(u.size(), 0.0), out(u.size()), ind(u.size());
  densitysampler::sampleDensity(dens, uint32_t(u.size()), u.data(), zeros.data(), out.data(), ind.data(), 1);
  EXPECT_EQ(ind, expected);
  for (size_t s2 = 0; s2 < u.size(); ++s2) EXPECT_EQ(out[s2], x[size_t(ind[s2]) - 1]) << s2;
}

TEST(DensitySampler, SameBitsOnAnyNumberOfThreads) {
  for (const unsigned type : {0u, 1u, 2u}) {
    const uint32_t D = 3, N = 500, n = 200000;
    fixtures::Random random(3 + type);
    const std::vector<double> x = random.uniforms(D * N), w = random.uniforms(N),
                              bw = fixtures::bandwidths(random, D, N, true, 1.0, 0.01, 0.1),
                              choice = random.uniforms(n), offsets = random.uniforms(size_t(D) * n);
    DensityStorage s = DensityStorage::build(D, N, x.data(), w.data(), bw.data(), N, type);
    const BallTreeDensity dens = s.view();
    std::vector<double> one(size_t(D) * n), many(size_t(D) * n), ind1(n), indMany(n);
    densitysampler::sampleDensity(dens, n, choice.data(), offsets.data(), one.data(), ind1.data(), 1);
    densitysampler::sampleDensity(dens, n, choice.data(), offsets.data(), many.data(), indMany.data(), 8);
    EXPECT_EQ(one, many) << "type " << type;
    EXPECT_EQ(ind1, indMany) << "type " << type;
    // Each draw sits within its own point's kernel support (Epanechnikov),
    // with the point's own per-point bandwidth.
    if (type == 1)
      for (uint32_t s2 = 0; s2 < n; ++s2) {
        const size_t j = size_t(ind1[s2]) - 1;
        for (uint32_t d = 0; d < D; ++d) EXPECT_LE(std::fabs(one[s2 * D + d] - x[j * D + d]), bw[j * D + d]);
      }
  }
}

}  // namespace
