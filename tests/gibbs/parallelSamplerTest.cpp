// The four Gibbs samplers give the same bits on any number of threads: every
// sample reads its own slice of the variate blocks, so a chunk of samples
// drawn on another thread must reproduce the one-thread sweep exactly. The
// blocks are exactly as long as the samples' slices say, so a slice that is
// too short shows as a read past the block (in the sanitizer build) and one
// that is too long as a difference from the one-thread run.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "treecore/samplers/GibbsSampler.h"
#include "treecore/samplers/MultiscaleSampler.h"
#include "treecore/trees/TreeStorage.h"

namespace {

using gibbs::index;

struct Sampler {
  const char* name;
  void (*sweep)(index, const BallTreeDensity*, index, index, double*, index*, const double*, const double*,
                unsigned);
  gibbs::SampleSlice (*slice)(index Ndens, index D, index Nlevels, index Niter);
  bool multiscale;
};

const Sampler SAMPLERS[] = {
    {"gibbs1", gibbs::singlescale::gibbs1,
     [](index Ndens, index D, index, index Niter) {
       return gibbs::singlescale::sliceGibbs1(Ndens, D, Niter);
     },
     false},
    {"gibbs2", gibbs::singlescale::gibbs2,
     [](index Ndens, index D, index, index Niter) {
       return gibbs::singlescale::sliceGibbs2(Ndens, D, Niter);
     },
     false},
    {"multiscale gibbs1", gibbs::multiscale::gibbs1, gibbs::multiscale::sliceGibbs1, true},
    {"multiscale gibbs2", gibbs::multiscale::gibbs2, gibbs::multiscale::sliceGibbs2, true},
};

// Gaussian mixtures of the given sizes, random points, weights and per-point
// variances (or one shared variance column), from a fixed seed.
std::vector<DensityStorage> mixtures(index D, const std::vector<index>& sizes, bool shared, uint64_t seed) {
  fixtures::Random random(seed);
  std::vector<DensityStorage> out;
  for (index N : sizes) {
    std::vector<double> x(size_t(D) * N), w(N);
    for (double& a : x) a = 4 * random.uniform() - 2;
    for (double& a : w) a = 0.1 + random.uniform();
    const std::vector<double> v = fixtures::bandwidths(random, D, N, !shared, 1.0, 0.05, 0.3);
    out.push_back(
        DensityStorage::build(D, N, x.data(), w.data(), v.data(), shared ? 1 : N, BallTreeDensity::Gaussian));
  }
  return out;
}

struct Output {
  std::vector<double> points;
  std::vector<index> labels;
};

TEST(ParallelSamplers, SameBitsOnAnyNumberOfThreads) {
  struct Case {
    index D;
    std::vector<index> sizes;
    bool shared;
    index Np, Niter;
  };
  const std::vector<Case> cases = {
      {1, {150, 37, 64}, false, 1500, 2},  // trees of different depths
      {3, {100, 100}, true, 900, 1},       // one shared bandwidth per density
      {2, {400}, false, 1200, 3},          // one density: no sweeps
      {2, {90, 120, 80}, false, 1500, 0},  // no iterations
  };
  uint64_t seed = 7;
  for (const Case& c : cases) {
    const std::vector<DensityStorage> storage = mixtures(c.D, c.sizes, c.shared, seed++);
    std::vector<BallTreeDensity> views;
    index maxN = 0;
    double sumN = 0;
    for (const DensityStorage& s : storage) {
      views.push_back(const_cast<DensityStorage&>(s).view());
      maxN = std::max(maxN, s.N);
      sumN += s.N;
    }
    const auto Ndens = index(views.size());
    // Enough work for several chunks, whatever the estimate's constant.
    ASSERT_GE(c.Np * sumN * c.D * (c.Niter + 1), 4 * gibbs::MIN_CHUNK_WORK);

    for (const Sampler& m : SAMPLERS) {
      const index levels = m.multiscale ? gibbs::multiscale::levelCount(maxN) : 0;
      const gibbs::SampleSlice slice = m.slice(Ndens, c.D, levels, c.Niter);
      std::mt19937_64 gen(seed++);
      std::uniform_real_distribution<double> unit(0, 1);
      std::normal_distribution<double> normal(0, 1);
      std::vector<double> u(slice.uniforms * c.Np), z(slice.normals * c.Np);
      for (double& a : u) do
          a = unit(gen);
        while (a == 0.0);
      for (double& a : z) a = normal(gen);

      auto draw = [&](unsigned threads) {
        Output out{std::vector<double>(size_t(c.D) * c.Np), std::vector<index>(size_t(Ndens) * c.Np)};
        m.sweep(Ndens, views.data(), c.Np, c.Niter, out.points.data(), out.labels.data(), u.data(), z.data(),
                threads);
        return out;
      };
      const Output one = draw(1);
      for (unsigned threads : {2u, 3u, 8u}) {
        const std::string what = std::string(m.name) + ", D " + std::to_string(c.D) + ", " +
                                 std::to_string(Ndens) + " densities, " + std::to_string(threads) +
                                 " threads";
        const Output many = draw(threads);
        // Bit for bit, NaN or not.
        ASSERT_EQ(std::memcmp(one.points.data(), many.points.data(), one.points.size() * sizeof(double)), 0)
            << what;
        ASSERT_EQ(one.labels, many.labels) << what;
      }
      for (index label : one.labels) ASSERT_GE(label, 1u) << m.name;  // every column was written
    }
  }
}

}  // namespace
