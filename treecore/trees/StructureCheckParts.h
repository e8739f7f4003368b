// The pieces the structure checks of StructureCheck.cpp and
// StructureCheckDensity.cpp share. Not for use elsewhere.
#pragma once

#include <cfloat>
#include <cmath>
#include <string>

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

}  // namespace detail
}  // namespace structure
