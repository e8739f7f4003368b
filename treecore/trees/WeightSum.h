// Whether weights are normalised: the bounds evaluation scales its test by a
// total weight above 1, and the build entries warn about weights that do not
// sum to 1.
#pragma once

#include <cmath>

namespace values {

// Whether weights whose sum is `total` sum to 1 but for rounding: within
// 1e-8, far more than the rounding of a sum of the weights of any number of
// points a tree can hold, far less than any weights not meant to be
// normalised.
inline bool sumsToOne(double total) { return std::fabs(total - 1) <= 1e-8; }

}  // namespace values
