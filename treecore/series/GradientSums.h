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
// Two walks over (source node, target node) pairs, over the sources'
// per-node state (series/NodeState.h). The first, a rule of the dual-tree
// traversal (the sources on the density's side, the targets on the
// locations'), bounds A_tk from below at every target (for a node pair, the
// smallest kernel value times the weighted absolute deviation of the source
// points along k, bounded from the node's mean and mean absolute deviation;
// small pairs exactly). The second, a rule of the list traversal over the
// target tree, shares tol times that lower bound out over the source nodes
// (by weight and by count, summing to at most 1 over the sources, what a
// settled pair leaves over passing on to the next) and settles each pair in
// the cheapest way that fits its share: dropped (its terms' absolute values
// fit), summed from a far field of the source node's derivatives, added to the
// target node's local expansion (from the sources' points, or translated from
// their far field), or summed directly (in single precision where its stated
// rounding fits); otherwise it is split. The expansions' truncation is bounded
// through the derivatives' tails (GaussSeries.h). What is dropped or left out
// is then within tol x (lower bound) <= tol x A_tk at every entry. Each target
// receives its terms in the order of the sequential walk: the same bits on
// any number of threads.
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
// 2 s_k (y_tk - x_sk)^2)), from the same two walks (the expansions of the
// kernel's second derivatives).
// sameTree: the sources are the targets (the same slots: a density's own
// points), and a point's term with itself is left out (for positions it is 0).
enum class GradientTerm { Position, Variance };
traversal::Stats gaussianGradientSums(const BallTree& sources, const double* c, const BallTree& targets,
                                      const double* scale, double tol, unsigned threads, double* grad,
                                      GradientTerm term = GradientTerm::Position, bool sameTree = false);

}  // namespace series
