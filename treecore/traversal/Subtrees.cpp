#include "treecore/traversal/Subtrees.h"

#include <algorithm>

namespace traversal {

unsigned treeDepth(const BallTree& tree) {
  // Each node's depth from its parent's; children have larger slots than
  // their parents.
  std::vector<unsigned> depth(2 * size_t(tree.N), 0);
  unsigned deepest = 0;
  for (BallTree::index n = 0; n < tree.N; ++n) {
    if (tree.isUnusedSlot(n)) continue;
    for (const BallTree::index c : {tree.leftch[n], tree.rightch[n]}) {
      if (c == BallTree::NO_CHILD || c == n) continue;
      depth[c] = depth[n] + 1;
      deepest = std::max(deepest, depth[c]);
    }
  }
  return deepest;
}

}  // namespace traversal
