// The malformed-input campaign's model of host values and its table of
// plug-ins: for each, how to make a valid call and how to check the outputs
// of a call that succeeded.
#pragma once

#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "host/embedded/EmbeddedHost.h"

namespace fuzz {

// A host value as a tree that is easy to mutate; toArray makes the array.
struct Value {
  enum Kind { Double, Uint32, Char, Cell, Struct, Object };
  Kind kind = Double;
  size_t m = 0, n = 0;
  std::vector<double> num;                            // Double and Uint32 elements
  std::vector<std::pair<std::string, Value>> fields;  // Struct and Object, in order
  std::vector<Value> cells;                           // Cell, linear order
  std::string chars, className;                       // Char contents; Object class

  static Value doubles(size_t m, size_t n, std::vector<double> values);
  static Value uint32s(size_t m, size_t n, std::vector<double> values);
  static Value scalar(double v) { return doubles(1, 1, {v}); }
  static Value text(const std::string& s);
  static Value cell(std::vector<Value> cells);
  static Value structure(std::vector<std::pair<std::string, Value>> fields);
  static Value from(const mxArray* a);

  bool isNumeric() const { return kind == Double || kind == Uint32; }
  Value* field(const std::string& name);
  const Value* field(const std::string& name) const;
  // Numeric resize keeping the column-major entries that still fit.
  void resize(size_t rows, size_t cols);
  embedded::Array toArray() const;
};

struct Call {
  int nlhs = 1;
  std::vector<Value> inputs;
  // The inputs before a scale mutation, when one was the last mutation
  // (empty otherwise): a call whose results must not depend on the scale is
  // checked against the call on these, with the same variates.
  std::vector<Value> unscaled{};
};

struct PluginCase {
  std::string name;
  // A valid call with small random inputs.
  std::function<Call(std::mt19937_64&)> valid;
  // "" when the outputs of a successful call have the documented classes and sizes.
  std::function<std::string(const Call&, const std::vector<embedded::Array>&)> check;
  // A density of another dimension, for cell arrays of densities (or null).
  std::function<Value()> otherDimension;
  // What the scale mutations multiply: the weights of the densities among the
  // inputs, or the coordinates of the tree and the queries; None: no scale
  // mutations for this plug-in.
  enum class Scaling { None, Weights, Coordinates };
  Scaling scaling = Scaling::None;
  // When set: "" when the outputs of a call on scaled inputs are those of the
  // call on the unscaled ones (Call::unscaled).
  std::function<std::string(const std::vector<embedded::Array>& scaled,
                            const std::vector<embedded::Array>& unscaled)>
      sameAsUnscaled = nullptr;
};

// The table for every plug-in of this build.
const std::vector<PluginCase>& pluginCases();
// Plug-ins of this build that the table does not cover (should be none).
std::vector<std::string> pluginsWithoutCase();

// "" when a is a real double (or uint32) m x n array, else what it is.
std::string expectShape(const mxArray* a, mxClassID cls, size_t m, size_t n, const char* what);

}  // namespace fuzz
