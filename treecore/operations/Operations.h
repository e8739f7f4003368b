// The library's entry for each operation on a density: one call per
// operation, taking the method and its settings in one record, that runs the
// bounds algorithms (evaluation/, gradient/, product/) or the series method
// (series/). The plug-ins' entries read their arguments and call these; so do
// the benchmarks and tests. It is the top of the library: the folders below
// call the algorithms they need directly, never these.
#pragma once

#include <string>

#include "treecore/trees/BallTreeDensity.h"

namespace operations {

// 'bounds': the dual-tree recursion settling node pairs from kernel bounds
// (the defined behaviour); 'series': the budgeted walk with series
// expansions and a hard error bound; 'grid' (evaluation only): Gaussian sums
// with a shared bandwidth in 1 to 3 dimensions on a grid, each value
// certified by its error bound or else evaluated by 'series', and the whole
// call 'series' where the grid does not apply (grid/GridTransform.h);
// 'auto' (evaluation only): 'grid' where it serves the call and its cost
// model says it pays against 'series', else 'series' (planAuto).
enum class Method { Bounds, Series, Grid, Auto };

// The method's name as the hosts spell it: "bounds", "series", "grid",
// "auto".
const char* methodName(Method method);

// Why the grid did not serve a call that considered it ('grid', or 'auto').
enum class GridRefusal {
  None,        // the grid ran, or was not considered
  Kernel,      // a kernel other than the Gaussian
  Bandwidths,  // per-point bandwidths
  Dimension,   // more than 3 dimensions
  Tolerance,   // a tolerance below the grid's range
  Memory,      // the grid would pass its memory cap (or its index range)
  Cost,        // 'auto': the cost model puts 'series' below the grid
};

// A phrase for the host's statistics: "the kernel is not Gaussian", ...
// (empty for None).
const char* refusalText(GridRefusal refusal);

struct EvaluateSettings {
  Method method = Method::Bounds;
  double tol = 0.0;     // relative error allowed (0 or less: exact sums)
  double absTol = 0.0;  // absolute error allowed, on the normalised values
  // The locations are the density's own points (the density itself, a copy
  // of its view or a tree of the same slots): each point's own kernel is left
  // out and its value divided by 1 - its weight.
  bool leaveOneOut = false;
  unsigned threads = 1;  // the values are the same bits on any number
  // The log of the density instead, each value within tol of the exact
  // log-density, far tails and exact zeros (-Inf) included; for non-negative
  // weights, with absTol 0 (LogDensity.h).
  bool log = false;
};

// What one evaluation did.
struct EvaluateStats {
  Method method = Method::Bounds;  // the method that ran: bounds, series or grid
  GridRefusal refusal = GridRefusal::None;
  // The grid's: locations whose grid value its bound certified, and those
  // evaluated again (summed directly, or by the series method).
  size_t certified = 0, toTree = 0;
  size_t gridNodes = 0;  // nodes of the grid
  double spacing = 0.0;  // node spacing, in bandwidths
  int order = 0;         // Lagrange nodes per dimension
};

// The density at every point of `locations`, written to out (locations.N
// doubles) in the locations' input order. Both trees must have the same
// dimension and at least one point, and the density a kernel type of 0, 1 or
// 2. 'bounds': each value within tol of the exact sum for non-negative
// weights of any sum (and within absTol where that settles more); 'series':
// within tol x exact + absTol for non-negative weights of any sum; 'grid'
// and 'auto': as 'series'. Where the series method cannot sum the kernel at
// the density's widths, 'series', 'grid' and 'auto' run 'bounds'.
EvaluateStats evaluate(const BallTreeDensity& density, const BallTree& locations, double* out,
                       const EvaluateSettings& settings);

// The choice of 'auto', by a cost model of the two methods on one thread
// (its constants in Operations.cpp, measured by bench/autoBench.cpp): the
// series method at a cost per density point and one per location that grows
// with the density's size; the grid at a cost per point and location and
// one per multiply-add, as its own layout counts them (grid::cost). The grid
// is chosen when it serves the call within its memory cap and costs less
// than the series method. The layout is skipped where a floor of the
// grid's cost (its points alone) is above the series cost (then 'series',
// for cost), or a ceiling (one grid over the data's box at the grid's
// finest plan) is below it (then 'grid', its memory checked as it runs).
struct AutoPlan {
  Method method = Method::Series;  // Grid or Series
  GridRefusal refusal = GridRefusal::None;
  // The model's seconds; gridCost the floor or the ceiling where the grid
  // was not laid out.
  double seriesCost = 0.0, gridCost = 0.0;
  bool laidOut = false;                             // whether grid::cost ran
  size_t gridNodes = 0, grids = 0, gridMemory = 0;  // what grid::cost said (where it ran)
  double gridWork = 0.0;                            // its multiply-adds
};
AutoPlan planAuto(const BallTreeDensity& density, const BallTree& locations,
                  const EvaluateSettings& settings);

struct GradientSettings {
  Method method = Method::Bounds;
  // 'bounds': the density within relative tolEval, each node pair's terms
  // from the midpoint of bounds of norm at most tolGrad. 'series': every
  // entry within tolGrad x the sum of its terms' absolute values (the
  // density's accuracy follows from tolGrad; tolEval is not needed).
  double tolEval = 0.0, tolGrad = 0.0;
  BallTreeDensity::Gradient kind = BallTreeDensity::Position;
  bool leaveOneOut = false;  // as for evaluate
  unsigned threads = 1;
};

// Why the gradient of `kind` is not computed for a density of kernel `type`
// by `method` (empty when it is), naming the density as densityName (for
// example "the density (argument 1)"): the series method computes the
// position and bandwidth gradients only; only the Gaussian kernel's
// bandwidth entries are variances, and only the Gaussian and Laplacian
// weight terms are kernel values.
std::string gradientKindProblem(uint32_t type, BallTreeDensity::Gradient kind, Method method,
                                const std::string& densityName);

// Adds the gradient of L = sum_i u_i log p(y_i) over the locations' points
// y_i (weights u_i) to gradD (with respect to the density's positions,
// Gaussian variances or weights: D x N, or 1 x N for Weight, input order),
// and the location-side sums to gradA (D x M or 1 x M); either may be null.
// The kind must be one gradientKindProblem accepts. The same bits on any
// number of threads.
void gradient(const BallTreeDensity& density, const BallTree& locations, double* gradD, double* gradA,
              const GradientSettings& settings);

struct IntegralSettings {
  Method method = Method::Bounds;
  double tol = 0.0;
  unsigned threads = 1;  // used by 'series'
};

// The integral of (p1 - p2)^2 for two Gaussian densities of one dimension
// ('series': both with shared bandwidths).
double squaredDifferenceIntegral(const BallTreeDensity& p1, const BallTreeDensity& p2,
                                 const IntegralSettings& settings);

}  // namespace operations
