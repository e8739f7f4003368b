// BallTree: a binary space-partitioning tree over N weighted points in D
// dimensions, held as a view over plain arrays.
//
// A view owns no memory. Its pointers point into arrays owned by someone else
// (a host structure, or a TreeStorage), and it is valid exactly as long as those
// arrays live and keep their size. Copying a view copies the pointers: the copy
// sees and writes the same arrays. A view is a plain record of sizes and
// pointers, with no virtual functions: construction and upkeep are written
// once for both view types (TreeBuild.h) and take the operations of the type
// they are called on, so a BallTree copied out of a density, or a reference
// to a density's ball-tree part, builds and updates the ball-tree arrays only.
//
// Node slots: a tree over N points has 2N slots. Slots N .. 2N-1 are the leaves,
// one point each; slot 0 is the root; for N >= 2 the internal nodes occupy
// slots 0 .. N-2 and slot N-1 is never used. Every child has a larger slot than
// its parent, so visiting slots from high to low is a bottom-up order.
#pragma once

#include <cstddef>
#include <cstdint>

class BallTree {
 public:
  using index = uint32_t;

  // The link value a leaf holds in `rightch`: all 32 bits set.
  static constexpr index NO_CHILD = 0xFFFFFFFFu;

  // Field names of the host structure form, in their stored order.
  static constexpr int nfields = 10;
  static const char* const FIELD_NAMES[nfields];

  // An empty view: no points, null arrays, nextNode = 1.
  BallTree() = default;

  // Statistics of one node from its two children: box and weight.
  void calcStats(index node);
  // Exchange the point data held in two leaf slots.
  void swap(index i, index j);

  // Construction. The leaf half (leaf columns of centers, leaf weights) must be
  // filled and N >= 1; buildTree sets the leaf links and perm and builds.
  void buildTree();
  void buildBall(index low, index high, index root);
  index most_spread_coord(index low, index high) const;
  void select(index dim, index k, index low, index high);

  // Upkeep: the shape and leaf order stay, statistics are recomputed.
  // w holds N weights and delta D x N offsets, both in input order.
  // Both do nothing on an empty tree.
  void changeWeights(const double* w);
  void movePoints(const double* delta);

  // Copies points (D x N, column-major) into the leaf columns of centers and
  // the first N weights into the leaf entries of weights: the leaf half of a
  // freshly written structure.
  void fillLeaves(const double* points, const double* w);

  // Box distances from a point x (D doubles) to node's box, both squared:
  // to the nearest point of the box (0 inside it) and to the farthest corner.
  // Each coordinate's distance is multiplied by `scale` (a power of 2, so
  // exact) before it is squared: the square of the distance times scale.
  double minDist(index node, const double* x, double scale = 1.0) const;
  double maxDist(index node, const double* x, double scale = 1.0) const;
  // Of nodes i and j of this tree, the one whose centre is nearer to the
  // centre of node k of other; i when j or k is NO_CHILD, j on a tie.
  index closer(index i, index j, const BallTree& other, index k) const;
  bool isLeaf(index node) const { return node >= N; }
  // Slot N - 1, which a tree of two or more points never uses: passes over
  // the internal slots skip it.
  bool isUnusedSlot(index node) const { return node == N - 1 && N > 1; }
  index leafCount(index node) const { return upper[node] - lower[node] + 1; }
  // Column i of a D-row per-node array.
  const double* centerOf(index i) const { return centers + size_t(i) * D; }
  const double* rangeOf(index i) const { return ranges + size_t(i) * D; }

  index D = 0;                // dimension of the points
  index N = 0;                // number of points
  double* centers = nullptr;  // D x 2N: box centre per node; the point for a leaf
  double* ranges = nullptr;   // D x 2N: box half-width per node; 0 for a leaf
  double* weights = nullptr;  // 2N: point weight, or the sum over a node's points
  index* leftch = nullptr;    // 2N: left child; a leaf holds its own slot
  index* rightch = nullptr;   // 2N: right child; a leaf holds NO_CHILD
  index* lower = nullptr;     // 2N: first leaf slot below the node
  index* upper = nullptr;     // 2N: last leaf slot below the node (inclusive)
  index* perm = nullptr;      // 2N: leaf slot -> 0-based input index; 0 below N
  index nextNode = 1;         // next internal slot handed out by construction
};
