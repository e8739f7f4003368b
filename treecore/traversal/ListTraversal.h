// The list traversal: a walk over the nodes of a location tree in which each
// location node carries the list of density nodes it still has to meet, and
// a rule decides, entry by entry, what becomes of each (density node,
// location node) pair. The series method's two passes are rules on it.
//
// The walk, from location node a with list L and carry c:
//
//   bucket = rule.isBucket(a) or a is a leaf
//   rule.enter(a, level, L, bucket, c)       may mark entries done (NO_CHILD)
//   for k = 0, 1, ... while k < size of L (L may grow meanwhile):
//     d = L[k], skipped when done
//     switch (rule.decide(d, a, k, level, bucket, c)):
//       Pair::Settled   the rule has accounted for the pair: done
//       Pair::Split     d's children join the end of L, to be decided here
//       Pair::Defer     d joins the list of both children of a
//   rule.leave(a, level, bucket, c)
//   unless bucket: for each child b of a (left, then right), the walk from b
//                  with the deferred list and a copy of c as it is now
//
// So every point pair (j below d, i below a) of the starting list's nodes
// and the starting node is decided exactly once, by the settled pair that
// covers it, provided that a bucket never defers and no leaf d is split
// (the rule sums those pairs instead). The walk owns the lists, the order
// and the recursion; the rule owns the arithmetic, the state it writes and
// `Carry`, a value passed down the location tree (what a node has gathered
// for its points), and `Level`, its scratch per depth (the walk keeps one
// per depth, so a rule's per-node scratch survives its children's visits).
//
// What a rule provides (a class, used through a template, so its calls
// inline):
//
//   using Carry = ...;  using Level = ...;
//   void prepareLevel(Level& level);   // sizes a level's scratch, before any walk
//   bool isBucket(index a);
//   void enter(index a, Level& level, std::vector<index>& list, bool bucket, Carry& carry);
//   ListTraversal<Rule>::Pair decide(index d, index a, size_t k, Level& level, bool bucket, Carry& carry);
//   void leave(index a, Level& level, bool bucket, Carry& carry);
//
// Threads: one traversal (its lists and levels) per thread; the walks of
// disjoint location subtrees (traversal/Subtrees.h) run on threads of their
// own and never share a list.
#pragma once

#include <cstddef>
#include <vector>

#include "treecore/parallel/Parallel.h"
#include "treecore/traversal/Stats.h"
#include "treecore/trees/BallTree.h"

namespace traversal {

// What a list-traversal rule decides for one entry of a node's list.
enum class Pair {
  Settled,  // accounted for at this location node
  Split,    // the density node's children join this node's list
  Defer,    // the density node goes down to the location node's children
};

template <class Rule>
class ListTraversal {
 public:
  using index = BallTree::index;

  // The walk of locationTree with lists of densityTree's nodes, for `rule`,
  // through subtrees of at most `depth` levels below their roots (the
  // location tree's depth will do). The trees and the rule must outlive it.
  ListTraversal(const BallTree& densityTree, const BallTree& locationTree, Rule& walkRule, unsigned depth)
      : dens(densityTree), locations(locationTree), rule(walkRule), levels(size_t(depth) + 1) {
    for (Level& lv : levels) rule.prepareLevel(lv.rule);
  }
  ListTraversal(const ListTraversal&) = delete;
  ListTraversal& operator=(const ListTraversal&) = delete;

  // Walks from location node a with the list {d} (usually the density
  // root) and the given carry. An interrupted call (parallel::stopRequested)
  // returns early; the caller discards what the rule wrote.
  void traverse(index d, index a, typename Rule::Carry carry) {
    levels[0].list.assign(1, d);
    visit(a, 0, carry);
  }

  // What the walks of this traversal did: location nodes visited (visits),
  // pairs the rule settled, and density nodes split.
  const Stats& stats() const { return counts; }

 private:
  struct Level {
    std::vector<index> list;      // density nodes this location node meets
    std::vector<index> deferred;  // those its children meet instead
    typename Rule::Level rule;
  };

  void visit(index a, size_t depth, typename Rule::Carry carry) {
    if (parallel::stopRequested()) return;
    ++counts.visits;
    Level& lv = levels[depth];
    lv.deferred.clear();
    const bool bucket = locations.isLeaf(a) || rule.isBucket(a);
    rule.enter(a, lv.rule, lv.list, bucket, carry);
    for (size_t k = 0; k < lv.list.size(); ++k) {
      const index d = lv.list[k];
      if (d == BallTree::NO_CHILD) continue;
      switch (rule.decide(d, a, k, lv.rule, bucket, carry)) {
        case Pair::Settled:
          ++counts.settled;
          break;
        case Pair::Split:
          ++counts.splits;
          lv.list.push_back(dens.leftch[d]);
          if (dens.rightch[d] != BallTree::NO_CHILD) lv.list.push_back(dens.rightch[d]);
          break;
        case Pair::Defer:
          lv.deferred.push_back(d);
          break;
      }
    }
    rule.leave(a, lv.rule, bucket, carry);
    if (bucket) return;
    Level& next = levels[depth + 1];
    for (const index b : {locations.leftch[a], locations.rightch[a]}) {
      if (b == BallTree::NO_CHILD) continue;
      next.list = lv.deferred;
      visit(b, depth + 1, carry);
    }
  }

  const BallTree& dens;
  const BallTree& locations;
  Rule& rule;
  std::vector<Level> levels;  // one per depth below the starting node
  Stats counts;
};

}  // namespace traversal
