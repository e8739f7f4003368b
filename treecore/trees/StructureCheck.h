// Checks of a tree that comes from outside the library (a host structure that
// a user may have edited) before any algorithm follows it. Each check runs in
// time linear in the tree's size and returns the first problem it finds, or
// a Problem that converts to false. Nodes are compared with their children
// from the bottom up, so an edited node is named before its parent (which
// then disagrees with it too).
//
// checkLinks: the links an algorithm follows stay inside the arrays: every
// leaf names itself, every child lies after its parent, children split their
// parent's leaves in half as the build splits them (so a tree is never deeper
// than a build makes it, about log2 N), the root covers every leaf, and perm
// names every point once.
//
// checkTree: checkLinks, then the values: every leaf's point and weight are
// finite and its box is the point itself (half-widths 0); every internal
// node's box contains its children's boxes and its weight is the sum of
// theirs (both to rounding).
//
// checkDensity: checkTree, then the kernels: a leaf's mean is its point and
// its bandwidths are positive and finite; with a shared bandwidth every leaf
// holds the same one, with per-point bandwidths the largest and smallest
// below a leaf are its own; an internal node's largest and smallest
// bandwidths bound its children's, and (for the three kernel types) its mean
// and bandwidth match the moments of its children's to rounding.
//
// The unused slot N - 1 of a tree of N >= 2 points is not looked at.
//
// Each check runs on up to `threads` threads for a large tree (the items of
// each step in contiguous chunks) and finds the same problem on any number:
// the first in the order above.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "treecore/trees/BallTreeDensity.h"

namespace structure {

struct Problem {
  enum Kind {
    None,      // nothing wrong
    Link,      // a link, leaf range or perm entry that cannot come from a build
    Entry,     // a value that is not allowed where it is (NaN, Inf, a bandwidth <= 0)
    Mismatch,  // a node whose values disagree with its children's or its point's
  };
  Kind kind = None;
  const char* field = "";    // the field of the host structure form at fault
  BallTree::index node = 0;  // the first node (slot, 0-based) found at fault
  // Entry: the position of the value in its field (0-based), and the value.
  size_t row = 0, column = 0;
  double value = 0;
  // What is wrong, as a phrase whose subject is the node (Link, Mismatch:
  // "has a child link out of range") or the value (Entry: "every coordinate
  // must be finite").
  std::string detail;

  explicit operator bool() const { return kind != None; }
};

Problem checkLinks(const BallTree& tree, unsigned threads = 1);
Problem checkTree(const BallTree& tree, unsigned threads = 1);
Problem checkDensity(const BallTreeDensity& density, unsigned threads = 1);

// checkDensity, not repeated on contents it passed before in this process: a
// density of at least KEYED_POINTS points whose every value the check reads
// (its sizes, kernel and bandwidth layout; all 2N slots of its links,
// centres, ranges, weights, means and bandwidths; its leaves' perm entries)
// has the content key (trees/ContentKey.h) of one of the last KEPT_CHECKS
// that passed is passed without its checks. Hashing reads each array once,
// in order, which costs less than the check's walks over the nodes; a
// density edited in anything the check reads has another key and is
// checked. Smaller densities are checked on every call.
Problem checkDensityKeyed(const BallTreeDensity& density, unsigned threads = 1);
constexpr uint32_t KEYED_POINTS = uint32_t(1) << 15;
constexpr size_t KEPT_CHECKS = 8;

}  // namespace structure
