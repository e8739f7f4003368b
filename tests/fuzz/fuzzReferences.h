// The campaign's checks of the values a successful call returns: finite
// numbers where they must be, and for small sizes the values of brute-force
// references written here from the inputs (the points, weights and
// bandwidths a structure's leaves hold), within what each plug-in promises.
// Each returns "" or what is wrong.
#pragma once

#include <string>
#include <vector>

#include "fuzz/fuzzPlugins.h"
#include "treecore/referenceKernels.h"

namespace fuzz {

// The kernels a density structure's leaves hold, in input order (leaf slot
// N + j holds input point perm[N + j]). A structure that a call accepted has
// fields of the right sizes and a perm that names every point once; a set of
// locations is read as a ball tree, so its bandwidth field may be anything.
reference::Density leavesOf(const Value& value);

// A built ball tree or density: its leaves hold the input points and
// weights, perm names every point once, and the root's box, weight (and mean)
// are those of all the points.
std::string checkBuiltTree(const Call& call, const mxArray* tree, bool density);
// densityEvaluate: the brute-force sum at every location (or leaving each
// point out), within the tolerance.
std::string checkDensityValues(const Call& call, const mxArray* values);
// ballTreeNearest: distinct indices of points no farther than the distance
// returned, which is the k-th smallest (or the farthest when k > N), at any
// magnitude of the coordinates whose distances are finite.
std::string checkNearest(const Call& call, const std::vector<embedded::Array>& out);
// squaredDifferenceIntegral: the closed form of the integral of the squared
// difference of two Gaussian mixtures, within the tolerance of each of its
// three terms, at any scale of the weights whose products do not overflow.
std::string checkSquaredDifference(const Call& call, const mxArray* value);
// densityGradient: finite wherever the density at every location is positive
// (elsewhere the log-likelihood has no gradient).
std::string checkGradientValues(const Call& call, const std::vector<embedded::Array>& out);
// The samplers: finite samples, and every label a point of its density.
std::string checkSampleValues(const Call& call, const std::vector<embedded::Array>& out);
// reducedSetWeights: weights on the simplex no worse than the start b / sum(b)
// (all zeros for a method without a solver).
std::string checkSimplexWeights(const Call& call, const mxArray* weights);
// Every entry of a double array finite.
std::string checkFinite(const mxArray* a, const char* what);

}  // namespace fuzz
