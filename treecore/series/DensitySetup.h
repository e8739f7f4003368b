// What the series method derives from a density before it meets any
// location, and keeps between calls: the points laid out for the vector
// loops, the weights the sums use (with per-point bandwidths, each weight
// over its kernel's width), the per-node state (series/NodeState.h), the
// kernel's constants and, for the Gaussian expansions, the scaled
// coordinates, the series tables and the single-precision weights.
//
// A call asks for the set-up of its density with acquire(): the library
// keeps the set-ups of the densities it evaluated last, keyed by the
// density's contents, not by its address: a 128-bit hash of its sizes and
// kernel and of every array a set-up is made from (the node centres, the
// leaves' weights, the internal nodes' links and leaf ranges, the
// bandwidths). A later call on the same contents reuses the layout, the node
// state and whatever moments, radii and tails earlier calls computed; a
// density edited in anything its set-up is made from gets a new one, and
// what the set-up is not made from each call reads from its own view. The
// values are the same bits with a kept set-up and a new one: everything kept
// is computed the same way whichever call computes it.
//
// What is kept is bounded: at most MAX_KEPT set-ups, holding together at
// most a quarter of the machine's physical memory, each kept only when it
// takes at most half of the memory free at the time (a set-up that does not
// fit is used for its call and not kept); the least recently used go first.
// Set-ups in use by a call stay alive until it ends, so concurrent calls are
// safe. clearSetups() frees all that is kept (the modules call it when the
// host unloads them, as `clear densityEvaluate` does).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "treecore/series/EpanechnikovMoments.h"
#include "treecore/series/GaussSeries.h"
#include "treecore/series/NodeState.h"
#include "treecore/trees/BallTreeDensity.h"

namespace series {

class DensitySetup {
 public:
  using index = BallTree::index;

  // The set-up of `density` (its kernel type must be 0, 1 or 2), with its
  // loops over points on `threads` threads.
  DensitySetup(const BallTreeDensity& density, unsigned threads);
  DensitySetup(const DensitySetup&) = delete;
  DensitySetup& operator=(const DensitySetup&) = delete;

  const uint32_t type;
  const index D, N;
  const bool perPoint;
  double Z = 1.0;  // the normalising constant, as the bounds method has it
  NodeState node;  // layout, weights, node sums; spreads for Gaussian and Laplacian shared bandwidths
  std::vector<double> pscale;      // the direct sums' scales: D, or D x N per point
  std::vector<double> widthScale;  // per dimension: 1 / the kernel width (the widest, per point)

  // The Gaussian expansions (shared bandwidth, D up to SERIES_MAX_DIM).
  bool useSeries = false;
  std::vector<double> invs;  // 1 / sqrt(2 v_d)
  std::unique_ptr<GaussSeries> gs;
  // The weights as floats over floatScale (the largest |weight|), and the log
  // of its ratio to the smallest nonzero one; floatsUsable false where the
  // weights do not allow single-precision sums.
  bool floatsUsable = false;
  // Whether every weight is 0 or more (sums of them only grow).
  bool nonNegative = true;
  std::vector<float> pwFloat;
  double floatScale = 1.0, floatLogSpan = 0.0;

  // The Epanechnikov moment sums (shared bandwidth, D up to POLY_MAX_DIM).
  std::unique_ptr<EpanechnikovMoments> em;
  std::vector<double> h2;  // squared half-widths

  // The bytes held, counting lazily computed entries as if all were.
  size_t bytes() const;

  // The highest expansion order the tables take for dimension D.
  static unsigned maxOrderFor(unsigned D);
  static constexpr unsigned SERIES_MAX_DIM = GaussSeries::MAX_DIM;
  static constexpr unsigned POLY_MAX_DIM = EpanechnikovMoments::MAX_DIM;
};

// A content key: two independent 64-bit hashes.
using SetupKey = std::array<uint64_t, 2>;

// The key of a density's contents (what its set-up is made from, see above),
// read on up to `threads` threads (the same key on any number).
SetupKey setupKey(const BallTreeDensity& density, unsigned threads);

// The kept set-up of density's contents, or a new one (kept when it fits).
// With keep false nothing is looked up or kept.
std::shared_ptr<const DensitySetup> acquire(const BallTreeDensity& density, unsigned threads,
                                            bool keep = true);

// Frees every kept set-up (those in use stay alive until their calls end).
void clearSetups();

// What is kept: set-ups and their bytes, and the lookups that found one.
struct KeptSetups {
  size_t count = 0, bytes = 0;
  uint64_t hits = 0, misses = 0;
};
KeptSetups keptSetups();

constexpr size_t MAX_KEPT = 4;

}  // namespace series
