/*
 * Checks how plug-in outputs respond when the density weights of a call are multiplied by a
 * constant. A row from weightScaleRows first adapts a valid call, withScaledWeights then makes a
 * scaled copy of it, and the row's comparer judges the two sets of outputs. Comparers take the
 * unscaled call, because they read its tolerances and, for log values, its original weights. They
 * return an empty string on agreement and otherwise describe a mismatch.
 */
#include "fuzz/weightScales.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "fuzz/fuzzReferences.h"

namespace fuzz {

namespace {

std::string text(double x) {
  char s[32];
  std::snprintf(s, sizeof s, "%.6g", x);
  return s;
}

// A density structure built again from its leaves with its weights times scale.
Value scaledDensity(const Value& density, double scale) {
  reference::Density r = leavesOf(density);
  for (double& w : r.weights) w *= scale;
  embedded::Plugin build("densityBuild");
  // Exactly D bandwidths mean one column shared by all points; otherwise there is one column per
  // point. With N = 1 both readings give a single column.
  const size_t cols = r.bandwidths.size() == r.D ? 1 : r.N;
  embedded::Array p = embedded::doubleMatrix(r.D, r.N, r.points);
  embedded::Array w = embedded::doubleMatrix(1, r.N, r.weights);
  embedded::Array bw = embedded::doubleMatrix(r.D, cols, r.bandwidths);
  embedded::Array t = embedded::scalar(r.type);
  auto out = build.call(1, {p.get(), w.get(), bw.get(), t.get()});
  return Value::from(out[0].get());
}

bool isFull(const Value& v) { return v.kind == Value::Struct && v.field("cholesky") != nullptr; }

// Every entry of got within allowed of want times factor (NaN where want is,
// infinities equal).
std::string compareScaled(const mxArray* want, const mxArray* got, double factor, double relative,
                          const char* what) {
  const std::vector<double> a = embedded::doubles(want), b = embedded::doubles(got);
  if (a.size() != b.size()) return std::string(what) + ": sizes differ";
  // The allowance is relative to the largest finite expected entry, not to each entry, so small
  // entries are not held to their own size. Entries 2 and 1e-9 with factor 40 and relative 1e-6
  // are both allowed about 8e-5.
  double largest = 0;
  for (double v : a)
    if (std::isfinite(v * factor)) largest = std::max(largest, std::fabs(v * factor));
  for (size_t k = 0; k < a.size(); ++k) {
    const double expected = a[k] * factor;
    // NaN and infinity need their own branches: a NaN difference fails the <= test, and infinity
    // minus infinity is NaN. A product that overflows counts as an expected infinity.
    const bool same = std::isnan(expected)   ? std::isnan(b[k])
                      : std::isinf(expected) ? b[k] == expected
                                             : std::fabs(b[k] - expected) <= relative * largest + 1e-300;
    if (!same)
      return std::string(what) + " entry " + std::to_string(k + 1) + " is " + text(b[k]) + " where " +
             text(expected) + " is expected";
  }
  return "";
}

// Log-densities: log p moves by log(scale), and leaving point i out, by
// log(1 - w_i) - log(1 - scale w_i) too.
std::string compareLogs(const Call& call, const std::vector<embedded::Array>& want,
                        const std::vector<embedded::Array>& got, double scale) {
  // Options come in name and value pairs, so an even count means density and tolerance without
  // locations, and an odd count puts locations between them. This decides where the tolerance is
  // read.
  const bool own = call.inputs.size() % 2 == 0;
  const double tol = std::max(0.0, call.inputs[own ? 1 : 2].num[0]);
  const reference::Density dens = leavesOf(call.inputs[0]);
  const std::vector<double> a = embedded::doubles(want[0].get()), b = embedded::doubles(got[0].get());
  if (a.size() != b.size()) return "log values: sizes differ";
  for (size_t k = 0; k < a.size(); ++k) {
    double expected = a[k] + std::log(scale);
    // With weight 0.01 and scale 40 the shift is log 40 + log 0.99 - log 0.6, about 4.19. The last
    // term is finite only while the scaled weight stays below 1.
    if (own) expected += std::log1p(-dens.weights[k]) - std::log1p(-scale * dens.weights[k]);
    // Minus infinity is matched by equality, since subtracting two of them gives NaN.
    const bool same = a[k] == -INFINITY
                          ? b[k] == -INFINITY
                          : std::fabs(b[k] - expected) <= 2 * tol + 1e-9 * (1 + std::fabs(expected));
    if (!same)
      return "log value " + std::to_string(k + 1) + " is " + text(b[k]) + " where " + text(expected) +
             " is expected";
  }
  return "";
}

// The log-likelihood's gradients: with separate locations, positions and
// variances do not move and the weights' gradient scales as 1 / scale;
// leaving each point out (the locations' weights are the density's),
// positions and variances scale with it and the weights' do not.
std::string compareGradients(const Call& call, const std::vector<embedded::Array>& want,
                             const std::vector<embedded::Array>& got, double scale) {
  // Four inputs are the density, two tolerances and the variable's name; separate locations add a
  // fifth and move both tolerances along by one.
  const bool own = call.inputs.size() == 4;
  const bool weight = call.inputs.back().chars == "weight";
  const double tolEval = std::max(0.0, call.inputs[own ? 1 : 2].num[0]);
  const double tolGrad = std::max(0.0, call.inputs[own ? 2 : 3].num[0]);
  const double relative = 1e-6 + 2 * tolEval + 2 * tolGrad;
  // At scale 40, leaving points out gives factors 40 and 40, or 1 and 1 for weights. Separate
  // locations give 1 and 1, or 0.025 and 1 for weights.
  const double factors[2] = {own ? (weight ? 1 : scale) : (weight ? 1 / scale : 1),
                             own && !weight ? scale : 1.0};
  const char* what[2] = {"gradDensity", "gradLocations"};
  for (size_t side = 0; side < want.size() && side < got.size(); ++side)
    if (std::string problem =
            compareScaled(want[side].get(), got[side].get(), factors[side], relative, what[side]);
        !problem.empty())
      return problem;
  return "";
}

// Samples: the same variates give the same labels and points, but for rare
// candidates whose running sums round to the other side of a variate.
std::string compareSamples(const Call&, const std::vector<embedded::Array>& want,
                           const std::vector<embedded::Array>& got, double) {
  const std::vector<double> a = embedded::doubles(want[0].get()), b = embedded::doubles(got[0].get());
  const size_t D = mxGetM(want[0].get()), Np = mxGetN(want[0].get());
  if (a.size() != b.size()) return "points: sizes differ";
  std::vector<uint32_t> la, lb;
  if (want.size() > 1 && got.size() > 1) {
    la = embedded::uint32s(want[1].get());
    lb = embedded::uint32s(got[1].get());
  }
  // Labels per sample; zero when either call returned no labels, so that only points are compared.
  const size_t rows = Np == 0 ? 0 : la.size() / Np;
  size_t differ = 0;
  for (size_t s = 0; s < Np; ++s) {
    bool same = true;
    for (size_t d = 0; d < D; ++d)
      same = same && std::fabs(a[s * D + d] - b[s * D + d]) <= 1e-9 * (1 + std::fabs(a[s * D + d]));
    for (size_t i = 0; i < rows; ++i) same = same && la[s * rows + i] == lb[s * rows + i];
    differ += same ? 0 : 1;
  }
  // Integer division with a floor of one: 100 samples may have 5 that differ, 10 samples may have
  // 1.
  if (differ > std::max<size_t>(1, Np / 20))
    return std::to_string(differ) + " of " + std::to_string(Np) +
           " samples differ from the normalised call's";
  return "";
}

}  // namespace

Call withScaledWeights(const Call& call, const WeightScaleRow& row, double scale) {
  Call c = call;
  for (size_t at : row.densities) {
    // An input the call does not have is skipped, so a row may name optional ones.
    if (at >= c.inputs.size()) continue;
    Value& v = c.inputs[at];
    if (v.kind == Value::Cell)
      for (Value& cell : v.cells) cell = scaledDensity(cell, scale);
    else
      v = scaledDensity(v, scale);
  }
  return c;
}

const std::vector<WeightScaleRow>& weightScaleRows() {
  static const std::vector<WeightScaleRow> rows = [] {
    std::vector<WeightScaleRow> t;
    // densityEvaluate with 'Log', true (and the method the call chose).
    t.push_back({"densityEvaluate",
                 {0},
                 [](Call& c) {
                   if (isFull(c.inputs[0])) return false;
                   // The leading inputs are kept as they are and only whole pairs are added after
                   // them, which preserves the parity that compareLogs relies on.
                   const size_t first = c.inputs.size() % 2 == 1 ? 3 : 2;
                   std::vector<Value> kept(c.inputs.begin(), c.inputs.begin() + long(first));
                   // Options other than Method are dropped, including any earlier Log, so Log
                   // appears once in the adapted call.
                   for (size_t k = first; k + 1 < c.inputs.size(); k += 2)
                     if (c.inputs[k].chars == "Method") {
                       kept.push_back(c.inputs[k]);
                       kept.push_back(c.inputs[k + 1]);
                     }
                   kept.push_back(Value::text("Log"));
                   kept.push_back(Value::scalar(1));
                   c.inputs = kept;
                   return true;
                 },
                 compareLogs});
    t.push_back({"densityGradient", {0}, [](Call& c) { return !isFull(c.inputs[0]); }, compareGradients});
    for (const char* name :
         {"gibbsProduct1", "gibbsProduct2", "gibbsProductMultiscale1", "gibbsProductMultiscale2"})
      t.push_back({name, {0}, [](Call&) { return true; }, compareSamples});
    return t;
  }();
  return rows;
}

}  // namespace fuzz
