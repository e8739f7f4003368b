// The single-scale Gibbs product sampler: every density's candidates are all
// of its leaves.
//
// gibbs1 integrates the point out: each iteration redraws every label in turn
// from its exact conditional given the others, and the point is drawn once,
// after the last iteration. gibbs2 keeps the point: each iteration draws a
// point from the selected components and then redraws every label given it.
// Every sample starts afresh from labels drawn by weight alone.
//
// Variates read per sample, in consecutive slices (D the dimension):
//   gibbs1, Ndens >= 2: Ndens (Niter + 1) uniforms, D normals
//   gibbs2, Ndens >= 2: Ndens (Niter + 1) uniforms, D (Niter + 1) normals
//   either, Ndens = 1:  1 uniform, D normals
// so the samples can be drawn in parallel, each from its own slice.
#pragma once

#include "treecore/samplers/LabelSampler.h"

namespace gibbs {
namespace singlescale {

// The working state of one call, with the label operations over leaves.
class GibbsSampler : public LabelSampler {
 public:
  using LabelSampler::LabelSampler;

  // Every label drawn from the raw leaf weights; Ndens uniforms.
  void initIndices();
  // Label of density a redrawn given the other labels (needs Ndens >= 2); 1 uniform.
  void sampleIndex(index a);
  // Every label redrawn given the point x, then calcIndices; Ndens uniforms.
  void sampleIndices(const double* x);

  // Every label drawn by weight alone, and the selected columns filled.
  void startSample();

  // The two sweeps over Np samples of Niter iterations each.
  void runGibbs1(index Np, index Niter);
  void runGibbs2(index Np, index Niter);

 private:
  LeafRange leavesOf(index i) const { return LeafRange{trees[i].lower[0]}; }
};

// Variates one sample of each sweep reads (the table above).
SampleSlice sliceGibbs1(index Ndens, index D, index Niter);
SampleSlice sliceGibbs2(index Ndens, index D, index Niter);

// Draw Np samples from the product of the Ndens densities (all Gaussian, of
// the first one's dimension D, each with at least one point). points: D x Np,
// labels: Ndens x Np (1-based input indices), both written in place; the
// variate blocks must hold what the table above says. Up to `threads`
// threads share the samples when there are enough of them; the results are
// the same bits for any thread count.
void gibbs1(index Ndens, const BallTreeDensity* densities, index Np, index Niter, double* points,
            index* labels, const double* uniforms, const double* normals, unsigned threads);
void gibbs2(index Ndens, const BallTreeDensity* densities, index Np, index Niter, double* points,
            index* labels, const double* uniforms, const double* normals, unsigned threads);

}  // namespace singlescale
}  // namespace gibbs
