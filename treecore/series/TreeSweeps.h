// The series method's walks over one tree that carry values between nodes
// and their children: down (each node before its children) and up (each
// node's value from its children's), through the subtree at a root, cut at
// the leaves and where the caller says.
#pragma once

#include "treecore/trees/BallTree.h"

namespace series {

// Visits every node of the subtree of `tree` at root, each before its
// children (left, then right).
template <class Visit>
void walkDown(const BallTree& tree, BallTree::index root, Visit visit) {
  visit(root);
  if (tree.isLeaf(root)) return;
  walkDown(tree, tree.leftch[root], visit);
  if (tree.rightch[root] != BallTree::NO_CHILD) walkDown(tree, tree.rightch[root], visit);
}

// The value of the subtree of `tree` at root, folded up from its nodes: a
// leaf, or a node where cut(node) holds, takes bottom(node) and is not
// descended; any other node takes combine(node, left child's value, the
// right child's or nullptr where it has none), its children's values made
// first (left, then right).
template <class Value, class Cut, class Bottom, class Combine>
Value foldUp(const BallTree& tree, BallTree::index root, Cut cut, Bottom bottom, Combine combine) {
  if (tree.isLeaf(root) || cut(root)) return bottom(root);
  const Value left = foldUp<Value>(tree, tree.leftch[root], cut, bottom, combine);
  if (tree.rightch[root] == BallTree::NO_CHILD) return combine(root, left, nullptr);
  const Value right = foldUp<Value>(tree, tree.rightch[root], cut, bottom, combine);
  return combine(root, left, &right);
}

}  // namespace series
