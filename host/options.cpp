#include "host/options.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>

namespace host {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

EvalOptions readOptions(int nrhs, const mxArray* const prhs[], int first, unsigned allowed) {
  EvalOptions options;
  for (int k = first; k < nrhs; k += 2) {
    const Arg nameArg{k + 1, "option name"};
    const mxArray* a = prhs[k];
    if (a == nullptr || !mxIsChar(a) || mxGetM(a) > 1 || mxGetNumberOfElements(a) > 32)
      badInput(nameArg.describe() + " must be a name such as 'Method' or 'AbsTol' (got " + describeArray(a) +
               ")");
    const std::string given = textArg(a, nameArg, 32);
    const std::string name = lower(given);
    const bool known = (name == "method" && (allowed & METHOD)) || (name == "abstol" && (allowed & ABS_TOL));
    if (!known) {
      std::string names = (allowed & METHOD) ? "'Method'" : "";
      if (allowed & ABS_TOL) names += names.empty() ? "'AbsTol'" : " or 'AbsTol'";
      badInput("unknown option '" + given + "' (argument " + std::to_string(k + 1) + "); the options are " +
               names);
    }
    if (k + 1 >= nrhs)
      badInput("option '" + given + "' (argument " + std::to_string(k + 1) + ") has no value");
    const mxArray* v = prhs[k + 1];
    const Arg valueArg{k + 2, name == "method" ? "Method" : "AbsTol"};
    if (name == "method") {
      if (v == nullptr || !mxIsChar(v) || mxGetM(v) > 1 || mxGetNumberOfElements(v) > 16)
        badInput(valueArg.describe() + " must be 'bounds' or 'series' (got " + describeArray(v) + ")");
      const std::string method = lower(textArg(v, valueArg, 16));
      if (method == "bounds")
        options.method = Method::Bounds;
      else if (method == "series")
        options.method = Method::Series;
      else
        badInput(valueArg.describe() + " must be 'bounds' or 'series' (got '" + method + "')");
    } else {
      const double t = scalarArg(v, valueArg);
      if (!std::isfinite(t) || t < 0)
        badInput(valueArg.describe() + " must be a finite non-negative scalar (got " + std::to_string(t) +
                 ")");
      options.absTol = t;
    }
  }
  return options;
}

void outOfMemory(const char* what) {
  mexErrMsgIdAndTxt("densitytrees:outOfMemory", "%s: out of memory", what);
  std::abort();  // not reached
}

}  // namespace host
