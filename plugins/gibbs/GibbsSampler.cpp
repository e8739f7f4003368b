/*
 * Draws each sample from a fresh start: one label per density by weight, then Niter sweeps, then
 * the labels and a point are written and the state moves on. The two runs differ in the sweep: one
 * redraws the labels in turn given the others, the other alternates a point and all labels given
 * it.
 */
#include "plugins/gibbs/GibbsSampler.h"

namespace gibbs {
namespace singlescale {

void GibbsSampler::initIndices() {
  for (index i = 0; i < Ndens; ++i) drawByWeight(i, leavesOf(i), trees[i].N);
}

void GibbsSampler::sampleIndex(index a) { drawGivenOthers(a, leavesOf(a), trees[a].N); }

void GibbsSampler::sampleIndices(const double* x) {
  for (index i = 0; i < Ndens; ++i) drawGivenPoint(i, x, leavesOf(i), trees[i].N);
  // Once after the loop is enough, because each draw depends on x and not on the other labels.
  calcIndices();
}

void GibbsSampler::runGibbs1(index Np, index Niter) {
  for (index s = 0; s < Np; ++s) {
    initIndices();
    calcIndices();
    if (Ndens > 1)
      for (index it = 0; it < Niter; ++it)
        for (index a = 0; a < Ndens; ++a) sampleIndex(a);
    writeLabels();
    samplePoint(newPoints);
    nextSample();
  }
}

void GibbsSampler::runGibbs2(index Np, index Niter) {
  for (index s = 0; s < Np; ++s) {
    initIndices();
    calcIndices();
    if (Ndens > 1)
      for (index it = 0; it < Niter; ++it) {
        // This point is only a step of the chain: the final samplePoint overwrites it before
        // nextSample.
        samplePoint(newPoints);
        sampleIndices(newPoints);
      }
    writeLabels();
    samplePoint(newPoints);
    nextSample();
  }
}

void gibbs1(index Ndens, const BallTreeDensity* densities, index Np, index Niter, double* points,
            index* labels, const double* uniforms, const double* normals) {
  GibbsSampler state(Ndens, densities, points, labels, uniforms, normals, true);
  state.runGibbs1(Np, Niter);
}

void gibbs2(index Ndens, const BallTreeDensity* densities, index Np, index Niter, double* points,
            index* labels, const double* uniforms, const double* normals) {
  GibbsSampler state(Ndens, densities, points, labels, uniforms, normals, false);
  state.runGibbs2(Np, Niter);
}

}  // namespace singlescale
}  // namespace gibbs
