// Density evaluation with a hard error bound: every value within
// tol x (exact value) + absTol of the exact sum, for non-negative weights of
// any sum (with weights of both signs: within tol x (the sum with the weights'
// absolute values) + absTol).
//
// The error allowed at a location is shared out over the density's points by
// weight, against a guaranteed lower bound of the density at the location's
// node (found by a first, cheap pass); what a settled node pair leaves of its
// share passes on to the next pairs of the same location node. A node pair is
// settled from its kernel bounds, by a truncated Hermite expansion about the
// density node's centre evaluated at the locations (far field), by a Taylor
// expansion about the location node's centre accumulated from the density
// points (local), or by direct summation, whichever the cost model prefers
// among those whose error bound fits the share; otherwise it is split.
// Expansions serve the Gaussian kernel with a shared bandwidth; the other
// kernels and per-point bandwidths use bounds and direct sums, except that an
// Epanechnikov pair wholly inside every support (shared bandwidth) is summed
// exactly from the density node's moments.
//
// Two passes of the list traversal (traversal/ListTraversal.h: each
// location node with the list of density nodes it still has to meet) make
// the method: a lower-bound pass and the main pass, each a rule over the
// kernel type, on fixed location subtrees shared out over the threads
// (traversal/Subtrees.h). What they read of the density is its set-up
// (series/DensitySetup.h), kept between calls on the same contents.
#pragma once

#include <cstddef>
#include <cstdint>

#include "treecore/traversal/Stats.h"
#include "treecore/trees/BallTreeDensity.h"

namespace series {

struct Settings {
  double tol = 0.0;     // relative error allowed
  double absTol = 0.0;  // absolute error allowed, on the normalised values
  unsigned threads = 1;
  // Leave-one-out: the locations are the density's own points (this view, a
  // copy of it or a tree of the same slots); each point's own kernel is left
  // out and its value divided by 1 - its weight.
  bool leaveOneOut = false;
  // Whether the density's set-up is looked up among those kept from earlier
  // calls and kept for later ones (the values are the same bits either way).
  bool keepSetup = true;
};

// The density at every point of `locations` (with settings.leaveOneOut, the
// density's own points, each leaving its own kernel out, as
// BallTreeDensity::evaluate), written to out at the locations' input positions. Both trees must have the same
// dimension and at least one point, and a kernel type of 0, 1 or 2. The values are the same bits on any
// number of threads. Returns what the walks did: the main pass's location
// nodes (visits), and the pairs settled by each mechanism (boundPrunes,
// farFields, locals, translations, polynomials, directPairs and floatPairs
// of the main pass, lowerPairs of the lower-bound pass).
traversal::Stats evaluate(const BallTreeDensity& density, const BallTree& locations, double* out,
                          const Settings& settings);

// The kernel sums sum_j w_j K(y_i, x_j) behind those values, each within
// tol x (its exact value) + absTol: unnormalised, with per-point bandwidths
// each weight times its kernel's bandwidth factor, and leaving one out
// neither the own kernel nor a division by 1 - w_i.
traversal::Stats kernelSums(const BallTreeDensity& density, const BallTree& locations, double* sums,
                            const Settings& settings);

// Whether these sums serve the density: they take the square of each
// bandwidth entry where the kernel says so, which underflows below its
// smallest width (Epanechnikov half-widths below 2^-500); such a density is
// summed by the bounds method, whose kernel bounds and point values take the
// separation over the half-width first.
bool sums(const BallTreeDensity& density);

}  // namespace series
