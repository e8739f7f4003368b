// A level-order walk of a tree taken one level at a time by its caller: the
// nodes of one level replaced by those of the next, between which the caller
// does its work (the multiscale Gibbs samplers draw their labels among a
// level's nodes before going down).
#pragma once

#include <cstddef>

#include "treecore/trees/BallTree.h"

namespace traversal {

// Writes into next the nodes one level below the count nodes of `level`, in
// order: each internal node replaced by its left and right child, each leaf
// kept (a leaf's left link is its own slot). `followed`, when it is one of
// the nodes of `level`, becomes the last node it was replaced by (its right
// child, or the leaf itself). Returns how many nodes next holds: at most
// twice count, and at most the tree's leaf count when `level` is one level of
// a walk from the root.
inline BallTree::index descendLevel(const BallTree& tree, const BallTree::index* level, BallTree::index count,
                                    BallTree::index* next, BallTree::index& followed) {
  const BallTree::index slots = 2 * tree.N;
  BallTree::index j = 0;
  for (BallTree::index k = 0; k < count; ++k) {
    const BallTree::index c = level[k];
    if (tree.leftch[c] < slots) next[j++] = tree.leftch[c];
    if (tree.rightch[c] < slots) next[j++] = tree.rightch[c];
    if (c == followed && j > 0) followed = next[j - 1];
  }
  return j;
}

}  // namespace traversal
