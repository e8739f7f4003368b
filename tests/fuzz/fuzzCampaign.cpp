// The malformed-input campaign: for every plug-in, start from valid inputs and
// mutate them (drop fields, change classes, resize arrays, swap or inflate "D"
// and "N", put NaN, Inf, negative and 2^32 values in scalars, NaN, Inf, 0 and
// negative values in points, weights, bandwidths, locations and structure
// fields, empty or mixed cell arrays, wrong argument and output counts, and
// valid numbers at the edges of double precision: coordinates near the
// largest double, bandwidths and weights of 1e-300, 1e300 and 1e-310, kernel
// types far outside the three), and for the plug-ins whose results scale
// (or must not change) with their inputs' scale, the weights of densities
// multiplied by 40, 1e3, 1e300 or 1e-310, or the coordinates by 2^512,
// 2^600, 2^-565 or 2^-1000. Every
// case must either return outputs of the documented sizes and values (finite,
// and for small sizes those of a brute-force reference, see
// fuzzReferences.h) or end with a host error whose message is not empty, and
// leave no host allocation behind. Then the weight-scale rows (weightScales.h):
// valid calls again with their densities' weights times 40, 1e3, 1e300 and
// 1e-310, whose outputs must be the normalised call's as the plug-in scales
// them. Run under the
// sanitizers, a bad access anywhere ends the run with a report naming the case.
//
//   fuzz_campaign [cases per plug-in = 1000] [seed = 20261222]
//
// It prints, per plug-in, cases tried, errors raised, successes and failures,
// and ends with "N passed, M failed". Its exit status is 0 when nothing failed.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <string>

#include "fuzz/fuzzPlugins.h"
#include "fuzz/weightScales.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define DT_HAVE_SANITIZER_HOOK 1
#endif

namespace fuzz {

namespace {

// The case running now, printed if a sanitizer ends the process.
std::string currentCase;

#ifdef DT_HAVE_SANITIZER_HOOK
void reportCurrentCase() { std::fprintf(stderr, "\nfuzz case that failed: %s\n", currentCase.c_str()); }
#endif

// Values that are never valid for a coordinate or a weight (NaN, Inf) or for
// a bandwidth (also 0 and negative values).
const double IMPOSSIBLE[] = {std::nan(""), INFINITY, -INFINITY, 0.0, -0.5, -1e300};

const double SPECIAL[] = {std::nan(""), INFINITY,     -INFINITY, -1.0,  4294967296.0,
                          4294967295.0, 2147483648.0, -0.5,      1e300, 0.0};

// Valid numbers at the edges of double precision: coordinates within 1% of
// the largest double, bandwidths and weights of 1e-300 to 1e300 and 1e-310
// (subnormal), and kernel types far outside the three.
const double EXTREME[] = {0.995 * DBL_MAX, -0.995 * DBL_MAX, 0.999 * DBL_MAX, 1e300,         1e-300,
                          1e-310,          5e-324,           -1e300,          -2147483648.0, 7.0};

// Every node of a value tree, with a label for messages.
void collect(Value& v, const std::string& path, std::vector<std::pair<Value*, std::string>>& out) {
  out.emplace_back(&v, path);
  for (auto& f : v.fields) collect(f.second, path + "." + f.first, out);
  for (size_t i = 0; i < v.cells.size(); ++i)
    collect(v.cells[i], path + "{" + std::to_string(i + 1) + "}", out);
}

Value replacementOfClass(int which, const Value& like, std::mt19937_64& gen) {
  switch (which) {
    case 0:
      return Value::doubles(like.m, like.n, std::vector<double>(like.m * like.n, 0.5));
    case 1:
      return Value::uint32s(like.m, like.n, std::vector<double>(like.m * like.n, double(gen() % 7)));
    case 2:
      return Value::text("abc");
    case 3:
      return Value::cell({});
    case 4:
      return Value::structure({{"x", Value::scalar(1)}});
    default:
      return Value::doubles(0, 0, {});
  }
}

// Applies one random mutation to the call; returns what it did.
std::string mutate(Call& call, const PluginCase& entry, std::mt19937_64& gen) {
  std::uniform_int_distribution<int> kind(0, 14);
  auto pick = [&](size_t n) { return size_t(gen() % (n == 0 ? 1 : n)); };
  const int k = kind(gen);
  if (k == 0) {  // wrong number of inputs
    const size_t n = pick(call.inputs.size() + 3);
    call.inputs.resize(n, Value::scalar(1));
    return "inputs resized to " + std::to_string(n);
  }
  if (k == 1) {  // wrong number of outputs
    call.nlhs = int(pick(4));
    return "nlhs = " + std::to_string(call.nlhs);
  }
  std::vector<std::pair<Value*, std::string>> nodes;
  for (size_t i = 0; i < call.inputs.size(); ++i)
    collect(call.inputs[i], "arg" + std::to_string(i + 1), nodes);
  if (nodes.empty()) return "no inputs to mutate";
  auto [node, path] = nodes[pick(nodes.size())];
  Value& v = *node;
  // A non-empty double array of any input, at random (null when none).
  auto anyDoubleArray = [&]() -> std::pair<Value*, std::string> {
    std::vector<std::pair<Value*, std::string>> numbers;
    for (auto& n : nodes)
      if (n.first->kind == Value::Double && !n.first->num.empty()) numbers.push_back(n);
    if (numbers.empty()) return {nullptr, ""};
    return numbers[pick(numbers.size())];
  };
  switch (k) {
    case 2:  // drop a field
      if (v.kind == Value::Struct && !v.fields.empty()) {
        const size_t f = pick(v.fields.size());
        const std::string name = v.fields[f].first;
        v.fields.erase(v.fields.begin() + long(f));
        return path + ": field " + name + " dropped";
      }
      [[fallthrough]];
    case 3: {  // change the class
      const int which = int(pick(6));
      v = replacementOfClass(which, v, gen);
      return path + ": class changed (" + std::to_string(which) + ")";
    }
    case 4:
    case 5: {  // shrink or grow by one along rows or columns
      if (!v.isNumeric()) return path + ": not numeric, left";
      const bool rows = gen() % 2, grow = gen() % 2;
      size_t& d = rows ? v.m : v.n;
      if (!grow && d == 0) return path + ": empty, left";
      v.resize(rows ? (grow ? v.m + 1 : v.m - 1) : v.m, rows ? v.n : (grow ? v.n + 1 : v.n - 1));
      return path + (grow ? ": grown" : ": shrunk") + (rows ? " by a row" : " by a column");
    }
    case 6: {  // swap "D" and "N", or make one of them huge
      Value* D = v.field("D");
      Value* N = v.field("N");
      if (D == nullptr || N == nullptr) return path + ": no D and N";
      if (gen() % 2) {
        std::swap(*D, *N);
        return path + ": D and N swapped";
      }
      Value* target = (gen() % 2) ? D : N;
      *target = Value::scalar(SPECIAL[4 + pick(4)]);
      return path + ": D or N made huge";
    }
    case 7:
    case 8: {  // a special value in a scalar, or in an element of an array
      if (!v.isNumeric() || v.num.empty()) return path + ": no element";
      const double x = SPECIAL[pick(sizeof SPECIAL / sizeof SPECIAL[0])];
      v.num[pick(v.num.size())] = x;
      return path + ": element set to " + std::to_string(x);
    }
    case 9: {  // an out-of-range link in a uint32 array
      if (v.kind != Value::Uint32 || v.num.empty()) return path + ": not a link array";
      v.num[pick(v.num.size())] = double(gen() % 64);
      return path + ": a link changed";
    }
    case 10: {  // cell arrays: empty, a non-structure, a density of another dimension
      if (v.kind != Value::Cell) return path + ": not a cell";
      const int c = int(pick(3));
      if (c == 0)
        v.cells.clear(), v.m = 0, v.n = 0;
      else if (!v.cells.empty() && c == 1)
        v.cells[pick(v.cells.size())] = Value::scalar(3);
      else if (!v.cells.empty())
        v.cells[pick(v.cells.size())] = entry.otherDimension ? entry.otherDimension() : Value::scalar(1);
      if (!v.cells.empty()) v.n = v.cells.size(), v.m = 1;
      return path + ": cell mutation " + std::to_string(c);
    }
    case 11: {  // a null input slot content: an empty matrix
      v = Value::doubles(0, 0, {});
      return path + ": emptied";
    }
    case 13:
    case 14: {  // a valid number at the edge of double precision, anywhere
      const auto [target, where] = anyDoubleArray();
      if (target == nullptr) return "no double array";
      const double x = EXTREME[pick(sizeof EXTREME / sizeof EXTREME[0])];
      // One element, or every element (a whole density of huge coordinates
      // or tiny bandwidths).
      char text[32];
      std::snprintf(text, sizeof text, "%.4g", x);
      if (gen() % 2) {
        target->num[pick(target->num.size())] = x;
        return where + ": an element set to " + text;
      }
      for (double& e : target->num) e = x;
      return where + ": every element set to " + text;
    }
    default: {  // a number no point, weight, bandwidth, location or tolerance may hold
      const auto [target, where] = anyDoubleArray();
      if (target == nullptr) return "no double array";
      const double x = IMPOSSIBLE[pick(sizeof IMPOSSIBLE / sizeof IMPOSSIBLE[0])];
      target->num[pick(target->num.size())] = x;
      return where + ": an element set to " + std::to_string(x);
    }
  }
}

// Every density structure among the inputs (and their cells).
void densitiesIn(Value& v, std::vector<Value*>& out) {
  if ((v.kind == Value::Struct || v.kind == Value::Object) && v.field("weights") && v.field("bandwidth"))
    out.push_back(&v);
  for (Value& c : v.cells) densitiesIn(c, out);
}

// The scale mutation of a plug-in that has one: the weights of one or more of
// the densities multiplied by one factor (the node weights too, so the
// structure stays consistent), or the tree's coordinates and the queries by a
// power of 2 (exact, so the boxes still hold their points). Keeps the inputs
// as they were in call.unscaled.
std::string rescale(Call& call, const PluginCase& entry, std::mt19937_64& gen) {
  call.unscaled = call.inputs;
  char text[32];
  if (entry.scaling == PluginCase::Scaling::Weights) {
    const double factor = WEIGHT_SCALES[gen() % std::size(WEIGHT_SCALES)];
    std::vector<Value*> densities;
    for (Value& v : call.inputs) densitiesIn(v, densities);
    if (densities.empty()) return "no density to scale";
    const size_t first = gen() % densities.size();
    size_t scaled = 0;
    for (size_t k = 0; k < densities.size(); ++k) {
      if (k != first && gen() % 2) continue;
      Value* w = densities[k]->field("weights");
      if (!w->isNumeric()) continue;
      for (double& x : w->num) x *= factor;
      ++scaled;
    }
    std::snprintf(text, sizeof text, "%.4g", factor);
    return "the weights of " + std::to_string(scaled) + " densities times " + text;
  }
  const int exponents[] = {512, 600, -565, -1000};
  const int exponent = exponents[gen() % 4];
  // The tree (argument 1) and the queries (argument 2).
  auto times = [&](Value* v) {
    if (v != nullptr && v->kind == Value::Double)
      for (double& x : v->num) x = std::ldexp(x, exponent);
  };
  if (!call.inputs.empty())
    for (const char* name : {"centers", "ranges", "means"}) times(call.inputs[0].field(name));
  if (call.inputs.size() > 1) times(&call.inputs[1]);
  return "the coordinates times 2^" + std::to_string(exponent);
}

struct Tally {
  size_t tried = 0, errors = 0, successes = 0, failures = 0;
};

// The plug-in's outputs for these inputs, with the variates of `seed`.
std::vector<embedded::Array> callWith(embedded::Plugin& plugin, int nlhs, const std::vector<Value>& values,
                                      uint64_t seed) {
  std::vector<embedded::Array> holders;
  std::vector<const mxArray*> inputs;
  for (const Value& v : values) {
    holders.push_back(v.toArray());
    inputs.push_back(holders.back().get());
  }
  embedded::seedVariates(seed);
  return plugin.call(nlhs, inputs);
}

// Runs one call with the variates of `seed`; returns "" when it behaved,
// else what went wrong.
std::string runCase(const PluginCase& entry, embedded::Plugin& plugin, const Call& call, uint64_t seed,
                    bool& raised) {
  raised = false;
  try {
    std::vector<embedded::Array> out = callWith(plugin, call.nlhs, call.inputs, seed);
    const embedded::CallReport& r = embedded::lastCall();
    if (r.leakedArrays || r.leakedBlocks)
      return "left " + std::to_string(r.leakedArrays) + " arrays and " + std::to_string(r.leakedBlocks) +
             " blocks";
    if (std::string problem = entry.check(call, out); !problem.empty()) return problem;
    if (call.unscaled.empty() || !entry.sameAsUnscaled) return "";
    std::vector<embedded::Array> unscaled;
    try {
      unscaled = callWith(plugin, call.nlhs, call.unscaled, seed);
    } catch (const embedded::HostError&) {
      return "";  // the unscaled inputs are refused: nothing to compare with
    }
    return entry.sameAsUnscaled(out, unscaled);
  } catch (const embedded::HostError& e) {
    raised = true;
    if (std::strlen(e.what()) == 0) return "error with an empty message";
    return "";
  } catch (const std::exception& e) {
    return std::string("unexpected exception: ") + e.what();
  }
}

// Calls the plug-in; false when the call raised a host error (its message
// in `error`).
bool outputsOf(embedded::Plugin& plugin, const Call& call, std::vector<embedded::Array>& out,
               std::string& error) {
  std::vector<embedded::Array> holders;
  std::vector<const mxArray*> inputs;
  for (const Value& v : call.inputs) {
    holders.push_back(v.toArray());
    inputs.push_back(holders.back().get());
  }
  try {
    out = plugin.call(call.nlhs, inputs);
    return true;
  } catch (const embedded::HostError& e) {
    error = e.what();
    return false;
  }
}

// One weight-scale row over `cases` valid calls of its plug-in, each at
// every scale: the scaled call gives the outputs the row expects, or a
// refusal with a message.
Tally runWeightScales(const WeightScaleRow& row, size_t cases, uint64_t seed) {
  Tally t;
  const PluginCase* entry = nullptr;
  for (const PluginCase& s : pluginCases())
    if (s.name == row.plugin) entry = &s;
  if (entry == nullptr) return t;
  embedded::Plugin plugin(row.plugin);
  std::mt19937_64 gen(seed ^ std::hash<std::string>()(row.plugin + " weights"));
  for (size_t c = 0; c < cases; ++c) {
    Call call = entry->valid(gen);
    if (!row.adapt(call)) continue;
    for (double scale : WEIGHT_SCALES) {
      char label[160];
      std::snprintf(label, sizeof label, "%s weight-scale case %zu: weights x%g", row.plugin.c_str(), c,
                    scale);
      currentCase = label;
      std::vector<embedded::Array> want, got;
      std::string error;
      embedded::seedVariates(seed + c);
      if (!outputsOf(plugin, call, want, error)) continue;  // the normalised call refused: nothing to compare
      ++t.tried;
      embedded::seedVariates(seed + c);
      std::string problem;
      if (!outputsOf(plugin, withScaledWeights(call, row, scale), got, error)) {
        ++t.errors;
        if (error.empty()) problem = "error with an empty message";
      } else {
        ++t.successes;
        problem = row.compare(call, want, got, scale);
      }
      if (!problem.empty()) {
        ++t.failures;
        std::printf("FAIL %s: %s\n", label, problem.c_str());
      }
    }
  }
  return t;
}

}  // namespace

}  // namespace fuzz

int main(int argc, char** argv) {
  using namespace fuzz;
  const size_t casesPerPlugin = argc > 1 ? size_t(std::atol(argv[1])) : 1000;
  const uint64_t seed = argc > 2 ? uint64_t(std::atoll(argv[2])) : 20261222;
#ifdef DT_HAVE_SANITIZER_HOOK
  __sanitizer_set_death_callback(reportCurrentCase);
#endif
  embedded::setAllocationLimit(size_t(64) << 20);
  size_t passed = 0, failed = 0;
  for (const std::string& name : pluginsWithoutCase()) {
    std::printf("FAIL %s: no valid call in the campaign's table\n", name.c_str());
    ++failed;
  }
  std::printf("%-26s %8s %8s %10s %9s\n", "plug-in", "cases", "errors", "successes", "failures");
  for (const PluginCase& entry : pluginCases()) {
    embedded::Plugin plugin(entry.name);
    std::mt19937_64 gen(seed ^ std::hash<std::string>()(entry.name));
    Tally t;
    for (size_t c = 0; c < casesPerPlugin; ++c) {
      Call call = entry.valid(gen);
      std::string what;
      const int mutations = 1 + int(gen() % 2);
      for (int m = 0; m < mutations; ++m) what += (m ? "; " : "") + mutate(call, entry, gen);
      if (entry.scaling != PluginCase::Scaling::None && gen() % 3 == 0)
        what += "; " + rescale(call, entry, gen);
      currentCase = entry.name + " case " + std::to_string(c) + ": " + what;
      bool raised = false;
      const std::string problem = runCase(entry, plugin, call, seed + c, raised);
      ++t.tried;
      if (!problem.empty()) {
        ++t.failures;
        std::printf("FAIL %s: %s\n", currentCase.c_str(), problem.c_str());
      } else if (raised) {
        ++t.errors;
      } else {
        ++t.successes;
      }
    }
    std::printf("%-26s %8zu %8zu %10zu %9zu\n", entry.name.c_str(), t.tried, t.errors, t.successes,
                t.failures);
    passed += t.tried - t.failures;
    failed += t.failures;
  }
  for (const WeightScaleRow& row : weightScaleRows()) {
    const Tally t = runWeightScales(row, std::max<size_t>(1, casesPerPlugin / 20), seed);
    std::printf("%-26s %8zu %8zu %10zu %9zu  (weights scaled)\n", row.plugin.c_str(), t.tried, t.errors,
                t.successes, t.failures);
    passed += t.tried - t.failures;
    failed += t.failures;
  }
  std::printf("%zu passed, %zu failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
