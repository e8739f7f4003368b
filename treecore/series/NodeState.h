// The per-node state of a weighted tree that the series method's walks read:
// the points laid out for the vector loops, the weights and their sums per
// node, the weighted means and variances, and, computed the first time a walk
// asks for them, each node's radius, far-field moments, the truncation tails
// of its points and its Epanechnikov moments.
//
// Lazily computed entries follow one scheme: each slot has an atomic that
// says what of it is ready (read without a lock), and a thread that needs
// more takes the slot's lock (one of a fixed pool), looks again, computes,
// and publishes with release order. Whichever thread computes an entry, it
// is the same bits, so a walk reads the same values on any number of threads,
// and a state kept between calls (series/DensitySetup.h) gives the same
// results as a fresh one.
//
// A NodeState owns what it holds and refers to no tree: the operations that
// read the tree (its node centres and leaf ranges) take the view, which must
// hold the tree the state was made from (the same contents; a state kept
// between calls is used with each call's view).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "treecore/series/EpanechnikovMoments.h"
#include "treecore/series/GaussSeries.h"
#include "treecore/trees/BallTree.h"

namespace series {

class NodeState {
 public:
  using index = BallTree::index;
  static constexpr index NONE = BallTree::NO_CHILD;

  // Far-field moments are kept for nodes of at least this many points.
  static constexpr index KEEP_MOMENTS = 512;

  // The points of `tree` dimension-major in leaf order (coordinate d of leaf
  // N + j at x[d * N + j]) and the weights w (one per leaf, in leaf order;
  // empty: a tree whose points are locations only, without sums), with the
  // loops over points on `threads` threads.
  NodeState(const BallTree& tree, std::vector<double> weights, unsigned threads);
  NodeState(const NodeState&) = delete;
  NodeState& operator=(const NodeState&) = delete;

  // Per node the mean and variance (per dimension) of its points under the
  // absolute weights, summed bottom-up about the root's centre; a node
  // without weight has mean 0 and variance +infinity.
  void computeSpreads(const BallTree& tree);
  // Offers meanDeviation() (after computeSpreads).
  void useDeviations();
  // The coordinates scaled by invs (D of them) for the Gaussian expansions:
  // u[d * N + j] = x[d * N + j] * invs[d]; radius() measures in these units.
  void scaleCoordinates(const double* invs);
  // Tables of the far-field moments and the tails (which must outlive this
  // state): moments are kept up to `order` for nodes of at least
  // KEEP_MOMENTS points; the tails are those of the expansion's derivatives
  // of order `derivative` (0: the expansion itself; see GaussSeries::tails),
  // and point tails are offered to nodes of minPoints to maxPoints points.
  void useSeries(const BallTree& tree, const GaussSeries& tables, unsigned order, unsigned derivative,
                 index minPoints, index maxPoints);
  // Epanechnikov moment sums (3^D per node, about its centre) for nodes of at
  // least 2 x 3^D points; em must outlive this state.
  void usePolynomials(const BallTree& tree, const EpanechnikovMoments& em);

  const index D, N;
  std::vector<double> x;          // D x N, leaf order
  std::vector<double> w, wAbs;    // N, leaf order
  std::vector<double> W, Wabs;    // 2N: sums of w and |w| below each node
  std::vector<double> mean, var;  // D per node, after computeSpreads
  std::vector<double> invs, u;    // D, and D x N, after scaleCoordinates
  const GaussSeries* gs = nullptr;

  // The largest scaled distance of node n's points from its centre (with a
  // margin for the rounding of the scaled coordinates; 0 for a leaf).
  double radius(const BallTree& tree, index n) const;
  // The far-field moments A_k = sum_j w_j delta_j^alpha_k / alpha_k! of node
  // n's points about its centre (scaled units), for the terms of order p at
  // least: kept ones (extended as needed, at least doubling), or summed into
  // `own` (terms(p) doubles) for a node whose moments are not kept. scratch:
  // dt::sourceScratchSize of the kept order's terms, temp: that many terms.
  const double* moments(const BallTree& tree, index n, unsigned p, double* own, double* temp,
                        double* scratch) const;
  // Per dimension the mean absolute deviation of node n's points from its
  // mean under the absolute weights, sum_j |w_j| |x_j - mean| / W, shrunk
  // by a margin for its rounding (D values; 0 without weight).
  const double* meanDeviation(const BallTree& tree, index n) const;
  // Whether node n has Epanechnikov moments.
  bool keepsPolynomial(index n) const { return em != nullptr && polySlot[n] != NONE; }
  // Whether node n's moments are kept.
  bool keepsMoments(index n) const { return momentSlot.size() > n && momentSlot[n] != NONE; }
  // sum_j |w_j| tail_p(sqrt(2) |delta_j|) over node n's points, p = 0 ..
  // maxOrder (with a margin for rounding), for nodes offered point tails;
  // null for others. scratch: GaussSeries::TAIL_LANES x (maxOrder + 1).
  const double* pointTails(const BallTree& tree, index n, double* scratch) const;
  // The tails (as tails() gives them) at sqrt(2) and at 2 times node n's
  // radius, one after the other (2 x (maxOrder + 1) values): kept for the
  // nodes offered point tails, computed into `own` (as many values) for
  // others.
  const double* radiusTails(const BallTree& tree, index n, double* own) const;
  // Node n's Epanechnikov moments about its centre, for nodes that have
  // them (null otherwise). scratch: em.count() doubles.
  const double* polynomial(const BallTree& tree, index n, double* scratch) const;

  // The bytes this state holds (its lazily computed entries counted as if
  // all were computed).
  size_t bytes() const;

  // The tails of the expansion's terms (of its derivatives where so set) at
  // distance rho, p = 0 .. maxOrder: the one tails routine of the series
  // method's bounds.
  void tails(double rho, double* tail) const { gs->tails(rho, tail, derivativeTails); }

 private:
  // The striped lock of slot s.
  std::mutex& lockOf(size_t s) const { return locks[s % LOCKS]; }
  static constexpr size_t LOCKS = 64;

  unsigned threads;
  // Radii: negative until computed.
  std::unique_ptr<std::atomic<double>[]> radii;
  // Kept moments: per node its slot (or NONE); per slot the number of terms
  // summed.
  unsigned momentOrder = 0;
  std::vector<uint32_t> momentSlot;
  std::unique_ptr<double[]> momentPool;
  std::unique_ptr<std::atomic<uint32_t>[]> momentTerms;
  // Point tails: per node its slot; per slot whether computed.
  unsigned derivativeTails = 0;
  std::vector<uint32_t> tailSlot;
  std::unique_ptr<double[]> tailPool;
  std::unique_ptr<std::atomic<uint32_t>[]> tailReady;
  // Radius tails, in the point tails' slots: per slot whether computed.
  std::unique_ptr<double[]> radiusTailPool;
  std::unique_ptr<std::atomic<uint32_t>[]> radiusTailReady;
  // Mean absolute deviations: D per node, and whether computed.
  std::unique_ptr<double[]> deviation;
  std::unique_ptr<std::atomic<uint8_t>[]> deviationReady;
  // Epanechnikov moments.
  const EpanechnikovMoments* em = nullptr;
  std::vector<uint32_t> polySlot;
  std::unique_ptr<double[]> polyPool;
  std::unique_ptr<std::atomic<uint32_t>[]> polyReady;
  mutable std::mutex locks[LOCKS];

  // Sums the moments of terms [from, count) of node n into A.
  void sumMoments(const BallTree& tree, index n, size_t from, size_t count, double* A, double* temp,
                  double* scratch) const;
};

// The direct sums of a node pair in blocks: block(jBegin, jEnd, iBegin,
// iCount) over the points j0 .. j0 + nd - 1 of the density node and the
// locations i0 .. i0 + na - 1 of the location node (slots within their trees'
// leaf layouts). Where the pair holds a point's pair with itself (selfPairs:
// the two trees are the same, leaving one out), each location is summed alone
// over the points before and after its own slot. Empty blocks are not called.
template <class Block>
void directBlocks(BallTree::index j0, BallTree::index nd, BallTree::index i0, BallTree::index na,
                  bool selfPairs, Block&& block) {
  if (nd == 0 || na == 0) return;
  if (!selfPairs) {
    block(j0, j0 + nd, i0, na);
    return;
  }
  for (BallTree::index i = i0; i < i0 + na; ++i) {
    if (i < j0 || i >= j0 + nd) {
      block(j0, j0 + nd, i, BallTree::index(1));
    } else {
      if (i > j0) block(j0, i, i, BallTree::index(1));
      if (i + 1 < j0 + nd) block(i + 1, j0 + nd, i, BallTree::index(1));
    }
  }
}

}  // namespace series
