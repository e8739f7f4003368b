// Shared helpers of the plug-in tests that run through the embedded host.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "host/embedded/EmbeddedHost.h"

namespace dt_test {

using embedded::Array;

// The adapter's identifier for malformed input.
inline const std::string BAD_INPUT = "densitytrees:badInput";

// Identifiers of the plug-ins' fixed messages: argument and output counts,
// and what is not supported (kernel types, the density class, methods).
inline const std::string USAGE = "densitytrees:usage";
inline const std::string UNSUPPORTED = "densitytrees:unsupported";

// Calls the plug-in and expects an error whose message contains `expected`,
// with identifier `id` (by default that of the count messages).
inline void expectError(embedded::Plugin& plugin, int nlhs, const std::vector<const mxArray*>& inputs,
                        const std::string& expected, const std::string& id = USAGE) {
  try {
    plugin.call(nlhs, inputs);
  } catch (const embedded::HostError& e) {
    EXPECT_NE(std::string(e.what()).find(expected), std::string::npos)
        << plugin.name() << ": got \"" << e.what() << "\", expected \"" << expected << "\"";
    EXPECT_EQ(e.id(), id) << plugin.name() << ": " << e.what();
    return;
  }
  ADD_FAILURE() << plugin.name() << ": expected an error containing \"" << expected << "\"";
}

// A density structure built by the densityBuild plug-in.
inline Array buildDensity(size_t D, size_t N, const std::vector<double>& points,
                          const std::vector<double>& weights, const std::vector<double>& bandwidths,
                          double type = 0) {
  embedded::Plugin build("densityBuild");
  const size_t bwCols = D == 0 ? 1 : bandwidths.size() / D;
  Array p = embedded::doubleMatrix(D, N, points);
  Array w = embedded::doubleMatrix(1, N, weights);
  Array bw = embedded::doubleMatrix(D, bwCols, bandwidths);
  // densityBuild refuses other kernel types: such a density is one built as
  // Gaussian whose "type" field was then edited.
  const bool known = type > -1 && type < 3;
  Array t = embedded::scalar(known ? type : 0);
  auto out = build.call(1, {p.get(), w.get(), bw.get(), t.get()});
  if (!known) mxSetField(out[0].get(), 0, "type", mxCreateDoubleScalar(type));
  return std::move(out[0]);
}

// A ball-tree structure built by the ballTreeBuild plug-in.
inline Array buildBallTree(size_t D, size_t N, const std::vector<double>& points,
                           const std::vector<double>& weights) {
  embedded::Plugin build("ballTreeBuild");
  Array p = embedded::doubleMatrix(D, N, points);
  Array w = embedded::doubleMatrix(1, N, weights);
  auto out = build.call(1, {p.get(), w.get()});
  return std::move(out[0]);
}

// A copy of structure s with entry i of double field `name` set to v.
inline Array withValue(const mxArray* s, const char* name, size_t i, double v) {
  Array c = embedded::copy(s);
  static_cast<double*>(mxGetData(mxGetField(c.get(), 0, name)))[i] = v;
  return c;
}

// A 1 x n cell row holding copies of the arrays.
inline Array cellOf(std::initializer_list<const mxArray*> arrays) {
  std::vector<Array> copies;
  for (const mxArray* a : arrays) copies.push_back(embedded::copy(a));
  return embedded::cellRow(std::move(copies));
}

// Expects the last call to have left no array or block behind.
inline void expectNoLeak() {
  EXPECT_EQ(embedded::lastCall().leakedArrays, 0u);
  EXPECT_EQ(embedded::lastCall().leakedBlocks, 0u);
}

}  // namespace dt_test
