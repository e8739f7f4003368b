// The grid method: Gaussian sums with a shared bandwidth in 1 to 3
// dimensions on a regular grid, each value carrying a rigorous absolute
// error bound, and every value the grid cannot certify evaluated by the
// series method.
//
// In bandwidth units (each coordinate over the square root of its variance)
// the points are spread to the grid nodes around them by tensor-product
// Lagrange interpolation on P equispaced nodes (spacing delta, the point in
// the stencil's central cell), the node charges are convolved with
// exp(-t^2/2) by one pass per dimension cut off at radius R, and the result
// is interpolated to each location by the same Lagrange stencil. The pair
// kernel computed is thus the interpolant of the Gaussian in both the source
// and the target coordinate, with the cut-off, and it factorises over the
// dimensions. Per dimension and per pair of cells n cells apart its error is
// at most
//   delta^P w_P / P! (Env_P(d1) + Lambda_P Env_P(d2)) + Lambda_P^2 g(cut)
// (w_P the largest nodal polynomial on the central cell in node units,
// Lambda_P the Lebesgue constant there, Env_P(u) = sup_{|t| >= u}
// |He_P(t)| exp(-t^2/2), which bounds the P-th derivative of the Gaussian;
// d1 the distance from the source cell to the target stencil, d2 between the
// stencils; the last term where the stencils reach past the cut-off). The
// dimensions combine by telescoping the product of kernels, and the bound at
// a location is a positive separable convolution of the absolute weights
// with those tables, plus a rounding term (below) and the absolute weight
// beyond the tables' reach times the kernel there; it is taken on blocks of
// 4 cells a dimension, each table the largest over the cell offsets two
// blocks hold, which bounds every cell in them.
//
// The constants are upper bounds proven on intervals, not samples: w_P and
// Lambda_P from products of each factor's largest modulus on subintervals of
// the cell, Env_P from the exact Taylor form He_P(c + s) = sum_k C(P,k)
// He_k(c) s^(P-k) on intervals up to a point beyond which |He_P| exp(-t^2/2)
// is decreasing (past the largest zero of He_{P+1}, below sqrt(4P + 6)).
//
// Rounding model: IEEE double, unit roundoff u = 2^-53, no underflow that
// matters at the weights of one point (weights and values are normal
// doubles). Every value is a sum of products of computed Lagrange weights,
// kernel samples and weights, each term through at most K roundings (K = N
// + D(6P + 2 r + 16) + 16, r the cut-off in nodes), so its error is at
// most gamma_K = K u / (1 - K u) times the same sum of absolute values, which
// the bound convolves separately; the coordinates' own rounding moves each
// scaled separation by at most 8 u times the grid's extent, bounded by the
// Gaussian's largest slope; the bound itself is inflated by a relative
// 1e-8 for its own rounding.
//
// A location is certified when its bound E satisfies E <= tol x (|value| -
// E) + absTol (on the normalised values), which holds the series method's
// guarantee |value - exact| <= tol x |exact| + absTol. The others are summed
// directly over every point when they are few (up to 512), and by the
// series method otherwise. Where the grid does
// not apply (another kernel, per-point bandwidths, D > 3, tol below 1e-7,
// grids beyond the memory cap, coordinates too far apart for the grid's
// indices), the whole call is the series method.
//
// The grid follows the data: the points are split into groups wherever some
// dimension has a gap of more than twice the bound's reach between them (so
// one far outlier, or clusters far apart at a narrow bandwidth, get small
// grids of their own instead of one over the empty box), and each group has
// a dense grid over its points' stencils and the stencils of the locations
// within its reach. A location is within reach of at most one group; every
// other point is beyond the bound's tables, inside the far term. The groups
// are taken one after another.
//
// Threads: the spreading runs in fixed chunks of points in slot order, each
// into a grid of its own, then every node sums the chunks in chunk order;
// the passes, the interpolation, the bound and the direct sums split work
// whose every output is computed the same way, so the values are the same
// bits on any number of threads. The passes, spreading, interpolation and
// placement run in vector loops dispatched to the processor's unit
// (GridKernels.h). The loops check parallel::stopRequested() at a coarse
// grain; an interrupted call returns with its outputs unfinished.
#pragma once

#include <cstddef>
#include <cstdint>

#include "treecore/trees/BallTreeDensity.h"

namespace grid {

struct Settings {
  double tol = 0.0;     // relative error allowed
  double absTol = 0.0;  // absolute error allowed, on the normalised values
  unsigned threads = 1;
  // The locations are the density's own points (this view, a copy of it or
  // a tree of the same slots): each point's own kernel is left out and its
  // value divided by 1 - its weight.
  bool leaveOneOut = false;
  // The largest memory the grid's arrays may take (two dense grids per group
  // of points, over the group's points and the locations within the
  // cut-off's reach of them, summed over the groups); beyond it the call is
  // the series method.
  size_t memoryCap = size_t(1) << 30;
  // When set (locations.N doubles each, input order): the grid's own value
  // at every location, before any series evaluation, and its error bound
  // (both normalised; +Inf for a bound where the location's value was not
  // finite). Left unwritten when the grid does not apply.
  double* gridValues = nullptr;
  double* gridBounds = nullptr;
};

struct Stats {
  bool applied = false;  // whether the grid ran (false: the call was the series method)
  size_t certified = 0;  // locations whose grid value is certified
  size_t fallbacks = 0;  // locations evaluated by the series method after the grid
  size_t gridNodes = 0;  // nodes of the grids, over every group of points
  size_t memory = 0;     // bytes the grid method held at its peak
  size_t grids = 0;      // grids: one per group of points far from the others
  double spacing = 0.0;  // node spacing, in bandwidths
  int order = 0;         // Lagrange nodes per dimension
};

// Whether the grid can serve the density at tolerance tol (kernel, bandwidth,
// dimension and tolerance; not yet the memory).
bool applies(const BallTreeDensity& density, double tol);

// The density at every point of `locations`, written to out in the
// locations' input order, each value within tol x |exact| + absTol (as the
// series method: series::evaluate). Both trees must have the same dimension
// and at least one point, and a kernel type of 0, 1 or 2. The values are the
// same bits on any number of threads.
Stats evaluate(const BallTreeDensity& density, const BallTree& locations, double* out,
               const Settings& settings);

// The constants of the bound, for P equispaced nodes at -P/2 + 1 .. P/2 and
// the central cell [0, 1] (P even, 2 to 16): upper bounds on the largest
// |prod_j (x - j)| (nodalMaximum) and on the Lebesgue constant
// max sum_k |L_k(x)| (lebesgueConstant) over the cell, and on
// sup_{|t| >= u} |He_P(t)| exp(-t^2/2) (derivativeEnvelope).
double nodalMaximum(int P);
double lebesgueConstant(int P);
double derivativeEnvelope(int P, double u);

// What evaluate would take for this call, without running it (the points'
// cells, groups and grids are laid out as evaluate lays them out, at about
// 1/20 of the grid's own time): whether the grid serves the call (false:
// the call would be the series method; the rest is then 0), its grids'
// nodes and number, the bytes it would hold at its peak, and the
// multiply-adds of its spreading, passes and interpolation (the fallbacks
// of uncertified locations not counted).
struct Cost {
  bool applies = false;
  size_t gridNodes = 0;
  size_t grids = 0;
  size_t memory = 0;
  double work = 0.0;
};
Cost cost(const BallTreeDensity& density, const BallTree& locations, const Settings& settings);

}  // namespace grid
