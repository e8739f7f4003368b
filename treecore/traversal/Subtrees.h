// Fixed subtrees of a tree as the units of work of a call's threads: the
// tree is cut at a fixed depth (or where a node is small enough), each
// subtree is walked on its own, and the threads take the subtrees in turn.
// Which thread walks a subtree never changes what is written below it, so a
// walk whose writes stay below its subtree's root gives the same bits on any
// number of threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "treecore/parallel/Parallel.h"
#include "treecore/trees/BallTree.h"

namespace traversal {

// Calls of fewer point pairs than this run on one thread: starting one
// costs some tens of microseconds.
constexpr uint64_t SERIAL_PAIRS = uint64_t(1) << 22;

// The roots of the subtrees `tree` is cut into: the nodes at depth `depth`,
// and above it the nodes for which whole(node) holds (and the leaves), in the
// order of a walk that takes left children first.
template <class Whole>
std::vector<BallTree::index> subtreeRoots(const BallTree& tree, unsigned depth, Whole whole) {
  std::vector<BallTree::index> roots;
  std::vector<std::pair<BallTree::index, unsigned>> stack{{0, 0}};
  while (!stack.empty()) {
    const auto [n, level] = stack.back();
    stack.pop_back();
    if (level >= depth || tree.isLeaf(n) || whole(n)) {
      roots.push_back(n);
      continue;
    }
    if (tree.rightch[n] != BallTree::NO_CHILD) stack.push_back({tree.rightch[n], level + 1});
    stack.push_back({tree.leftch[n], level + 1});
  }
  return roots;
}

// How many threads a walk over `roots` of `pairs` point pairs takes: one for
// small calls, else at most `threads` and the number of subtrees.
inline unsigned subtreeWorkers(uint64_t pairs, unsigned threads, size_t roots) {
  if (pairs < SERIAL_PAIRS || roots == 0) return 1;
  return threads < 1 ? 1u : (threads < roots ? threads : unsigned(roots));
}

// The depth of the deepest node of `tree` below its root (0 for one point).
unsigned treeDepth(const BallTree& tree);

// Runs work(worker, root) for every root on `workers` threads (worker 0 the
// calling thread), each root taken by whichever worker is free next. A worker
// whose work throws (out of memory, say) stops the others taking roots; the
// first exception is rethrown here, on the calling thread.
template <class Work>
void forEachSubtree(const std::vector<BallTree::index>& roots, unsigned workers, Work work) {
  std::atomic<size_t> next{0};
  std::exception_ptr failure;
  std::mutex failureLock;
  parallel::forChunks(workers, workers, [&](size_t w, size_t, size_t) {
    try {
      for (size_t r; (r = next.fetch_add(1)) < roots.size();) work(w, roots[r]);
    } catch (...) {
      std::lock_guard<std::mutex> hold(failureLock);
      if (!failure) failure = std::current_exception();
      next = roots.size();
    }
  });
  if (failure) std::rethrow_exception(failure);
}

}  // namespace traversal
