// The log-likelihood gradient's terms at locations where the density is too
// small for double precision: every term there is a kernel over the density,
// a ratio of two sums that underflow together (0 / 0), so both methods leave
// such locations out of their sums (their density taken as infinite) and
// add their terms from here, each ratio computed in the log domain.
#pragma once

#include <vector>

#include "treecore/trees/BallTreeDensity.h"

namespace gradientterms {

// A location whose density sum (unnormalised; leaving one out, the other
// points' sum) is below this has its terms computed here: far above what a
// sum loses to terms that underflow, far below any sum a tolerance can tell
// apart from its bounds.
constexpr double SMALL_SUM = 1e-270;

// Adds the terms of every location flagged in `small` (one flag per location,
// in the locations' input order) to gradD and gradA (either may be null),
// laid out as the gradient's outputs: D entries per point (one for Weight),
// in input order. Each location meets every density point (but its own when
// leaving one out, where the locations are the density's own points); each
// term's kernel over the location's density is exp(log(w_j K_ij) - log p_i),
// log p_i by log-sum-exp over the same terms. A location where the density
// is exactly 0 (outside every Epanechnikov support) has no gradient: its own
// entries and every density entry become NaN.
void addLogDomainTerms(const BallTreeDensity& density, const BallTree& locations,
                       const std::vector<char>& small, double* gradD, double* gradA,
                       BallTreeDensity::Gradient kind, bool leaveOneOut);

}  // namespace gradientterms
