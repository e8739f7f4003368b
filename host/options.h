// Trailing name-value options of the evaluation entries: 'Method' ('bounds'
// or 'series') and 'AbsTol' (a non-negative scalar). Names are matched without
// regard to letter case; an unknown name, a name without a value or a bad
// value ends the call with a densitytrees:badInput error naming it.
#pragma once

#include <new>

#include "host/args.h"
#include "mex.h"
#include "treecore/operations/Operations.h"

namespace host {

using operations::Method;

struct EvalOptions {
  Method method = Method::Bounds;
  double absTol = 0.0;
};

// Which options an entry takes.
enum OptionSet : unsigned { METHOD = 1, ABS_TOL = 2 };

// Reads the options at prhs[first .. nrhs-1] (0-based positions; messages
// count from 1). `allowed` is a mask of OptionSet values.
EvalOptions readOptions(int nrhs, const mxArray* const prhs[], int first, unsigned allowed);

// The entries' calling forms with optional locations: `fixed` inputs without
// locations, then name-value pairs. Returns whether locations are given: an
// odd number of inputs past the fixed ones (one for the locations, then
// pairs). An input count below `fixed` is the caller's to report.
inline bool hasLocations(int nrhs, int fixed) { return nrhs > fixed && (nrhs - fixed) % 2 == 1; }

// Ends the call with a densitytrees:outOfMemory error naming `what`.
[[noreturn]] void outOfMemory(const char* what);

// Runs a computation that takes memory as it goes (the series method) and
// ends the call with that error when it runs out, instead of letting the
// failure escape into the host.
template <typename Body>
void withMemoryCheck(const char* what, Body body) {
  bool exhausted = false;
  try {
    body();
  } catch (const std::bad_alloc&) {
    exhausted = true;
  }
  if (exhausted) outOfMemory(what);
}

}  // namespace host
