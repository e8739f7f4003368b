// The campaign's weight-scale rows: a valid call of a plug-in, then the same
// call with the weights of its densities multiplied by 40, 1e3, 1e300 and
// 1e-310 (each density built again by densityBuild from its leaves, with the
// same variates), whose outputs must be those of the first call as the
// plug-in's definition scales them, or a refusal with a message.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "fuzz/fuzzPlugins.h"

namespace fuzz {

constexpr double WEIGHT_SCALES[] = {40.0, 1e3, 1e300, 1e-310};

struct WeightScaleRow {
  std::string plugin;
  // The inputs whose densities are scaled (a cell scales every density it holds).
  std::vector<size_t> densities;
  // Adapts a valid call of the plug-in's table entry to the row (for example
  // adds an option); false skips the call.
  std::function<bool(Call&)> adapt;
  // "" when `got`, the outputs of the call with weights times `scale`, is what
  // `want`, those of the call as made, scales to.
  std::function<std::string(const Call& call, const std::vector<embedded::Array>& want,
                            const std::vector<embedded::Array>& got, double scale)>
      compare;
};

// The rows, one or more per plug-in.
const std::vector<WeightScaleRow>& weightScaleRows();

// The call with the weights of the densities at `row.densities` times scale.
Call withScaledWeights(const Call& call, const WeightScaleRow& row, double scale);

}  // namespace fuzz
