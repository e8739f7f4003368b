// The choice among the Gaussian expansions for one (density node, location
// node) pair, shared by the series evaluation and the series gradient sums:
// the cost model, the rounding rule of the expansions, the search for the
// lowest order of each expansion that fits the pair's allowance, and which of
// them (if any) beats a direct sum. The callers keep what differs: the
// geometry and the tails they bound the truncation with, the derivative of
// the kernel they expand (0 for the kernel itself), and what they accumulate
// with the chosen expansion.
//
// For a pair with far-field tails T_d (the density node's), local tails T_a
// and translated tails T2_a (the location node's), and the three bounds'
// factors of farFieldBound, localBound and translatedBound, the error of
// order p is
//   far field:        F (T_d[p] + r(p, n_d) T_d[0])
//   local (p > m):    L (T_a[p - m] + r(p, N) T_a[0])
//   translated:       the far field's of order p - m, plus
//                     T (T2_a[p - m] + r(p, N + terms(p - m)) T2_a[0])
// with r the rounding of the sums (below) and m the derivative's order.
#pragma once

#include <cfloat>
#include <cstddef>

#include "treecore/series/GaussSeries.h"
#include "treecore/trees/BallTree.h"

namespace series {

// Cost model, in rough nanoseconds. A direct point pair costs base + perDim x
// D: its kernel value alone (the density), or the kernel with its D
// derivative terms (the gradient sums), in double or single precision.
struct PairCost {
  double base, perDim;
  double operator()(unsigned D) const { return base + perDim * D; }
};
constexpr PairCost KERNEL_PAIR_COST{0.6, 0.2};
constexpr PairCost KERNEL_PAIR_COST_FLOAT{0.2, 0.07};
constexpr PairCost GRADIENT_PAIR_COST{1.0, 0.4};
constexpr PairCost GRADIENT_PAIR_COST_FLOAT{0.3, 0.1};
// One term of a translation (and per dimension).
constexpr double TERM_COST = 0.5;
constexpr double TERM_COST_PER_DIM = 0.35;
// The far-field and local values at many points at once (the vector loops):
// per point and dimension, and per term.
constexpr double VECTOR_POINT_COST = 1.0;
constexpr double VECTOR_TERM_COST = 0.12;
// Local coefficients and far-field moments from many sources: per source and
// term.
constexpr double SOURCE_TERM_COST = 0.3;
constexpr double MOMENT_TERM_COST = 0.2;
// A density node of more points than this is split rather than summed into a
// local expansion point by point: its children may translate their far
// fields instead.
constexpr BallTree::index LOCAL_SPLIT = 2048;

enum class Expansion {
  None,         // no expansion fits for less than a direct sum
  FarField,     // the density node's far field at the location points
  Translation,  // its far field translated to the location node's local expansion
  Local,        // the density node's points added to the location node's local expansion
};

struct ExpansionChoice {
  Expansion kind = Expansion::None;
  // The far field's order (FarField), or the local expansion's (Translation:
  // from a far field of order minus the derivative's; Local).
  unsigned order = 0;
  double error = 0.0;  // the bound on what the expansion leaves out
};

// The sizes of the pair a choice is made for.
struct ExpansionPair {
  BallTree::index densityPoints, locationPoints;
  bool momentsKept;   // the density node's moments are kept (not summed from its points)
  bool localStarted;  // the location node's local expansion already has terms
};

// What the expansions of one call are: the derivative of the kernel they
// expand and the truncation bounds' constants for it, the highest far-field
// order, the sums per location point, the points of the density, what a
// direct pair costs, and the margins of the bounds' rounding.
struct ExpansionForm {
  unsigned derivative = 0;  // m: 0 the kernel, 1 its first derivatives, 2 its second
  unsigned farOrder = 0;
  unsigned outputs = 1;  // the sums each location point receives (1, or D components)
  double densityPoints = 0;
  PairCost direct = KERNEL_PAIR_COST;
  // The derivative's constant in the far-field and local bounds, and in the
  // translated one (1 for the kernel itself).
  double farFactor = 1.0, translatedFactor = 1.0;
  // Exponents are shrunk, and the bounds grown, by these factors (1: none).
  double shrink = 1.0, grow = 1.0;
};

class ExpansionPlanner {
 public:
  ExpansionPlanner(const GaussSeries& series, unsigned dimensions, const ExpansionForm& form)
      : gs(series), D(dimensions), f(form), allTerms(double(series.terms(series.maxOrder()))) {}

  // Whether some expansion of a single term costs less than a direct sum of
  // the pair: where none does, its truncation bounds are not worth their cost.
  bool worthBounding(const ExpansionPair& pair) const;

  // The bounds' factors, from the squared scaled distances of the density
  // node's centre to the location box (farGap), of the location centre to
  // the density box (localGap) and of the two centres, the density node's
  // absolute weight W and its far field's tail of order 0 at twice its
  // radius (translation). The far field's factor leaves out W: its tails
  // carry the weights.
  double farFieldBound(double farGap) const;
  double localBound(double localGap, double W) const;
  double translatedBound(double centres, double W, double densityTail0) const;

  // The cheapest expansion of the pair whose error is at most `allowed`, from
  // the bounds' factors and the tails (far field: farTails, weighted, to the
  // far-field order; local and translated: the location node's tails of the
  // derivatives at sqrt(2) r and 2 r), or none when a direct sum costs less.
  ExpansionChoice choose(const ExpansionPair& pair, double farBound, double localBound,
                         double translatedBound, const double* farTails, const double* localTails,
                         const double* translatedTails, double allowed) const;

 private:
  // The rounding of an expansion of order p summed from `sources` sources,
  // relative to the series of absolute values: sums of the coefficients over
  // the sources and of the terms, each within (count) eps of the sum of
  // absolute values, which the tail of order 0 bounds; the Hermite
  // recurrences (and the derivatives' factors) lose a factor growing with
  // the order.
  double rounding(unsigned p, double sources) const {
    return 4 * DBL_EPSILON * (sources + allTerms + (D + 4.0) * p + 16) * (p + 2 + f.derivative);
  }
  // The cost of evaluating the local expansion at the location points, where
  // it has no terms yet.
  double firstLocalCost(const ExpansionPair& pair) const;

  const GaussSeries& gs;
  const unsigned D;
  const ExpansionForm f;
  // The terms of the highest order, counted as a double.
  const double allTerms;
};

}  // namespace series
