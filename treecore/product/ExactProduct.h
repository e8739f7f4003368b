// Exact sampling from the product of several Gaussian density estimates: the
// product of Gaussian mixtures is a mixture with one component per tuple of
// points (one point of each density); exactEval enumerates every tuple, with
// the first density's leaf turning fastest, and emits samples as the running
// component weight passes sorted thresholds. Cost: the product of the point
// counts per pass.
//
// An ExactProduct holds the working state of one call; its density views and
// cursors point into the caller's memory. Nothing is checked here (see
// ProductTree.h for what the caller guarantees).
#pragma once

#include <cstdint>

#include "treecore/product/ProductTree.h"

class ExactProduct {
 public:
  ExactProduct(const BallTreeDensity* densities, uint32_t count);

  // One pass over every tuple: adds each component weight to soFar and, when
  // total > 0, draws the samples whose thresholds the running fraction passes.
  void exactEval();

  uint32_t Ndens;                    // number of densities
  uint32_t Ndim;                     // dimension, from trees[0]
  const BallTreeDensity* trees;      // the densities, in the caller's order
  int bwUniform;                     // 1 when no density has per-point bandwidths
  uint32_t Nsamp = 0;                // samples the cursors and outputs have room for
  uint32_t drawn = 0;                // samples written so far
  double soFar = 0;                  // running sum of component weights
  double total = -1;                 // total component weight; <= 0 disables sampling
  const double* randunif = nullptr;  // ascending thresholds, then a sentinel
  const double* randnorm = nullptr;  // Ndim standard normals per sample
  double* samples = nullptr;         // Ndim values per sample
  uint32_t* indices = nullptr;       // Ndens 1-based point indices per sample
};

// Samples from the normalised product by two identical passes of exactEval.
ProductSampleResult productSampleExact(const BallTreeDensity* densities, uint32_t count,
                                       const ProductSampleBlocks& blocks);
