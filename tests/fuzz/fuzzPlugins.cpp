/*
 * Supplies the table of fuzz cases for the plug-ins: each entry pairs a plug-in name with a
 * generator of random calls and a check of the outputs. A generator builds its inputs as Value
 * trees, plain data that can be altered freely; toArray turns such a tree into a MATLAB array and
 * from reads an array back. Checks return an empty string when all is well and otherwise a
 * description of the problem, testing shapes before they look at contents. Structured inputs such
 * as densities come from running densityBuild and ballTreeBuild themselves, so many generators
 * need those two plug-ins to work. pluginCases joins the entries of makeSpecs and addSpecs and
 * keeps those whose plug-in is in the build.
 */
#include "fuzz/fuzzPlugins.h"

#include <cmath>
#include <cstring>

#include "fuzz/fuzzReferences.h"

namespace fuzz {

// Entries are in column-major order. The list is fitted to the shape: a 2 x 3 value given 4
// numbers gets two zeros at the end, and surplus numbers are cut off, so num holds m * n entries
// afterwards.
Value Value::doubles(size_t m, size_t n, std::vector<double> values) {
  Value v;
  v.kind = Double;
  v.m = m;
  v.n = n;
  v.num = std::move(values);
  v.num.resize(m * n, 0.0);
  return v;
}

// The entries stay doubles in num, so they can hold numbers no uint32 can; the conversion happens
// only in toArray.
Value Value::uint32s(size_t m, size_t n, std::vector<double> values) {
  Value v = doubles(m, n, std::move(values));
  v.kind = Uint32;
  return v;
}

Value Value::text(const std::string& s) {
  Value v;
  v.kind = Char;
  // An empty string becomes 0 x 0, any other a single row.
  v.m = s.empty() ? 0 : 1;
  v.n = s.size();
  v.chars = s;
  return v;
}

Value Value::cell(std::vector<Value> cells) {
  Value v;
  v.kind = Cell;
  v.m = cells.empty() ? 0 : 1;
  v.n = cells.size();
  v.cells = std::move(cells);
  return v;
}

Value Value::structure(std::vector<std::pair<std::string, Value>> fields) {
  Value v;
  v.kind = Struct;
  v.m = v.n = 1;
  v.fields = std::move(fields);
  return v;
}

// Makes a deep copy that does not refer to the array afterwards, recursing through cells and
// fields. The array must not be null, since its size is read at once.
Value Value::from(const mxArray* a) {
  Value v;
  v.m = mxGetM(a);
  v.n = mxGetN(a);
  const mxClassID cls = mxGetClassID(a);
  if (cls == mxDOUBLE_CLASS || cls == mxUINT32_CLASS) {
    v.kind = cls == mxDOUBLE_CLASS ? Double : Uint32;
    const size_t count = v.m * v.n;
    // Both classes are stored as doubles, which hold every uint32 exactly, so nothing is lost on
    // the way in.
    v.num.resize(count);
    for (size_t i = 0; i < count; ++i)
      v.num[i] = cls == mxDOUBLE_CLASS ? static_cast<const double*>(mxGetData(a))[i]
                                       : static_cast<const uint32_t*>(mxGetData(a))[i];
  } else if (cls == mxCELL_CLASS) {
    v.kind = Cell;
    for (size_t i = 0; i < v.m * v.n; ++i) v.cells.push_back(from(mxGetCell(a, i)));
  } else if (cls == mxCHAR_CLASS) {
    v.kind = Char;
    // Only the length of a text is kept, not its characters: a 1 x 4 text reads back as "xxxx". A
    // check that needs the words must use the Value the call was made from.
    v.chars.assign(v.n, 'x');
  } else {
    // Every class not handled above ends here. Anything but a plain structure counts as an Object
    // and keeps its class name, which toArray needs to build it again.
    v.kind = cls == mxSTRUCT_CLASS ? Struct : Object;
    if (v.kind == Object) v.className = mxGetClassName(a);
    for (int f = 0; f < mxGetNumberOfFields(a); ++f) {
      const char* name = mxGetFieldNameByNumber(a, f);
      // Only the first element of a structure array is read.
      v.fields.emplace_back(name, from(mxGetField(a, 0, name)));
    }
  }
  return v;
}

// The first field of that name wins, and null means there is none. The pointer goes into the
// fields vector, so adding or removing fields makes it invalid.
Value* Value::field(const std::string& name) {
  for (auto& f : fields)
    if (f.first == name) return &f.second;
  return nullptr;
}

// The cast only lets both overloads share one search; nothing is modified.
const Value* Value::field(const std::string& name) const { return const_cast<Value*>(this)->field(name); }

// Keeps the entries whose row and column exist in both shapes and fills new places with 0.5. It
// reads num under the old shape, so num must hold m * n entries on entry.
void Value::resize(size_t rows, size_t cols) {
  std::vector<double> out(rows * cols, 0.5);
  // Columns are stored one after another, so a change in rows moves entries: going from 2 x 2 to 3
  // x 2, the entry in the second row and column moves from index 3 to index 4.
  for (size_t j = 0; j < std::min(cols, n); ++j)
    for (size_t i = 0; i < std::min(rows, m); ++i) out[j * rows + i] = num[j * m + i];
  m = rows;
  n = cols;
  num = std::move(out);
}

embedded::Array Value::toArray() const {
  switch (kind) {
    case Double:
      return embedded::doubleMatrix(m, n, num);
    case Uint32: {
      std::vector<uint32_t> u(num.size());
      // The cast drops fractions, so 2.7 is passed as 2.
      for (size_t i = 0; i < num.size(); ++i) u[i] = static_cast<uint32_t>(num[i]);
      return embedded::uint32Matrix(m, n, u);
    }
    case Char:
      return embedded::text(chars);
    case Cell: {
      embedded::Array c(mxCreateCellMatrix(m, n));
      // The shape and the list of cells may disagree: surplus cells are left out, and elements
      // without a cell stay unset. Each converted array is released because the cell array owns
      // its elements from then on.
      for (size_t i = 0; i < cells.size() && i < m * n; ++i)
        mxSetCell(c.get(), i, cells[i].toArray().release());
      return c;
    }
    // Structures and objects are both built as a 1 x 1 structure, whatever m and n say. An object
    // is wrapped only once its fields are filled.
    default: {
      std::vector<const char*> names;
      // These pointers refer to the strings in fields, which must stay unchanged until the
      // structure is created.
      for (const auto& f : fields) names.push_back(f.first.c_str());
      embedded::Array s(mxCreateStructMatrix(1, 1, int(names.size()), names.data()));
      for (const auto& f : fields) mxSetField(s.get(), 0, f.first.c_str(), f.second.toArray().release());
      if (kind == Object) return embedded::object(className, std::move(s));
      return s;
    }
  }
}

// Returns an empty string when class and size both match. A mismatch reads like "points is 2 x 3
// double, expected 2 x 5"; the expected class is not named, so equal sizes in the message mean
// that the class is wrong.
std::string expectShape(const mxArray* a, mxClassID cls, size_t m, size_t n, const char* what) {
  // The test for null must come first, as the lines below read the array. It also lets callers
  // pass the result of mxGetField directly, which is null for an absent field.
  if (a == nullptr) return std::string(what) + " missing";
  if (mxGetClassID(a) != cls || mxGetM(a) != m || mxGetN(a) != n)
    return std::string(what) + " is " + std::to_string(mxGetM(a)) + " x " + std::to_string(mxGetN(a)) + " " +
           mxGetClassName(a) + ", expected " + std::to_string(m) + " x " + std::to_string(n);
  return "";
}

namespace {

// Draws from lo up to but not including hi, one number after another, so the sequence of calls on
// gen decides the values. A count of 0 gives an empty list.
std::vector<double> uniform(std::mt19937_64& gen, size_t count, double lo, double hi) {
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<double> v(count);
  for (double& x : v) x = u(gen);
  return v;
}

// A density structure made by densityBuild from small random inputs; its
// weights sum to 1, as a density's do.
Value randomDensity(std::mt19937_64& gen, size_t D, size_t N, bool perPoint, double type = 0) {
  embedded::Plugin build("densityBuild");
  embedded::Array p = embedded::doubleMatrix(D, N, uniform(gen, D * N, -2, 2));
  // The lower bound of 0.1 keeps the total above zero for any N of at least 1, so the division
  // below is defined.
  std::vector<double> weights = uniform(gen, N, 0.1, 1);
  double total = 0;
  for (double x : weights) total += x;
  for (double& x : weights) x /= total;
  embedded::Array w = embedded::doubleMatrix(1, N, weights);
  // Bandwidths are either one column per point or a single column: for D = 3 and N = 4 that is 3 x
  // 4 or 3 x 1.
  const size_t cols = perPoint ? N : 1;
  embedded::Array bw = embedded::doubleMatrix(D, cols, uniform(gen, D * cols, 0.05, 0.5));
  embedded::Array t = embedded::scalar(type);
  auto out = build.call(1, {p.get(), w.get(), bw.get(), t.get()});
  // The copy is needed because the plug-in's output arrays go away with out when the function
  // returns.
  return Value::from(out[0].get());
}

// A ball-tree structure made by ballTreeBuild from small random inputs.
Value randomBallTree(std::mt19937_64& gen, size_t D, size_t N) {
  embedded::Plugin build("ballTreeBuild");
  embedded::Array p = embedded::doubleMatrix(D, N, uniform(gen, D * N, -2, 2));
  // Unlike the weights in randomDensity, these are passed as drawn, without being scaled to sum to
  // 1.
  embedded::Array w = embedded::doubleMatrix(1, N, uniform(gen, N, 0.1, 1));
  auto out = build.call(1, {p.get(), w.get()});
  return Value::from(out[0].get());
}

// A Gaussian density with a full covariance S = A A' + 0.05 I, made by
// densityBuild(points, weights, S, 'full').
Value fullDensity(std::mt19937_64& gen, size_t D, size_t N) {
  embedded::Plugin build("densityBuild");
  const std::vector<double> A = uniform(gen, D * D, -0.5, 0.5);
  std::vector<double> S(D * D, 0.0);
  for (size_t i = 0; i < D; ++i)
    for (size_t j = 0; j < D; ++j) {
      // A A' is symmetric but can be singular; the 0.05 added on the diagonal makes S positive
      // definite for any A. With D = 1 and A = 0.4, S is 0.16 + 0.05 = 0.21.
      for (size_t k = 0; k < D; ++k) S[i + D * j] += A[i + D * k] * A[j + D * k];
      if (i == j) S[i + D * j] += 0.05;
    }
  std::vector<double> weights = uniform(gen, N, 0.1, 1);
  double total = 0;
  for (double x : weights) total += x;
  for (double& x : weights) x /= total;
  embedded::Array p = embedded::doubleMatrix(D, N, uniform(gen, D * N, -2, 2));
  embedded::Array w = embedded::doubleMatrix(1, N, weights);
  embedded::Array cov = embedded::doubleMatrix(D, D, S);
  embedded::Array full = embedded::text("full");
  auto out = build.call(1, {p.get(), w.get(), cov.get(), full.get()});
  return Value::from(out[0].get());
}

// N of a structure value, or 0 when it is unreadable (then no call succeeds).
size_t countOf(const Value& v, const char* name) {
  const Value* f = v.field(name);
  // Reads the first number of the named field, which callers use for "D" as well as "N". A missing
  // field, an empty one and one holding text all give 0.
  return (f && !f->num.empty()) ? size_t(f->num[0]) : 0;
}

// Shared by both builders. A ball tree must have 10 fields and a density 3 more, so extraFields
// also tells checkBuiltTree which of the two it is looking at.
std::string checkTree(const Call& call, const std::vector<embedded::Array>& out, size_t extraFields) {
  if (out.empty()) return "no output";
  const mxArray* t = out[0].get();
  if (!mxIsStruct(t)) return "output is not a structure";
  if (size_t(mxGetNumberOfFields(t)) != 10 + extraFields) return "wrong number of fields";
  const Value& points = call.inputs[0];
  // The tree has room for two nodes per point, so 3 points must give 6 columns of centers.
  const std::string shape =
      expectShape(mxGetField(t, 0, "centers"), mxDOUBLE_CLASS, points.m, 2 * points.n, "centers");
  return shape.empty() ? checkBuiltTree(call, t, extraFields > 0) : shape;
}

std::vector<PluginCase> makeSpecs() {
  std::vector<PluginCase> table;
  // An entry holds the name, the generator, the check and a fourth member, which is null except
  // for the product samplers.
  table.push_back(
      {"ballTreeBuild",
       [](std::mt19937_64& gen) {
         // N may be 0 here, so building a tree from no points is among the generated calls;
         // densityBuild below starts at one point.
         const size_t D = 1 + gen() % 3, N = gen() % 12;
         // Braced lists are evaluated from left to right, so the points take their random numbers
         // before the weights and the same generator state gives the same call.
         return Call{
             1,
             {Value::doubles(D, N, uniform(gen, D * N, -1, 1)), Value::doubles(1, N, uniform(gen, N, 0, 1))}};
       },
       [](const Call& c, const std::vector<embedded::Array>& out) { return checkTree(c, out, 0); }, nullptr});
  table.push_back(
      {"densityBuild",
       [](std::mt19937_64& gen) {
         const size_t D = 1 + gen() % 3, N = 1 + gen() % 12;
         const size_t cols = gen() % 2 ? N : 1;
         Call c{
             1,
             {Value::doubles(D, N, uniform(gen, D * N, -1, 1)), Value::doubles(1, N, uniform(gen, N, 0, 1)),
              Value::doubles(D, cols, uniform(gen, D * cols, 0.1, 1))}};
         // The type is an optional fourth input, 0, 1 or 2, left out in about half of the calls.
         if (gen() % 2) c.inputs.push_back(Value::scalar(double(gen() % 3)));
         return c;
       },
       [](const Call& c, const std::vector<embedded::Array>& out) { return checkTree(c, out, 3); }, nullptr});
  return table;
}

// Outputs of a sampler: D x Np points and Ndens x Np labels, as many as asked.
std::string checkSamples(const Call& c, const std::vector<embedded::Array>& out) {
  const Value& cells = c.inputs[0];
  // The count as the call saw it (a uint32 array holds what the conversion
  // made of the value).
  const Value count = Value::from(c.inputs[1].toArray().get());
  // Reaching a check means the call succeeded, so inputs that should have been refused are
  // reported as a problem in themselves. This test also has to come before the first density is
  // read below.
  if (cells.kind != Value::Cell || cells.cells.empty()) return "succeeded without densities";
  // The range test is written as a negation so that NaN, for which both comparisons are false, is
  // caught too. The upper limit is 2^32.
  if (!count.isNumeric() || count.num.size() != 1 || !(count.num[0] >= 0 && count.num[0] < 4294967296.0))
    return "succeeded with a count that is not a non-negative scalar";
  const size_t D = countOf(cells.cells[0], "D");
  // A fractional count is truncated, so 2.7 must give 2 columns.
  const auto Np = size_t(count.num[0]);
  std::string problem = expectShape(out[0].get(), mxDOUBLE_CLASS, D, Np, "points");
  // Labels exist only when the call asked for two outputs. They have one row per density, and the
  // values are looked at only once both shapes fit.
  if (problem.empty() && out.size() > 1)
    problem = expectShape(out[1].get(), mxUINT32_CLASS, cells.n, Np, "labels");
  return problem.empty() ? checkSampleValues(c, out) : problem;
}

// The samples of a product from scaled weights: the same tuples as from the
// weights as given, and the same points but for rounding.
std::string sameSamples(const std::vector<embedded::Array>& scaled,
                        const std::vector<embedded::Array>& unscaled) {
  // Labels are integers and must agree exactly. Both lists must come from calls with the same
  // number of outputs, as only the size of the first is tested.
  if (scaled.size() > 1 && embedded::uint32s(scaled[1].get()) != embedded::uint32s(unscaled[1].get()))
    return "the tuples drawn differ from those of the unscaled weights";
  const std::vector<double> a = embedded::doubles(scaled[0].get()), b = embedded::doubles(unscaled[0].get());
  if (a.size() != b.size()) return "the samples differ in number from those of the unscaled weights";
  for (size_t i = 0; i < a.size(); ++i)
    if (!(std::fabs(a[i] - b[i]) <= 1e-9 * (1 + std::fabs(b[i]))))
      return "sample entry " + std::to_string(i + 1) + " is " + std::to_string(a[i]) +
             " where the unscaled weights give " + std::to_string(b[i]);
  return "";
}

// A row of n Gaussian densities of one dimension, small enough to sample exactly.
Value densityRow(std::mt19937_64& gen, size_t n, size_t D, size_t maxN) {
  std::vector<Value> cells;
  // Each density has 1 to maxN points, so a product has at most maxN to the power n tuples: 125
  // for three densities of 5 points.
  for (size_t i = 0; i < n; ++i) cells.push_back(randomDensity(gen, D, 1 + gen() % maxN, gen() % 2));
  return Value::cell(std::move(cells));
}

// Locations for a density of dimension D: none (an empty cell, which the
// caller drops), a density structure, or a plain D x M matrix.
Value randomLocations(std::mt19937_64& gen, size_t D) {
  switch (gen() % 3) {
    case 0:
      // An empty cell can stand for "no locations" because neither of the other two cases has the
      // kind Cell, which is what callers test for.
      return Value::cell({});
    case 1:
      return randomDensity(gen, D, 1 + gen() % 30, false);
    default: {
      const size_t M = 1 + gen() % 30;
      return Value::doubles(D, M, uniform(gen, D * M, -2, 2));
    }
  }
}

// The number of locations: a structure's N, a matrix's columns.
size_t locationCount(const Value& v) { return v.kind == Value::Struct ? countOf(v, "N") : v.n; }

Value otherDimensionDensity() {
  // The fixed seed gives the same density on every call. Its dimension, 4, never matches a row
  // from samplerCall, where D is 1 or 2.
  std::mt19937_64 gen(3);
  return randomDensity(gen, 4, 3, false);
}

Call samplerCall(std::mt19937_64& gen, int nlhs, size_t maxN, bool withIterations) {
  const size_t D = 1 + gen() % 2;
  // One to three densities share the dimension D, and 0 to 5 samples are asked for, so empty
  // results are covered.
  Call c{nlhs, {densityRow(gen, 1 + gen() % 3, D, maxN), Value::scalar(double(gen() % 6))}};
  // The iteration count, 0 to 3, has to follow the sample count directly, because further inputs
  // are appended after it by the callers.
  if (withIterations) c.inputs.push_back(Value::scalar(double(gen() % 4)));
  return c;
}

void addSpecs(std::vector<PluginCase>& table) {
  table.push_back({"densityEvaluate",
                   [](std::mt19937_64& gen) {
                     const size_t D = 1 + gen() % 3;
                     // One density in five has a full covariance; the others use one of the three
                     // types, with either form of bandwidths.
                     Value density =
                         gen() % 5 == 0 ? fullDensity(gen, D, 1 + gen() % 30)
                                        : randomDensity(gen, D, 1 + gen() % 30, gen() % 2, double(gen() % 3));
                     const double tol[] = {0, 1e-3, 0.1};
                     Call c{1, {density}};
                     c.inputs.push_back(randomLocations(gen, D));
                     // Removing the placeholder leaves the argument out altogether, so the
                     // tolerance becomes the second input.
                     if (c.inputs.back().kind == Value::Cell) c.inputs.pop_back();
                     c.inputs.push_back(Value::scalar(tol[gen() % 3]));
                     // The options, in either order.
                     if (gen() % 2) {
                       c.inputs.push_back(Value::text("Method"));
                       c.inputs.push_back(Value::text(gen() % 2 ? "series" : "bounds"));
                     }
                     // AbsTol and Log are alternatives: each appears in about a third of the
                     // calls, and never both.
                     if (gen() % 3 == 0) {
                       c.inputs.push_back(Value::text("AbsTol"));
                       c.inputs.push_back(Value::scalar(1e-4));
                     } else if (gen() % 2) {
                       c.inputs.push_back(Value::text("Log"));
                       c.inputs.push_back(Value::scalar(1));
                     }
                     return c;
                   },
                   [](const Call& c, const std::vector<embedded::Array>& out) {
                     // Inputs: the density, the locations if any, the tolerance, pairs.
                     const bool locations = c.inputs.size() % 2 == 1;
                     // Options come in pairs and do not change whether the number of inputs is
                     // odd. Density and tolerance make 2, locations make 3, and a Method pair on
                     // top of those makes 5, still odd. Without locations there must be one value
                     // per point of the density.
                     const size_t M = locations ? locationCount(c.inputs[1]) : countOf(c.inputs[0], "N");
                     const std::string shape = expectShape(out[0].get(), mxDOUBLE_CLASS, 1, M, "values");
                     return shape.empty() ? checkDensityValues(c, out[0].get()) : shape;
                   },
                   nullptr});
  // This sets the entry pushed last, so it must stay directly after its push_back; a new entry put
  // in between would take the setting instead.
  table.back().scaling = PluginCase::Scaling::Weights;
  // The four Gibbs samplers take the same inputs and share one generator and check. No scaling is
  // set for them.
  for (const char* name :
       {"gibbsProduct1", "gibbsProduct2", "gibbsProductMultiscale1", "gibbsProductMultiscale2"}) {
    table.push_back({name,
                     [](std::mt19937_64& gen) {
                       Call c = samplerCall(gen, 1 + int(gen() % 2), 8, true);
                       if (gen() % 3 == 0) c.inputs.push_back(Value::scalar(1));
                       return c;
                     },
                     checkSamples, otherDimensionDensity});
  }
  table.push_back({"squaredDifferenceIntegral",
                   [](std::mt19937_64& gen) {
                     const size_t D = 1 + gen() % 3;
                     // Both densities are drawn with the same D, though their numbers of points
                     // and bandwidth forms are independent.
                     return Call{1,
                                 {randomDensity(gen, D, 1 + gen() % 20, gen() % 2),
                                  randomDensity(gen, D, 1 + gen() % 20, gen() % 2),
                                  Value::scalar(gen() % 2 ? 1e-3 : 0)}};
                   },
                   [](const Call& c, const std::vector<embedded::Array>& out) {
                     const std::string shape = expectShape(out[0].get(), mxDOUBLE_CLASS, 1, 1, "value");
                     return shape.empty() ? checkSquaredDifference(c, out[0].get()) : shape;
                   },
                   nullptr});
  table.back().scaling = PluginCase::Scaling::Weights;
  table.push_back({"productSampleEpsilon",
                   [](std::mt19937_64& gen) {
                     Call c = samplerCall(gen, 1 + int(gen() % 2), 10, false);
                     const double tol[] = {0, 1e-3, 0.1};
                     // The tolerance comes after the sample count, so the count stays at index 1,
                     // where checkSamples reads it.
                     c.inputs.push_back(Value::scalar(tol[gen() % 3]));
                     return c;
                   },
                   checkSamples, otherDimensionDensity});
  table.back().scaling = PluginCase::Scaling::Weights;
  // Turns on the comparison with the unscaled run, which demands the same tuples and points that
  // agree up to rounding.
  table.back().sameAsUnscaled = sameSamples;
  table.push_back({"productSampleExact",
                   [](std::mt19937_64& gen) { return samplerCall(gen, 1 + int(gen() % 2), 5, false); },
                   checkSamples, otherDimensionDensity});
  table.back().scaling = PluginCase::Scaling::Weights;
  table.back().sameAsUnscaled = sameSamples;
  table.push_back({"entropyDirection",
                   [](std::mt19937_64& gen) {
                     Value density = randomDensity(gen, gen() % 3, 1 + gen() % 12, gen() % 2);
                     // Changing the kind is enough: toArray still builds the structure from the
                     // same fields and then wraps it as an object of this class. D may be 0, in
                     // which case the directions must be 0 x N.
                     density.kind = Value::Object;
                     density.className = "vesk";
                     return Call{1, {density}};
                   },
                   [](const Call& c, const std::vector<embedded::Array>& out) {
                     const std::string shape =
                         expectShape(out[0].get(), mxDOUBLE_CLASS, countOf(c.inputs[0], "D"),
                                     countOf(c.inputs[0], "N"), "directions");
                     return shape.empty() ? checkFinite(out[0].get(), "directions") : shape;
                   },
                   nullptr});
  table.back().scaling = PluginCase::Scaling::Weights;
  table.push_back({"ballTreeNearest",
                   [](std::mt19937_64& gen) {
                     const size_t D = 1 + gen() % 3, N = 1 + gen() % 20, Q = gen() % 6;
                     // A ball tree or a density; k up to beyond N.
                     Value tree = gen() % 2 ? randomDensity(gen, D, N, gen() % 2) : randomBallTree(gen, D, N);
                     return Call{1 + int(gen() % 2),
                                 {tree, Value::doubles(D, Q, uniform(gen, D * Q, -2, 2)),
                                  Value::scalar(double(1 + gen() % 25))}};
                   },
                   [](const Call& c, const std::vector<embedded::Array>& out) {
                     // The result must have k rows even when the tree holds fewer points: with N =
                     // 3, k = 25 and Q = 2 the indices are 25 x 2. Q may be 0, which gives no
                     // columns.
                     const size_t k = size_t(c.inputs[2].num[0]), Q = c.inputs[1].n;
                     std::string problem = expectShape(out[0].get(), mxUINT32_CLASS, k, Q, "indices");
                     if (problem.empty() && out.size() > 1)
                       problem = expectShape(out[1].get(), mxDOUBLE_CLASS, k, Q, "dists");
                     return problem.empty() ? checkNearest(c, out) : problem;
                   },
                   nullptr});
  table.back().scaling = PluginCase::Scaling::Coordinates;
  table.push_back({"densityGradient",
                   [](std::mt19937_64& gen) {
                     const size_t D = 1 + gen() % 3;
                     const double type = double(gen() % 3);
                     const bool full = gen() % 6 == 0;
                     Value density = full ? fullDensity(gen, D, 1 + gen() % 30)
                                          : randomDensity(gen, D, 1 + gen() % 30, gen() % 2, type);
                     // Only the combinations that are derivatives (of a full
                     // covariance: positions and weights).
                     std::vector<const char*> kinds = {"position"};
                     // Type 0 allows all three kinds, type 1 only position, and type 2 position
                     // and weight. The drawn type limits the choice for a full covariance as well,
                     // although that density is built without it.
                     if (type == 0 && !full) kinds.push_back("bandwidth");
                     if (type != 1) kinds.push_back("weight");
                     const double tol[] = {0, 1e-3, 0.1};
                     Call c{1 + int(gen() % 2), {density}};
                     c.inputs.push_back(randomLocations(gen, D));
                     if (c.inputs.back().kind == Value::Cell) c.inputs.pop_back();
                     c.inputs.push_back(Value::scalar(tol[gen() % 3]));
                     c.inputs.push_back(Value::scalar(tol[gen() % 3]));
                     c.inputs.push_back(Value::text(kinds[gen() % kinds.size()]));
                     return c;
                   },
                   [](const Call& c, const std::vector<embedded::Array>& out) {
                     // Density, two tolerances and the kind make 4 inputs; locations make it 5.
                     // The kind is last in either case.
                     const bool own = c.inputs.size() == 4;
                     const Value& kind = c.inputs.back();
                     // A weight is one number per point, so its gradient has a single row; the
                     // other kinds have one row per dimension.
                     const size_t rows = (kind.chars == "weight") ? 1 : countOf(c.inputs[0], "D");
                     std::string problem = expectShape(out[0].get(), mxDOUBLE_CLASS, rows,
                                                       countOf(c.inputs[0], "N"), "gradDensity");
                     // Without locations the density is evaluated at its own points, so the second
                     // gradient must have N columns too.
                     if (problem.empty() && out.size() > 1)
                       problem = expectShape(out[1].get(), mxDOUBLE_CLASS, rows,
                                             own ? countOf(c.inputs[0], "N") : locationCount(c.inputs[1]),
                                             "gradLocations");
                     return problem.empty() ? checkGradientValues(c, out) : problem;
                   },
                   nullptr});
  table.push_back({"densitySample",
                   [](std::mt19937_64& gen) {
                     const size_t D = gen() % 3;
                     Value density = randomDensity(gen, D, 1 + gen() % 12, gen() % 2, double(gen() % 3));
                     return Call{1 + int(gen() % 2), {density, Value::scalar(double(gen() % 20))}};
                   },
                   [](const Call& c, const std::vector<embedded::Array>& out) {
                     // The count is taken through the conversion to an array and back, as in
                     // checkSamples, so that the check judges what the plug-in received.
                     const Value count = Value::from(c.inputs[1].toArray().get());
                     if (!count.isNumeric() || count.num.size() != 1 || !(count.num[0] >= 0))
                       return std::string("succeeded with a count that is not a non-negative scalar");
                     const auto n = size_t(count.num[0]);
                     std::string problem =
                         expectShape(out[0].get(), mxDOUBLE_CLASS, countOf(c.inputs[0], "D"), n, "samples");
                     // These indices are expected as a 1 x n double, unlike the uint32 labels of
                     // the product samplers.
                     if (problem.empty() && out.size() > 1)
                       problem = expectShape(out[1].get(), mxDOUBLE_CLASS, 1, n, "indices");
                     return problem;
                   },
                   nullptr});
  table.push_back({"densityBandwidth",
                   [](std::mt19937_64& gen) {
                     // At least two points are drawn, so no rule is asked for a bandwidth from a
                     // single point.
                     const size_t D = 1 + gen() % 3, N = 2 + gen() % 30;
                     const char* rules[] = {"scott", "silverman", "likelihood"};
                     Call c{1,
                            {Value::doubles(D, N, uniform(gen, D * N, -2, 2)),
                             Value::doubles(1, N, uniform(gen, N, 0.1, 1)), Value::text(rules[gen() % 3])}};
                     if (gen() % 2) c.inputs.push_back(Value::scalar(double(gen() % 3)));
                     return c;
                   },
                   [](const Call& c, const std::vector<embedded::Array>& out) {
                     return expectShape(out[0].get(), mxDOUBLE_CLASS, c.inputs[0].m, 1, "bandwidths");
                   },
                   nullptr});
  table.push_back({"veskEntropyDirection",
                   [](std::mt19937_64& gen) {
                     // The density is passed as a plain structure here, where entropyDirection
                     // gets an object. D can again be 0.
                     return Call{1, {randomDensity(gen, gen() % 3, 1 + gen() % 12, gen() % 2)}};
                   },
                   [](const Call& c, const std::vector<embedded::Array>& out) {
                     return expectShape(out[0].get(), mxDOUBLE_CLASS, countOf(c.inputs[0], "D"),
                                        countOf(c.inputs[0], "N"), "directions");
                   },
                   nullptr});
  table.push_back({"reducedSetWeights",
                   [](std::mt19937_64& gen) {
                     const size_t N = gen() % 9;
                     std::vector<double> x = uniform(gen, N, -2, 2), Q(N * N), b(N, 0.0);
                     for (size_t i = 0; i < N; ++i)
                       for (size_t j = 0; j < N; ++j) {
                         // Q is a Gaussian kernel matrix, symmetric with ones on the diagonal, and
                         // b holds its row means. For x = 0 and 1 the off-diagonal entries are
                         // about 0.607 and both entries of b about 0.803. With N = 0 the loops do
                         // not run, so there is no division by zero.
                         Q[j * N + i] = std::exp(-(x[i] - x[j]) * (x[i] - x[j]) / 2);
                         b[i] += Q[j * N + i] / double(N);
                       }
                     Call c{1, {Value::doubles(N, N, Q), Value::doubles(1, N, b)}};
                     const double methods[] = {2, 3, 0, 4, 2.7};
                     if (gen() % 2) c.inputs.push_back(Value::scalar(methods[gen() % 5]));
                     return c;
                   },
                   [](const Call& c, const std::vector<embedded::Array>& out) {
                     const std::string shape =
                         expectShape(out[0].get(), mxDOUBLE_CLASS, 1, c.inputs[0].n, "weights");
                     return shape.empty() ? checkSimplexWeights(c, out[0].get()) : shape;
                   },
                   nullptr});
  table.push_back({"densityReduce",
                   [](std::mt19937_64& gen) {
                     const size_t D = 1 + gen() % 3, N = 1 + gen() % 25;
                     Value density =
                         gen() % 4 == 0 ? fullDensity(gen, D, N) : randomDensity(gen, D, N, false);
                     // The target size m lies between 1 and N, so it never exceeds the points
                     // there are.
                     return Call{1 + int(gen() % 5), {density, Value::scalar(double(1 + gen() % N))}};
                   },
                   [](const Call& c, const std::vector<embedded::Array>& out) {
                     const size_t m = size_t(c.inputs[1].num[0]), N = countOf(c.inputs[0], "N");
                     const mxArray* reduced = out[0].get();
                     // The order matters: the output must be a structure with a field N before
                     // that field can be read as a number.
                     if (!mxIsStruct(reduced) || mxGetField(reduced, 0, "N") == nullptr ||
                         mxGetScalar(mxGetField(reduced, 0, "N")) != double(m))
                       return std::string("the reduced density does not have m points");
                     std::string problem;
                     // From here on each test runs only while problem is empty, so the first
                     // failure is the one reported, and an output is looked at only if the call
                     // asked for it.
                     if (out.size() > 1) problem = expectShape(out[1].get(), mxDOUBLE_CLASS, 1, 1, "isd");
                     if (problem.empty() && out.size() > 1) problem = checkFinite(out[1].get(), "isd");
                     if (problem.empty() && out.size() > 2)
                       problem = expectShape(out[2].get(), mxDOUBLE_CLASS, 1, m, "kept");
                     if (problem.empty() && out.size() > 3)
                       problem = expectShape(out[3].get(), mxDOUBLE_CLASS, 1, N, "groups");
                     // The weights are part of the first output, so they are tested however many
                     // outputs were asked for.
                     if (problem.empty()) problem = checkFinite(mxGetField(reduced, 0, "weights"), "weights");
                     return problem;
                   },
                   nullptr});
  table.back().scaling = PluginCase::Scaling::Weights;
}

// The plug-ins this build has, from the list of their sources.
std::vector<std::string> builtPlugins() {
  std::vector<std::string> names;
  std::string all = DT_PLUGIN_NAMES;
  for (size_t start = 0; start <= all.size();) {
    // Past the last comma find returns npos, which min cuts down to the length. For "a,b" the
    // pieces are 0 to 1 and 2 to 3; start then becomes 4 and ends the loop. Empty pieces are
    // skipped.
    const size_t end = std::min(all.find(',', start), all.size());
    if (end > start) names.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

}  // namespace

const std::vector<PluginCase>& pluginCases() {
  // The table is built on the first call and kept for the life of the program, so the returned
  // reference stays valid. Entries follow the order of the build's list, not the order in which
  // they were pushed.
  static const std::vector<PluginCase> table = [] {
    std::vector<PluginCase> all = makeSpecs();
    addSpecs(all);
    std::vector<PluginCase> built;
    for (const std::string& name : builtPlugins())
      for (const PluginCase& entry : all)
        if (entry.name == name) built.push_back(entry);
    return built;
  }();
  return table;
}

// Lists built plug-ins that have no entry in makeSpecs or addSpecs. An entry whose name is
// misspelt shows up here too, because pluginCases drops it and the plug-in is left without a
// match.
std::vector<std::string> pluginsWithoutCase() {
  std::vector<std::string> missing;
  for (const std::string& name : builtPlugins()) {
    bool found = false;
    for (const PluginCase& entry : pluginCases()) found = found || entry.name == name;
    if (!found) missing.push_back(name);
  }
  return missing;
}

}  // namespace fuzz
