// The log of a density at many locations, each within tol of the exact
// log-density (absolute in the log, the same as relative in the density),
// also where the density underflows double precision (far from every point)
// or is exactly 0 (outside every Epanechnikov support: -Inf).
//
// The density itself comes from the evaluation of the method asked for, at a
// tolerance whose log is tol; where its sum is too small for double
// precision to carry that accuracy (below 1e-270 of the largest weighted
// kernel factor), the log of the sum is computed afresh at that location: a
// search of the density tree for the largest weighted kernel term, then the
// tree's terms summed relative to it, nodes settled from their kernel bounds
// while their share of the error allows, all in the log domain.
#pragma once

#include "treecore/operations/Operations.h"
#include "treecore/trees/BallTreeDensity.h"

namespace logdensity {

// log p at every point of `locations`, written to out in the locations'
// input order, for a density of non-negative weights (settings.log is
// ignored, settings.absTol must be 0). Leave-one-out as for
// operations::evaluate (every weight below 1). The same bits on any number
// of threads.
void evaluate(const BallTreeDensity& density, const BallTree& locations, double* out,
              const operations::EvaluateSettings& settings);

// The relative tolerance on the density that gives log values within tol:
// 1 - exp(-tol), so that |log(estimate / exact)| <= tol (tol <= 0: exact).
double densityTolerance(double tol);

}  // namespace logdensity
