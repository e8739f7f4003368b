// The multi-tree traversal: a walk over tuples of nodes, one node of each of
// several trees, that asks a rule about each tuple. The product of several
// densities is walked this way (treecore/product/ProductTree.h).
//
// The walk, from the tuple held in `tuple` (usually every root):
//
//   s = rule.score(tuple)
//   s == SETTLED (or any s not below the tree count): the rule has accounted
//                 for the tuple and everything below it
//   otherwise:    tree s's node n is split: the walk from the tuple with n
//                 replaced by its left child, then by its right child (a
//                 one-point tree's root has only the left); then n is put back
//
// The tuple is the caller's array (one node per tree), which the rule reads
// between calls; it holds the starting tuple again when the walk returns. A
// rule must not answer a leaf's tree. An interrupted call
// (parallel::stopRequested) returns early; the caller discards what the rule
// wrote.
//
// What a rule provides (a class, used through a template, so its calls
// inline):
//
//   uint32_t score(const index* tuple);   // settle the tuple, or the tree to split
#pragma once

#include <cstdint>

#include "treecore/parallel/Parallel.h"
#include "treecore/traversal/Stats.h"
#include "treecore/trees/BallTree.h"

namespace traversal {

// A multi-tree rule's answer for a tuple it accounted for whole.
constexpr uint32_t SETTLED = ~uint32_t(0);

template <class Rule, class Tree = BallTree>
class MultiTreeTraversal {
 public:
  using index = BallTree::index;

  // The walk over tuples of nodes of trees[0 .. count-1] (each a BallTree or
  // a type derived from it), for `rule`, changing and restoring `tuple`
  // (count entries). All of them must outlive the traversal.
  MultiTreeTraversal(const Tree* trees, uint32_t count, index* tuple, Rule& walkRule)
      : nodes(trees), tupleCount(count), at(tuple), rule(walkRule) {}
  MultiTreeTraversal(const MultiTreeTraversal&) = delete;
  MultiTreeTraversal& operator=(const MultiTreeTraversal&) = delete;

  // Walks from the tuple as it is now.
  void traverse() {
    if (parallel::stopRequested()) return;
    ++counts.visits;
    const uint32_t s = rule.score(at);
    if (s >= tupleCount) {
      ++counts.settled;
      return;
    }
    ++counts.splits;
    const BallTree& tree = nodes[s];
    const index n = at[s];
    at[s] = tree.leftch[n];
    traverse();
    if (tree.rightch[n] != BallTree::NO_CHILD) {
      at[s] = tree.rightch[n];
      traverse();
    }
    at[s] = n;
  }

  // What the walks so far did: tuples visited, settled and split.
  const Stats& stats() const { return counts; }

 private:
  const Tree* nodes;
  uint32_t tupleCount;
  index* at;
  Rule& rule;
  Stats counts;
};

}  // namespace traversal
