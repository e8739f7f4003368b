// BallTreeDensity: a kernel density estimate stored as a ball tree, as a view
// over plain arrays (see BallTree.h for the lifetime rules of a view).
//
// Every point is the mean of a product kernel with one bandwidth per dimension,
// shared by all points or the point's own. Every internal node carries the mean
// and bandwidth of the single kernel of the same type whose mean and variance
// match the weighted mixture below it, and, with per-point bandwidths, the
// per-dimension largest and smallest bandwidth below it.
#pragma once

#include "treecore/BallTree.h"

class BallTreeDensity : public BallTree {
 public:
  // What a bandwidth entry holds: Gaussian, the variance; Epanetchnikov, the
  // half-width of the support; Laplacian, the scale.
  enum KernelType : uint32_t { Gaussian = 0, Epanetchnikov = 1, Laplacian = 2 };
  enum Gradient { Position = 0, Bandwidth = 1, Weight = 2 };

  // Field names that follow the ball tree's in the host structure form.
  static constexpr int nDensityFields = 3;
  static const char* const DENSITY_FIELD_NAMES[nDensityFields];

  BallTreeDensity() = default;

  void calcStats(index node) override;
  void swap(index i, index j) override;

  // Sets bandwidthMax and bandwidthMin from variableBandwidth: with per-point
  // bandwidths, columns 2N and 4N of `bandwidth` (D x 6N); otherwise both point
  // at column N, the shared bandwidth, read without a node offset.
  void setBandwidthBounds();

  // Copies the leaf half: points to the leaf columns of means (centers must be
  // filled first, see BallTree::fillLeaves), and the bandwidths, either one
  // column (bwColumns == 1) for every leaf, or D x N in input order to the leaf
  // columns of all three blocks.
  void fillBandwidths(const double* bandwidths, index bwColumns);

  // Replaces the leaf bandwidths and recomputes the node summaries. n == 1: one
  // shared column (refused on a per-point tree); otherwise D x n values in leaf
  // order for a per-point tree (n must be N). Returns 1 when applied, 0 when
  // refused; a refusal changes nothing.
  int updateBW(const double* bw, index n);

  // Column of node i in bandwidthMax / bandwidthMin.
  const double* bandwidthMaxOf(index i) const {
    return bandwidthMax + size_t(i) * unsigned(variableBandwidth) * D;
  }
  const double* bandwidthMinOf(index i) const {
    return bandwidthMin + size_t(i) * unsigned(variableBandwidth) * D;
  }

  uint32_t type = Gaussian;          // the KernelType value (other values may be stored)
  int variableBandwidth = 0;         // 1 when every point has its own bandwidth
  double* means = nullptr;           // D x 2N: kernel mean, or the matched mean of a node
  double* bandwidth = nullptr;       // D x 2N (shared) or D x 6N (per point)
  double* bandwidthMax = nullptr;    // into bandwidth, see setBandwidthBounds
  double* bandwidthMin = nullptr;    // into bandwidth, see setBandwidthBounds
};
