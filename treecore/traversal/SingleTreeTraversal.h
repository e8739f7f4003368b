// Walks of one tree for one query that the rule holds (a location, a point,
// a count of pieces): depth first, each node's children in the order the
// rule asks for, or best first, the nodes taken from a queue in the order of
// a key the rule gives them.
//
// The depth-first walk, from node n:
//
//   switch (rule.score(n)):
//     Step::Settled            the rule has accounted for n and everything below it
//     Step::Descend            a leaf: rule.baseCase(n); otherwise the walk from
//                              the left child, then from the right child
//     Step::DescendRightFirst  the same with the right child first
//
// The best-first walk keeps a queue of nodes ordered by rule.key(n) (the
// smallest first; equal keys in the order they were queued), starting with
// the given node:
//
//   while the queue is not empty and not rule.done():
//     take the first node n off the queue
//     switch (rule.score(n)):
//       Step::Settled   nothing more
//       otherwise       a leaf: rule.baseCase(n); otherwise n's children are
//                       queued (left, then right), each with its key
//     while the queue holds two or more nodes and rule.takeFront(f, k), where f
//     is the first node and k the key of the second: f is taken off (the rule
//     has accounted for it whole)
//
// and then rule.done() is true or every node is accounted for; the nodes still
// queued are handed out, in key order, by forEachQueued.
//
// What a rule provides (a class, used through a template, so its calls
// inline): for both walks
//
//   Step score(index n);      // settle n, or say how to go on below it
//   void baseCase(index n);   // a leaf the rule did not settle
//
// and for the best-first walk also
//
//   using Key = ...;                              // ordered by operator<
//   Key key(index n);
//   bool done();
//   bool takeFront(index front, const Key& next);
//
// Neither walk asks for an interrupt: a walk for one query is short, and the
// callers ask parallel::stopRequested() between queries.
#pragma once

#include <iterator>
#include <map>
#include <utility>

#include "treecore/traversal/Stats.h"
#include "treecore/trees/BallTree.h"

namespace traversal {

// A single-tree rule's answer for a node.
enum class Step {
  Settled,            // accounted for, with everything below it
  Descend,            // a leaf is summed; otherwise its children, left first
  DescendRightFirst,  // the same, right child first
};

template <class Rule>
class SingleTreeTraversal {
 public:
  using index = BallTree::index;

  // The walk of `tree` for `rule`; both must outlive it.
  SingleTreeTraversal(const BallTree& tree, Rule& walkRule) : nodes(tree), rule(walkRule) {}
  SingleTreeTraversal(const SingleTreeTraversal&) = delete;
  SingleTreeTraversal& operator=(const SingleTreeTraversal&) = delete;

  // Walks from node n (usually the root) of a tree with at least one point.
  void traverse(index n = 0) {
    ++counts.visits;
    const Step step = rule.score(n);
    if (step == Step::Settled) {
      ++counts.settled;
      return;
    }
    if (nodes.isLeaf(n)) {
      ++counts.baseCases;
      rule.baseCase(n);
      return;
    }
    ++counts.splits;
    index first = nodes.leftch[n], second = nodes.rightch[n];
    // The root of a one-point tree has its leaf as its only child.
    if (step == Step::DescendRightFirst && second != BallTree::NO_CHILD) std::swap(first, second);
    traverse(first);
    if (second != BallTree::NO_CHILD) traverse(second);
  }

  // What the walks so far did: nodes visited, settled, summed as leaves and
  // descended from.
  const Stats& stats() const { return counts; }

 private:
  const BallTree& nodes;
  Rule& rule;
  Stats counts;
};

template <class Rule>
class BestFirstTraversal {
 public:
  using index = BallTree::index;
  using Key = typename Rule::Key;

  // The walk of `tree` for `rule`; both must outlive it.
  BestFirstTraversal(const BallTree& tree, Rule& walkRule) : nodes(tree), rule(walkRule) {}
  BestFirstTraversal(const BestFirstTraversal&) = delete;
  BestFirstTraversal& operator=(const BestFirstTraversal&) = delete;

  // Walks from node n (usually the root) of a tree with at least one point,
  // with an empty queue; the nodes left queued stay for forEachQueued until
  // the next walk.
  void traverse(index n = 0) {
    queue.clear();
    queue.emplace(rule.key(n), n);
    while (!queue.empty() && !rule.done()) {
      const index node = queue.begin()->second;
      queue.erase(queue.begin());
      ++counts.visits;
      const Step step = rule.score(node);
      if (step == Step::Settled) {
        ++counts.settled;
      } else if (nodes.isLeaf(node)) {
        ++counts.baseCases;
        rule.baseCase(node);
      } else {
        ++counts.splits;
        for (const index child : {nodes.leftch[node], nodes.rightch[node]})
          if (child != BallTree::NO_CHILD) queue.emplace(rule.key(child), child);
      }
      while (queue.size() >= 2) {
        const auto first = queue.begin();
        if (!rule.takeFront(first->second, std::next(first)->first)) break;
        ++counts.settled;
        queue.erase(first);
      }
    }
  }

  // f(n) for every node still queued, in key order.
  template <class F>
  void forEachQueued(F f) const {
    for (const auto& entry : queue) f(entry.second);
  }

  // What the walks so far did: nodes taken off the queue (visits), settled
  // (by score or taken whole from the front), summed as leaves and split.
  const Stats& stats() const { return counts; }

 private:
  const BallTree& nodes;
  Rule& rule;
  std::multimap<Key, index> queue;  // equal keys keep the order they were queued in
  Stats counts;
};

}  // namespace traversal
