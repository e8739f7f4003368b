/*
 * Draws product samples by redrawing labels over the leaves of each density. A sample starts from
 * labels drawn by weight, with the particles and variance columns filled to match. One sweep then
 * redraws the labels in turn, each seeing those already redrawn, while the other alternates
 * between a point and a full set of labels. The slice functions must count exactly the variates
 * the sweeps consume, since drawSamples uses them to place each chunk's cursors.
 */
#include "treecore/samplers/GibbsSampler.h"

namespace gibbs {
namespace singlescale {

void GibbsSampler::initIndices() {
  for (index i = 0; i < Ndens; ++i) drawByWeight(i, leavesOf(i), trees[i].N);
}

void GibbsSampler::sampleIndex(index a) { drawGivenOthers(a, leavesOf(a), trees[a].N); }

// Given x the labels do not depend on one another, so the columns may stay stale during the loop;
// they are refreshed once, before samplePoint next reads them.
void GibbsSampler::sampleIndices(const double* x) {
  for (index i = 0; i < Ndens; ++i) drawGivenPoint(i, x, leavesOf(i), trees[i].N);
  calcIndices();
}

void GibbsSampler::startSample() {
  initIndices();
  calcIndices();
}

void GibbsSampler::runGibbs1(index Np, index Niter) {
  eachSample(Np, [&] {
    startSample();
    sweepGivenOthers(*this, Niter);
    writeLabelsAndPoint();
  });
}

void GibbsSampler::runGibbs2(index Np, index Niter) {
  eachSample(Np, [&] {
    startSample();
    // A lone density skips the loop and so reads only 1 uniform and D normals, as sliceGibbs2
    // counts.
    if (Ndens > 1)
      for (index it = 0; it < Niter && !parallel::stopRequested(); ++it) {
        // The output column holds the intermediate point until writeLabelsAndPoint overwrites it.
        samplePoint(newPoints);
        sampleIndices(newPoints);
      }
    writeLabelsAndPoint();
  });
}

SampleSlice sliceGibbs1(index Ndens, index D, index Niter) {
  if (Ndens < 2) return {Ndens, D};
  // For 3 densities and 4 iterations this is 15 uniforms: 3 for the starting labels and 12 for the
  // redraws.
  return {size_t(Ndens) * (size_t(Niter) + 1), D};
}

SampleSlice sliceGibbs2(index Ndens, index D, index Niter) {
  if (Ndens < 2) return {Ndens, D};
  return {size_t(Ndens) * (size_t(Niter) + 1), size_t(D) * (size_t(Niter) + 1)};
}

namespace {
// Candidate terms of one sample: every iteration visits every leaf of every
// density in each dimension.
double sampleWork(index Ndens, const BallTreeDensity* densities, index Niter) {
  return totalN(Ndens, densities) * (double(Niter) + 1) * dimensionOf(Ndens, densities);
}
}  // namespace

void gibbs1(index Ndens, const BallTreeDensity* densities, index Np, index Niter, double* points,
            index* labels, const double* uniforms, const double* normals, unsigned threads) {
  const SampleSlice slice = sliceGibbs1(Ndens, dimensionOf(Ndens, densities), Niter);
  auto make = [&] { return GibbsSampler(Ndens, densities, points, labels, uniforms, normals, true); };
  drawSamples<GibbsSampler>(Np, threads, sampleWork(Ndens, densities, Niter), slice, make,
                            [&](GibbsSampler& state, index n) { state.runGibbs1(n, Niter); });
}

void gibbs2(index Ndens, const BallTreeDensity* densities, index Np, index Niter, double* points,
            index* labels, const double* uniforms, const double* normals, unsigned threads) {
  const SampleSlice slice = sliceGibbs2(Ndens, dimensionOf(Ndens, densities), Niter);
  auto make = [&] { return GibbsSampler(Ndens, densities, points, labels, uniforms, normals, false); };
  drawSamples<GibbsSampler>(Np, threads, sampleWork(Ndens, densities, Niter), slice, make,
                            [&](GibbsSampler& state, index n) { state.runGibbs2(n, Niter); });
}

}  // namespace singlescale
}  // namespace gibbs
