// The pieces the structure checks of StructureCheck.cpp and
// StructureCheckDensity.cpp share. Not for use elsewhere.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "treecore/parallel/Parallel.h"
#include "treecore/trees/StructureCheck.h"

namespace structure {
namespace detail {

using index = BallTree::index;

// Values recomputed from a node's children agree with the stored ones when
// equal (infinities and NaN included) or within this fraction of the size of
// the terms they are made of: what another build's rounding can change.
constexpr double ROUNDING = 1e-9;

// A size that overflows (terms near the largest double) counts as the
// largest double, so that a finite value never agrees with an infinite one.
inline bool agrees(double stored, double expected, double scale) {
  if (stored == expected || (std::isnan(stored) && std::isnan(expected))) return true;
  return std::fabs(stored - expected) <= ROUNDING * std::fmin(scale, DBL_MAX);
}

inline Problem link(index node, const char* field, const char* detail) {
  Problem p;
  p.kind = Problem::Link;
  p.field = field;
  p.node = node;
  p.detail = detail;
  return p;
}

inline Problem mismatch(index node, const char* field, std::string detail) {
  Problem p;
  p.kind = Problem::Mismatch;
  p.field = field;
  p.node = node;
  p.detail = std::move(detail);
  return p;
}

inline Problem entry(index node, const char* field, size_t row, size_t column, double value,
                     const char* detail) {
  Problem p;
  p.kind = Problem::Entry;
  p.field = field;
  p.node = node;
  p.row = row;
  p.column = column;
  p.value = value;
  p.detail = detail;
  return p;
}

inline std::string inRow(index d) { return " in row " + std::to_string(d + 1); }

// The children whose statistics a node was computed from: the root of a
// one-point tree was computed from its leaf alone.
inline void childrenOf(const BallTree& t, index i, index& L, index& R) {
  L = t.leftch[i];
  R = (t.N == 1) ? L : t.rightch[i];
}

// The nodes whose values are checked against their children: the internal
// nodes 0 .. N-2, or the root of a one-point tree.
inline index internalCount(const BallTree& t) { return t.N == 1 ? 1 : t.N - 1; }

// Items of a check per chunk, so that the threads of a parallel check each
// have work worth starting them for (a small tree is checked inline).
constexpr size_t GRAIN = size_t(1) << 15;

// The problem of the first item of [0, n), in order, at which `at` (the
// item's check, returning a Problem) finds one; none when every item passes.
// The items are checked in contiguous chunks on up to `threads` threads, a
// chunk of `grain` items at least. Each chunk notes only where it first
// fails, and the calling thread makes that item's problem again: the answer
// is the one-thread check's whatever the threads, and a chunk that could not
// make its problem (no memory for its message) still counts as failing
// there, the calling thread then meeting the failure itself.
template <class At>
Problem firstProblem(size_t n, unsigned threads, size_t grain, const At& at) {
  const size_t chunks = parallel::chunkCount(n, grain, threads);
  if (chunks <= 1) {
    for (size_t k = 0; k < n; ++k)
      if (Problem p = at(k)) return p;
    return Problem();
  }
  std::vector<size_t> failsAt(chunks, n);
  parallel::forChunks(n, chunks, [&](size_t c, size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      bool failed;
      try {
        failed = static_cast<bool>(at(k));
      } catch (...) {
        failed = true;
      }
      if (failed) {
        failsAt[c] = k;
        return;
      }
    }
  });
  for (const size_t k : failsAt)
    if (k < n) return at(k);
  return Problem();
}

}  // namespace detail
}  // namespace structure
