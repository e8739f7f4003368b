#include "treecore/samplers/DensitySampler.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "treecore/parallel/Parallel.h"

namespace densitysampler {

namespace {
// Draws between two looks at the call's stop request.
constexpr size_t STOP_STRIDE = 4096;

// The draws with the kernel type's own draw of one coordinate.
template <class Kernel>
void sampleWith(const BallTreeDensity& density, uint32_t n, const double* choice, const double* offsets,
                double* x, double* index, unsigned threads) {
  const uint32_t N = density.N, D = density.D;
  // Running weights in the caller's order, so that which point a uniform
  // chooses does not depend on how the tree ordered the points.
  std::vector<double> running(N);
  std::vector<uint32_t> slotOf(N);
  for (uint32_t leaf = N; leaf < 2 * N; ++leaf) slotOf[density.perm[leaf]] = leaf;
  double total = 0.0;
  uint32_t lastPositive = 0;
  for (uint32_t j = 0; j < N; ++j) {
    const double w = density.weights[slotOf[j]];
    total += w;
    running[j] = total;
    if (w > 0) lastPositive = j;
  }

  auto draw = [&](size_t begin, size_t end) {
    for (size_t s = begin; s < end; ++s) {
      if ((s - begin) % STOP_STRIDE == 0 && parallel::stopRequested()) return;
      // The first point whose running weight exceeds u * total; u at or past
      // 1 (or NaN) takes the last point of positive weight.
      const double target = std::max(0.0, choice[s] * total);
      const auto it = std::upper_bound(running.begin(), running.end(), target);
      const uint32_t j =
          (it == running.end() || !(choice[s] < 1.0)) ? lastPositive : uint32_t(it - running.begin());
      const uint32_t leaf = slotOf[j];
      const double* mean = density.means + size_t(leaf) * D;
      const double* bw = density.bandwidth + size_t(density.variableBandwidth ? leaf : N) * D;
      for (uint32_t d = 0; d < D; ++d) x[s * D + d] = mean[d] + Kernel::drawOffset(bw[d], offsets[s * D + d]);
      index[s] = double(j) + 1.0;
    }
  };
  // A draw costs a binary search and D kernel draws.
  const size_t grain = parallel::grainFor(double(D + 1) * 20.0 + std::log2(double(N) + 1.0), 2e5);
  parallel::forRange(n, grain, threads, draw);
}
}  // namespace

void sampleDensity(const BallTreeDensity& density, uint32_t n, const double* choice, const double* offsets,
                   double* x, double* index, unsigned threads) {
  kernels::withKernel(density.type, [&](auto kernel) {
    sampleWith<decltype(kernel)>(density, n, choice, offsets, x, index, threads);
  });
}

}  // namespace densitysampler
