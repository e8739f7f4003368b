#include "host/options.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>

#include "host/structures.h"
#include "treecore/trees/Values.h"

namespace host {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

namespace {

// The options of `allowed`, for messages: "'Method', 'AbsTol' or 'Log'".
std::string optionNames(unsigned allowed) {
  std::string names;
  const char* all[] = {"'Method'", "'AbsTol'", "'Log'"};
  const unsigned masks[] = {METHOD, ABS_TOL, LOG};
  int count = 0;
  for (unsigned m : masks) count += (allowed & m) ? 1 : 0;
  int written = 0;
  for (int k = 0; k < 3; ++k) {
    if (!(allowed & masks[k])) continue;
    if (written > 0) names += (written == count - 1) ? " or " : ", ";
    names += all[k];
    ++written;
  }
  return names;
}

}  // namespace

EvalOptions readOptions(int nrhs, const mxArray* const prhs[], int first, unsigned allowed) {
  EvalOptions options;
  for (int k = first; k < nrhs; k += 2) {
    const Arg nameArg{k + 1, "option name"};
    const mxArray* a = prhs[k];
    if (a == nullptr || !mxIsChar(a) || mxGetM(a) > 1 || mxGetNumberOfElements(a) > 32)
      badInput(nameArg.describe() + " must be a name such as " + optionNames(allowed) + " (got " +
               describeArray(a) + ")");
    const std::string given = textArg(a, nameArg, 32);
    const std::string name = lower(given);
    const bool known = (name == "method" && (allowed & METHOD)) ||
                       (name == "abstol" && (allowed & ABS_TOL)) || (name == "log" && (allowed & LOG));
    if (!known) {
      // A method's name alone: its option name is missing.
      if ((allowed & METHOD) && (name == "bounds" || name == "series" ||
                                 ((name == "grid" || name == "auto") && (allowed & EVALUATION_METHODS))))
        badInput("'" + given + "' (argument " + std::to_string(k + 1) +
                 ") is a method: give it after its option name, 'Method', '" + given + "'");
      badInput("unknown option '" + given + "' (argument " + std::to_string(k + 1) + "); the options are " +
               optionNames(allowed));
    }
    if (k + 1 >= nrhs)
      badInput("option '" + given + "' (argument " + std::to_string(k + 1) + ") has no value");
    const mxArray* v = prhs[k + 1];
    if (name == "method") {
      const Arg valueArg{k + 2, "Method"};
      const bool grid = (allowed & EVALUATION_METHODS) != 0;
      const std::string methods = grid ? "'bounds', 'series', 'grid' or 'auto'" : "'bounds' or 'series'";
      if (v == nullptr || !mxIsChar(v) || mxGetM(v) > 1 || mxGetNumberOfElements(v) > 16)
        badInput(valueArg.describe() + " must be " + methods + " (got " + describeArray(v) + ")");
      const std::string method = lower(textArg(v, valueArg, 16));
      if (method == "bounds")
        options.method = Method::Bounds;
      else if (method == "series")
        options.method = Method::Series;
      else if (grid && method == "grid")
        options.method = Method::Grid;
      else if (grid && method == "auto")
        options.method = Method::Auto;
      else
        badInput(valueArg.describe() + " must be " + methods + " (got '" + method + "')");
    } else if (name == "abstol") {
      const Arg valueArg{k + 2, "AbsTol"};
      const double t = scalarArg(v, valueArg);
      if (!std::isfinite(t) || t < 0)
        badInput(valueArg.describe() + " must be a finite non-negative scalar (got " + values::format(t) +
                 ")");
      options.absTol = t;
    } else {
      const Arg valueArg{k + 2, "Log"};
      if (v == nullptr || !(mxIsLogical(v) || mxIsNumeric(v)) || mxIsComplex(v) ||
          mxGetNumberOfElements(v) != 1)
        badInput(valueArg.describe() + " must be true or false (got " + describeArray(v) + ")");
      const double t = mxGetScalar(v);
      if (t != 0 && t != 1)
        badInput(valueArg.describe() + " must be true or false (got " + values::format(t) + ")");
      options.log = t != 0;
    }
  }
  return options;
}

bool isOptionName(const mxArray* a, unsigned allowed) {
  char text[40];
  if (a == nullptr || !mxIsChar(a) || mxGetNumberOfDimensions(dataFirst(a)) != 2 || mxGetM(a) > 1 ||
      mxGetNumberOfElements(a) > 32 || mxGetString(a, text, sizeof text) != 0)
    return false;
  const std::string name = lower(text);
  return (name == "method" && (allowed & METHOD)) || (name == "abstol" && (allowed & ABS_TOL)) ||
         (name == "log" && (allowed & LOG));
}

namespace {

bool isScalar(const mxArray* a) {
  return a != nullptr && (mxIsNumeric(a) || mxIsLogical(a)) && !mxIsComplex(a) &&
         mxGetNumberOfElements(dataFirst(a)) == 1;
}
bool isText(const mxArray* a) { return a != nullptr && mxIsChar(a); }
// A structure, or numbers that cannot be a tolerance: what locations are.
bool looksLikeLocations(const mxArray* a) {
  return a != nullptr && (mxIsStruct(a) || mxIsClass(a, DENSITY_CLASS) ||
                          (mxIsNumeric(a) && mxGetNumberOfElements(dataFirst(a)) != 1));
}

// What is missing when `present` tolerances are there: a tolerance, or,
// with all of them there, the input after them.
[[noreturn]] void missing(const EntryForm& f, int present, bool withLocations) {
  const std::string usage = withLocations ? f.withLocations : f.without;
  if (present >= f.tolerances)
    badInput(std::string("the ") + (f.after != nullptr ? f.after : "last input") + " is missing: " + usage);
  if (f.tolerances == 1) badInput("the tolerance is missing: " + usage);
  if (present == 0) badInput("the tolerances are missing: " + usage);
  badInput(std::string("the tolerance ") + f.tolNames[present] + " is missing: " + usage);
}

}  // namespace

CallForm callForm(int nrhs, const mxArray* const prhs[], const EntryForm& f) {
  const int other = f.fixed - 1 - f.tolerances;  // fixed inputs after the tolerances (the kind)
  // What stands where a tolerance is missing: an option's name, or text
  // where the fixed inputs after the tolerances are text.
  auto inPlaceOfTolerance = [&](int at) {
    return at >= nrhs || isOptionName(prhs[at], f.options) || (other > 0 && isText(prhs[at]));
  };
  // How many tolerances stand from position `at` on.
  auto present = [&](int at) {
    int n = 0;
    while (n < f.tolerances && at + n < nrhs && isScalar(prhs[at + n])) ++n;
    return n;
  };
  if (!hasLocations(nrhs, f.fixed)) {
    if (present(1) == f.tolerances) return {false, 1};
    if (looksLikeLocations(prhs[1])) {
      // Locations given: either the tolerances are missing, or they are
      // there and the options that follow are not whole pairs.
      const int n = present(2);
      if (n == f.tolerances) {
        readOptions(nrhs, prhs, f.fixed + 1, f.options);
        missing(f, n, true);  // the options are whole: an input after the tolerances is missing
      }
      if (inPlaceOfTolerance(2 + n)) missing(f, n, true);
    }
    if (isOptionName(prhs[1], f.options)) missing(f, 0, false);
    return {false, 1};
  }
  // The count says locations; the form without them and an option left
  // without its value reads the same. The input after the tolerances tells:
  // text where the locations' form has a tolerance.
  if (present(1) == f.tolerances && 1 + f.tolerances < nrhs &&
      isText(prhs[other > 0 ? 1 + f.tolerances : f.fixed]))
    readOptions(nrhs, prhs, f.fixed, f.options);
  if (isOptionName(prhs[1], f.options)) missing(f, 0, false);
  const int n = present(2);
  if (n < f.tolerances && inPlaceOfTolerance(2 + n)) missing(f, n, true);
  return {true, 2};
}

void reportMissing(int nrhs, const mxArray* const prhs[], const EntryForm& f) {
  if (nrhs < 2 || nrhs >= f.fixed) return;
  // Everything after the density is tolerances: what follows them is missing.
  const auto scalarsFrom = [&](int at) {
    int n = 0;
    while (at + n < nrhs && isScalar(prhs[at + n])) ++n;
    return at + n == nrhs ? std::min(n, f.tolerances) : -1;
  };
  const int without = scalarsFrom(1);
  if (without >= 0) missing(f, without, false);
  if (looksLikeLocations(prhs[1])) {
    const int with = scalarsFrom(2);
    if (with >= 0) missing(f, with, true);
  }
}

void outOfMemory(const char* what) {
  mexErrMsgIdAndTxt("densitytrees:outOfMemory", "%s: out of memory", what);
  std::abort();  // not reached
}

}  // namespace host
