/*
 * Draws product samples by Gibbs sweeps over candidate lists that step from the roots of the
 * density trees towards their leaves. The free functions work out how many variates one sample
 * reads and pass that slice, a work estimate and a sampler factory to drawSamples. Each sample
 * begins with startSample, then alternates levelDown with redraws among the new candidates. The
 * slice functions have to count exactly the draws the run methods make.
 */
#include "treecore/samplers/MultiscaleSampler.h"

#include <cmath>
#include <utility>

#include "treecore/traversal/LevelDescent.h"

namespace gibbs {
namespace multiscale {

index levelCount(index m) {
  // The logarithm of 0 is minus infinity, which has no valid integer conversion.
  if (m == 0) return 1;
  // The cast truncates: m = 5 gives 2.32, hence 2 + 1 = 3 levels.
  return static_cast<index>(std::log(double(m)) / std::log(2.0)) + 1;
}

MultiscaleSampler::MultiscaleSampler(index densityCount, const BallTreeDensity* densities, double* points,
                                     index* labels, const double* uniforms, const double* normals,
                                     bool conditional)
    : LabelSampler(densityCount, densities, points, labels, uniforms, normals, conditional),
      Nlevels(levelCount(maxN)),
      dNpts(densityCount),
      levelList(densityCount),
      levelListNew(densityCount),
      listStorage(2 * size_t(densityCount) * maxN) {
  for (index i = 0; i < Ndens; ++i) {
    // Each density owns two adjacent buffers of maxN entries: with maxN = 4, density 1 has its
    // lists at offsets 8 and 12. The pointers hold only while listStorage is not reallocated.
    levelList[i] = listStorage.data() + 2 * size_t(i) * maxN;
    levelListNew[i] = levelList[i] + maxN;
  }
}

void MultiscaleSampler::levelInit() {
  for (index i = 0; i < Ndens; ++i) {
    dNpts[i] = 1;
    levelList[i][0] = 0;
  }
}

void MultiscaleSampler::levelDown() {
  for (index i = 0; i < Ndens; ++i) {
    dNpts[i] = traversal::descendLevel(trees[i], levelList[i], dNpts[i], levelListNew[i], ind[i]);
    // Swapping pointers makes the new list current without copying, and the old buffer receives
    // the next descent.
    std::swap(levelList[i], levelListNew[i]);
  }
}

void MultiscaleSampler::initIndices() {
  for (index i = 0; i < Ndens; ++i) drawByWeight(i, candidatesOf(i), dNpts[i]);
}

void MultiscaleSampler::sampleIndex(index a) { drawGivenOthers(a, candidatesOf(a), dNpts[a]); }

void MultiscaleSampler::sampleIndices(const double* x) {
  for (index i = 0; i < Ndens; ++i) drawGivenPoint(i, x, candidatesOf(i), dNpts[i]);
  // One refresh after the loop is enough, since each label depends on x and not on the other
  // labels.
  calcIndices();
}

void MultiscaleSampler::startSample() {
  levelInit();
  initIndices();
  calcIndices();
}

void MultiscaleSampler::runGibbs1(index Np, index Niter) {
  eachSample(Np, [&] {
    startSample();
    for (index level = 0; level < Nlevels; ++level) {
      // The point comes from the coarser level's labels, so it must be drawn before the descent;
      // it then guides the choice among the finer candidates.
      samplePoint(newPoints);
      levelDown();
      sampleIndices(newPoints);
      sweepGivenOthers(*this, Niter);
    }
    writeLabelsAndPoint();
  });
}

void MultiscaleSampler::runGibbs2(index Np, index Niter) {
  eachSample(Np, [&] {
    startSample();
    // The first sampleIndices below needs a point to condition on.
    samplePoint(newPoints);
    for (index level = 0; level < Nlevels; ++level) {
      levelDown();
      for (index it = 0; it < Niter && !parallel::stopRequested(); ++it) {
        sampleIndices(newPoints);
        samplePoint(newPoints);
      }
    }
    writeLabels();
  });
}

SampleSlice sliceGibbs1(index Ndens, index D, index Nlevels, index Niter) {
  const size_t normals = size_t(D) * (size_t(Nlevels) + 1);
  // A single density has no other labels to condition on, so the Niter sweeps read no uniforms.
  if (Ndens < 2) return {Ndens * (1 + size_t(Nlevels)), normals};
  // With Ndens = 2, Nlevels = 3 and Niter = 5 this is 2 (1 + 3 * 6) = 38 uniforms.
  return {size_t(Ndens) * (1 + size_t(Nlevels) * (size_t(Niter) + 1)), normals};
}

SampleSlice sliceGibbs2(index Ndens, index D, index Nlevels, index Niter) {
  const size_t steps = 1 + size_t(Nlevels) * Niter;
  return {Ndens * steps, D * steps};
}

namespace {
// Candidate terms of one sample: each level's iterations visit that level's
// candidates, and a tree's levels hold about twice its leaves in all.
double sampleWork(index Ndens, const BallTreeDensity* densities, index Niter) {
  return 2 * totalN(Ndens, densities) * (double(Niter) + 1) * dimensionOf(Ndens, densities);
}

index levelsOf(index Ndens, const BallTreeDensity* densities) {
  // Must agree with the constructor's Nlevels, or the slices would not match the variates
  // consumed.
  return levelCount(largestN(Ndens, densities));
}
}  // namespace

void gibbs1(index Ndens, const BallTreeDensity* densities, index Np, index Niter, double* points,
            index* labels, const double* uniforms, const double* normals, unsigned threads) {
  const SampleSlice slice =
      sliceGibbs1(Ndens, dimensionOf(Ndens, densities), levelsOf(Ndens, densities), Niter);
  auto make = [&] { return MultiscaleSampler(Ndens, densities, points, labels, uniforms, normals, true); };
  drawSamples<MultiscaleSampler>(Np, threads, sampleWork(Ndens, densities, Niter), slice, make,
                                 [&](MultiscaleSampler& state, index n) { state.runGibbs1(n, Niter); });
}

void gibbs2(index Ndens, const BallTreeDensity* densities, index Np, index Niter, double* points,
            index* labels, const double* uniforms, const double* normals, unsigned threads) {
  const SampleSlice slice =
      sliceGibbs2(Ndens, dimensionOf(Ndens, densities), levelsOf(Ndens, densities), Niter);
  auto make = [&] { return MultiscaleSampler(Ndens, densities, points, labels, uniforms, normals, false); };
  drawSamples<MultiscaleSampler>(Np, threads, sampleWork(Ndens, densities, Niter), slice, make,
                                 [&](MultiscaleSampler& state, index n) { state.runGibbs2(n, Niter); });
}

}  // namespace multiscale
}  // namespace gibbs
