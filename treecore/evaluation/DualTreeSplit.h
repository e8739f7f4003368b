// The split of a node pair in the dual-tree recursions over a density tree and
// a location tree: each child c of the density node in turn (left, then
// right) meets first the child of the location node whose centre is nearer to
// c's, then the other. A leaf splits into itself alone.
#pragma once

#include "treecore/trees/BallTreeDensity.h"

template <typename Visit>
inline void splitPair(const BallTreeDensity& density, const BallTree& locations, BallTree::index d,
                      BallTree::index a, Visit visit) {
  constexpr BallTree::index NONE = BallTree::NO_CHILD;
  const BallTree::index aLeft = locations.leftch[a], aRight = locations.rightch[a];
  for (const BallTree::index c : {density.leftch[d], density.rightch[d]}) {
    if (c == NONE) continue;
    const BallTree::index near = locations.closer(aLeft, aRight, density, c);
    const BallTree::index far = (near == aLeft) ? aRight : aLeft;
    if (near != NONE) visit(c, near);
    if (far != NONE) visit(c, far);
  }
}
