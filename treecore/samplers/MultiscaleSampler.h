// The multiscale Gibbs product sampler: each sample descends the density trees
// from their roots to their leaves, one level at a time. At a level the
// candidates of a density are the nodes of its level list (each node stands
// for the moment-matched Gaussian of the leaves below it); a descent replaces
// every internal node by its two children, and the labels chosen at a coarse
// level start the iterations at the next finer one. After the last level
// every candidate is a leaf.
//
// Variates read per sample, in consecutive slices (D the dimension, Nlevels
// from the largest N among the densities, see levelCount):
//   gibbs1, Ndens >= 2: Ndens (1 + Nlevels (Niter + 1)) uniforms, D (Nlevels + 1) normals
//   gibbs1, Ndens = 1:  1 + Nlevels uniforms,                     D (Nlevels + 1) normals
//   gibbs2:             Ndens (1 + Nlevels Niter) uniforms,       D (1 + Nlevels Niter) normals
#pragma once

#include "treecore/samplers/LabelSampler.h"

namespace gibbs {
namespace multiscale {

// floor(log2 m) + 1 for m >= 1, computed as ln(m) / ln(2) in double precision
// (1 for m = 0): enough descents for a balanced tree over m leaves.
index levelCount(index m);

// The working state of one call, with the level lists and the label
// operations over the current candidates.
class MultiscaleSampler : public LabelSampler {
 public:
  MultiscaleSampler(index Ndens, const BallTreeDensity* densities, double* points, index* labels,
                    const double* uniforms, const double* normals, bool conditional);

  // Every density's list back to its root.
  void levelInit();
  // Every list one level down: each internal node replaced by its left and
  // right child in place, each leaf kept; a label on an internal node moves
  // to its right child. particles and variance are not refreshed.
  void levelDown();

  // Every label drawn from the candidates' weights; Ndens uniforms.
  void initIndices();
  // Label of density a redrawn among its candidates given the other labels; 1 uniform.
  void sampleIndex(index a);
  // Every label redrawn among its candidates given the point x, then calcIndices.
  void sampleIndices(const double* x);

  // Every list back to its root, every label drawn by weight from it, and
  // the selected columns filled.
  void startSample();

  void runGibbs1(index Np, index Niter);
  void runGibbs2(index Np, index Niter);

  index Nlevels;                     // descents per sample
  std::vector<index> dNpts;          // candidates of each density at the current level
  std::vector<index*> levelList;     // each density's current candidates (maxN capacity)
  std::vector<index*> levelListNew;  // the lists being built by a descent

 private:
  NodeList candidatesOf(index i) const { return NodeList{levelList[i]}; }
  std::vector<index> listStorage;  // 2 Ndens lists of maxN entries
};

// Variates one sample of each sweep reads (the table above).
SampleSlice sliceGibbs1(index Ndens, index D, index Nlevels, index Niter);
SampleSlice sliceGibbs2(index Ndens, index D, index Nlevels, index Niter);

// As gibbs::singlescale::gibbs1 / gibbs2, descending the trees; the same
// bits for any thread count.
void gibbs1(index Ndens, const BallTreeDensity* densities, index Np, index Niter, double* points,
            index* labels, const double* uniforms, const double* normals, unsigned threads);
void gibbs2(index Ndens, const BallTreeDensity* densities, index Np, index Niter, double* points,
            index* labels, const double* uniforms, const double* normals, unsigned threads);

}  // namespace multiscale
}  // namespace gibbs
