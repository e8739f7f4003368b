// The dual-tree traversal shared by every tree algorithm of the library: a
// walk over pairs (density node d, location node a) of two trees that asks a
// rule object what to do with each pair. The traversal owns the order of the
// walk, the size below which a pair is summed point by point and the forking
// onto threads; the rule owns the arithmetic and the state it writes.
//
// The walk, from a pair (d, a):
//
//   switch (rule.score(d, a)):
//     Visit::Settled   the rule has accounted for the whole pair: done.
//     Visit::Direct    rule.baseCase(d, a): done.
//     Visit::Descend   when leafCount(d) * leafCount(a) is at most the
//                      rule's direct-sum limit, rule.baseCase(d, a);
//                      otherwise split: for each child c of d in turn (left,
//                      then right), first the child of a whose centre is
//                      nearer to c's (BallTree::closer), then the other; then
//                      rule.afterChildren(d, a).
//
// A leaf splits into itself alone, so a pair of a leaf and an internal node
// splits only the internal one. Every point pair (j below d, i below a) is
// accounted for exactly once: by the settled pair or base case that covers
// it, whatever the rule decides.
//
// The direct-sum limit is DIRECT_SUM_PAIRS point pairs unless the rule
// declares its own, `static constexpr uint64_t DIRECT_PAIRS` (0: only pairs
// the rule sends to baseCase are summed directly).
//
// What a rule provides (a class, used through a template, so that its calls
// inline):
//
//   Visit score(index d, index a);         // settle the pair, or say how to go on
//   void baseCase(index d, index a);       // the exact sum over every point pair
//   void afterChildren(index d, index a);  // after the children of a split
//   Writes writes() const;                 // where its calls touch shared state
//
// and, if it wants, `void beforeChildren(index d, index a)`: called before the
// children of a split that runs on one task (not for a split forked into two),
// so that the rule can prepare what the pairs of the split need together (their
// bounds, their direct sums); whatever it prepares must give the same bits as
// what its calls on those pairs would do without it, since a forked split
// gets no such call;
//
// and a copy constructor that gives a task its own working state: the copy
// shares the rule's outputs (pointers into the caller's arrays) and owns
// copies of any scratch (per-pair bounds and the like).
//
// Threads. With a ForkBudget the walk may run the halves of a large split as
// two tasks, one on a new thread. Which split it forks depends on writes():
//
//   Writes::BelowLocation  every call on (d, a) reads what other pairs write,
//                          and writes, only entries of location node a and of
//                          the nodes and points below it (the evaluation's
//                          bounds). A forked split runs one task per location
//                          child b, each visiting (left child of d, b) then
//                          (right child of d, b).
//   Writes::BelowDensity   the same with density node d (the density-side
//                          sums of the gradient). A forked split runs one task
//                          per density child c, each visiting (c, nearer child
//                          of a) then (c, the other).
//   Writes::Anywhere       never forked.
//
// Either way each entry the rule writes receives its contributions in the
// order of the sequential walk, and every decision reads what it would read
// there, so the results are the same bits on any number of threads and
// whichever splits fork. afterChildren runs once both tasks are done. Shared
// state that every task only reads (the trees, a finished first pass) may be
// read anywhere.
//
// Task states: the traversal copies the rule (copy constructor) twice per
// thread when threads are given, on the calling thread, before the walk
// starts; a forked task takes a free copy and returns it when done, and
// a split finding no free copy or no idle thread runs in order on its own
// thread. So no worker allocates, and a worker calls nothing but the rule.
// A rule that keeps counters in its state can sum them over
// forEachTaskState() after the walk. The rule's calls must not throw.
//
// The rules of the library are templates over a kernel type
// (treecore/kernels/Kernels.h), chosen once per call with withKernel; see
// EvaluationRule (evaluation/DensityEvaluation.cpp) and GradientRule
// (gradient/DensityGradient.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "treecore/parallel/Parallel.h"
#include "treecore/traversal/Stats.h"
#include "treecore/trees/BallTree.h"

namespace traversal {

using index = BallTree::index;

// Node pairs that a rule does not settle and that hold at most this many
// point pairs are summed point by point rather than split further (unless
// the rule sets its own limit).
constexpr uint64_t DIRECT_SUM_PAIRS = 100;

// The direct-sum limit of a rule: its DIRECT_PAIRS, or DIRECT_SUM_PAIRS.
template <class Rule, class = void>
struct DirectLimit {
  static constexpr uint64_t value = DIRECT_SUM_PAIRS;
};
template <class Rule>
struct DirectLimit<Rule, std::void_t<decltype(Rule::DIRECT_PAIRS)>> {
  static constexpr uint64_t value = Rule::DIRECT_PAIRS;
};

// Whether a rule prepares the pairs of a split (beforeChildren).
template <class Rule, class = void>
struct PreparesSplits : std::false_type {};
template <class Rule>
struct PreparesSplits<Rule, std::void_t<decltype(std::declval<Rule&>().beforeChildren(index(), index()))>>
    : std::true_type {};

// A split forks only when its pair holds at least this many point pairs and
// the node split into tasks this many points: smaller pairs take about as
// long as starting a thread (some tens of microseconds).
constexpr uint64_t TASK_PAIRS = uint64_t(1) << 20;
constexpr index TASK_POINTS = 512;

// The rule's answer for a node pair.
enum class Visit {
  Settled,  // the rule accounted for the pair in score(): nothing more to do
  Descend,  // not settled: sum directly when small enough, otherwise split both
  Direct,   // sum the pair point by point now, whatever its size
};

// Where a rule's calls on a pair read and write state that other pairs write.
enum class Writes { BelowLocation, BelowDensity, Anywhere };

template <class Rule>
class DualTreeTraversal {
 public:
  // The walk of densityTree against locationTree with `rule`. The trees and
  // the rule are held by reference and must outlive the traversal; both trees
  // must have at least one point.
  DualTreeTraversal(const BallTree& densityTree, const BallTree& locationTree, Rule& rule)
      : dens(densityTree), locations(locationTree), mainRule(rule) {}
  DualTreeTraversal(const DualTreeTraversal&) = delete;
  DualTreeTraversal& operator=(const DualTreeTraversal&) = delete;

  // Lets the walk fork onto the threads of `budget` (which must outlive the
  // walk and was made for `threads` threads): makes the task copies of the
  // rule now, two per thread, so that a thread waiting for the other half of
  // its fork does not keep the others from forking. Without it, or for a
  // rule that writes Anywhere, the walk runs on the calling thread.
  void useThreads(parallel::ForkBudget& forks, unsigned threads) {
    budget = &forks;
    const size_t tasks = 2 * size_t(threads);
    spare.clear();
    spare.reserve(tasks);
    freeSlots.clear();
    freeSlots.reserve(tasks);
    for (size_t t = 0; t < tasks; ++t) {
      spare.emplace_back(mainRule);
      freeSlots.push_back(t);
    }
  }

  // Walks from the pair (d, a), usually the two roots.
  void traverse(index d = 0, index a = 0) { visit(Task{&mainRule, &mainStats}, d, a); }

  // What the walks so far did, over every task.
  Stats stats() const {
    Stats s = mainStats;
    for (const auto& t : spare) s.add(t.value.stats);
    return s;
  }
  // The task copies of the rule, for a rule that keeps counters.
  template <class F>
  void forEachTaskState(F f) const {
    for (const auto& t : spare) f(t.value.rule);
  }

 private:
  struct TaskState {
    explicit TaskState(const Rule& r) : rule(r) {}
    Rule rule;
    Stats stats;
  };
  struct Task {
    Rule* rule;
    Stats* stats;
  };

  void visit(Task t, index d, index a) {
    // An interrupted call stops here; the caller discards what the rule wrote.
    if (parallel::stopRequested()) return;
    ++t.stats->visits;
    const Visit v = t.rule->score(d, a);
    if (v == Visit::Settled) {
      ++t.stats->settled;
      return;
    }
    if (v == Visit::Direct ||
        uint64_t(dens.leafCount(d)) * locations.leafCount(a) <= DirectLimit<Rule>::value) {
      ++t.stats->baseCases;
      t.rule->baseCase(d, a);
      return;
    }
    ++t.stats->splits;
    if (!fork(t, d, a)) {
      if constexpr (PreparesSplits<Rule>::value) t.rule->beforeChildren(d, a);
      for (const index c : {dens.leftch[d], dens.rightch[d]})
        if (c != BallTree::NO_CHILD) visitBoth(t, c, a);
    }
    t.rule->afterChildren(d, a);
  }

  // Density child c against the children of a, the nearer to c first.
  void visitBoth(Task t, index c, index a) {
    const index aLeft = locations.leftch[a], aRight = locations.rightch[a];
    const index near = locations.closer(aLeft, aRight, dens, c);
    const index far = (near == aLeft) ? aRight : aLeft;
    if (near != BallTree::NO_CHILD) visit(t, c, near);
    if (far != BallTree::NO_CHILD) visit(t, c, far);
  }

  // The children of d in turn (left, then right) against location node b.
  void visitLocationChild(Task t, index d, index b) {
    for (const index c : {dens.leftch[d], dens.rightch[d]})
      if (c != BallTree::NO_CHILD) visit(t, c, b);
  }

  // The split of (d, a) as two tasks when it is large, a task state is free
  // and a thread of the budget idle; false, with nothing done, otherwise.
  bool fork(Task t, index d, index a) {
    if (budget == nullptr) return false;
    const Writes w = t.rule->writes();
    if (w == Writes::Anywhere) return false;
    const BallTree& side = (w == Writes::BelowLocation) ? locations : dens;
    const index n = (w == Writes::BelowLocation) ? a : d;
    if (side.isLeaf(n) || side.rightch[n] == BallTree::NO_CHILD || side.leafCount(n) < TASK_POINTS ||
        uint64_t(dens.leafCount(d)) * locations.leafCount(a) < TASK_PAIRS)
      return false;
    const size_t slot = takeSlot();
    if (slot == NO_SLOT) return false;
    // One half per child of the node split; the lambdas hold one pointer
    // each and fit inside std::function, so nothing is allocated here but
    // the thread itself.
    struct Half {
      DualTreeTraversal* walk;
      Task task;
      index d, a;       // the density node and the location child, or the density child and a
      bool byLocation;  // which node of the pair was split into the halves
      void run() const {
        if (byLocation)
          walk->visitLocationChild(task, d, a);
        else
          walk->visitBoth(task, d, a);
      }
    };
    const Task other{&spare[slot].value.rule, &spare[slot].value.stats};
    const bool byLocation = w == Writes::BelowLocation;
    const Half first =
        byLocation ? Half{this, t, d, locations.leftch[a], true} : Half{this, t, dens.leftch[d], a, false};
    const Half second = byLocation ? Half{this, other, d, locations.rightch[a], true}
                                   : Half{this, other, dens.rightch[d], a, false};
    const Half* f = &first;
    const Half* g = &second;
    const bool ran = budget->tryBoth([f] { f->run(); }, [g] { g->run(); });
    giveSlot(slot);
    if (ran) ++t.stats->forks;
    return ran;
  }

  static constexpr size_t NO_SLOT = ~size_t(0);
  size_t takeSlot() {
    std::lock_guard<std::mutex> hold(slotLock);
    if (freeSlots.empty()) return NO_SLOT;
    const size_t s = freeSlots.back();
    freeSlots.pop_back();
    return s;
  }
  void giveSlot(size_t s) {
    std::lock_guard<std::mutex> hold(slotLock);
    freeSlots.push_back(s);  // within the capacity reserved in useThreads
  }

  const BallTree& dens;
  const BallTree& locations;
  Rule& mainRule;
  Stats mainStats;
  parallel::ForkBudget* budget = nullptr;
  std::vector<parallel::PerThread<TaskState>> spare;  // the task copies of the rule
  std::vector<size_t> freeSlots;                      // which of them are free
  std::mutex slotLock;
};

}  // namespace traversal
