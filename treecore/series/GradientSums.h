// The Gaussian gradient sums of the series gradient with a shared bandwidth,
// pruned with a hard error bound:
//
//   G_tk = sum_s c_s K_ts s_k (y_tk - x_sk),  K_ts = exp(-sum_k s_k (y_tk - x_sk)^2),
//
// at every target y_t over weighted sources x_s (c_s >= 0, s_k = 1 / (2 v_k)),
// each entry within tol x A_tk of the exact sum, where A_tk is the sum of the
// absolute values of its terms (plus the rounding of the direct sums, about
// 1e-15 (3 + 746 D) A_tk).
//
// Two walks of the shared dual-tree traversal over (source node, target node)
// pairs (the sources take the density's side of the traversal, the targets
// the locations'), over the sources' per-node state (series/NodeState.h): the first bounds A_tk from below at
// every target (for a node pair, the smallest kernel value times the weighted absolute deviation of the
// source points along k, bounded from the node's mean and mean absolute
// deviation; small pairs exactly), and the second drops a node pair whose
// terms' absolute values are at most its share of tol times that lower bound
// (shares by weight and by count, summing to at most 1 over the sources),
// sums a pair from a far-field (Hermite) expansion of the derivative about the
// source node's centre when the expansion's remainder fits that share and it
// costs less, and sums the others directly through the vectorised block sums.
// What is dropped or left out is then within tol x (lower bound) <= tol x
// A_tk at every entry. Each target receives its terms in the order of the
// sequential walk: the same bits on any number of threads.
#pragma once

#include <cstdint>

#include "treecore/traversal/Stats.h"
#include "treecore/trees/BallTree.h"

namespace series {

// sources and targets: trees of the same dimension D with at least one point
// each (the same tree for a density's own points; a point's own term is 0).
// c: one non-negative weight per source leaf, in leaf order (source leaf
// N + j at c[j]). scale: s_k, D of them, positive and finite. grad: D x
// (targets' N), dimension-major in the targets' leaf order (target leaf
// M + i, dimension k at grad[k * M + i]), overwritten.
// Returns what the walks did: the node pairs both walks scored (visits), the
// pairs the second dropped (boundPrunes) and summed from far fields, and the
// point pairs it summed directly.
// Variance: instead of G, the sums of the variance derivative's factor,
//   V_tk = sum_s c_s K_ts s_k (1 - 2 s_k (y_tk - x_sk)^2),
// each within tol x sum_s c_s K_ts |s_k (1 - 2 s_k (y_tk - x_sk)^2)| (plus the
// rounding of the direct sums, about 1e-15 (4 + 746 D) sum_s c_s K_ts s_k (1 +
// 2 s_k (y_tk - x_sk)^2)), from the same two walks without far fields.
// sameTree: the sources are the targets (the same slots: a density's own
// points), and a point's term with itself is left out (for positions it is 0).
enum class GradientTerm { Position, Variance };
traversal::Stats gaussianGradientSums(const BallTree& sources, const double* c, const BallTree& targets,
                                      const double* scale, double tol, unsigned threads, double* grad,
                                      GradientTerm term = GradientTerm::Position, bool sameTree = false);

}  // namespace series
