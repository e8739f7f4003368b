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

#include "treecore/trees/BallTreeDensity.h"

namespace logdensity {

// log p at every point of `locations`, each within tol, for a density of
// non-negative weights: out holds on entry the density at the locations (in
// their input order) as an evaluation of either method gives it within
// relative error densityTolerance(tol) and no absolute tolerance, and
// receives the logs in its place. Leave-one-out as for that evaluation
// (every weight below 1). The same bits on any number of threads.
void fromValues(const BallTreeDensity& density, const BallTree& locations, double* out, double tol,
                bool leaveOneOut, unsigned threads);

// The relative tolerance on the density that gives log values within tol:
// 1 - exp(-tol), so that |log(estimate / exact)| <= tol (tol <= 0: exact).
double densityTolerance(double tol);

}  // namespace logdensity
