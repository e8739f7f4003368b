// Trailing name-value options of the evaluation entries: 'Method' ('bounds'
// or 'series', and 'grid' and 'auto' where the entry offers them), 'AbsTol' (a non-negative scalar) and 'Log'
// (true or false). Names are matched without regard to letter case; an unknown name, a name without a value
// or a bad value ends the call with a densitytrees:badInput error naming it.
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
  bool log = false;
};

// Which options an entry takes; EVALUATION_METHODS adds 'grid' and 'auto' to
// 'Method'.
enum OptionSet : unsigned { METHOD = 1, ABS_TOL = 2, LOG = 4, EVALUATION_METHODS = 8 };

// Reads the options at prhs[first .. nrhs-1] (0-based positions; messages
// count from 1). `allowed` is a mask of OptionSet values.
EvalOptions readOptions(int nrhs, const mxArray* const prhs[], int first, unsigned allowed);

// The entries' calling forms with optional locations: `fixed` inputs without
// locations, then name-value pairs. Returns whether locations are given: an
// odd number of inputs past the fixed ones (one for the locations, then
// pairs). An input count below `fixed` is the caller's to report.
inline bool hasLocations(int nrhs, int fixed) { return nrhs > fixed && (nrhs - fixed) % 2 == 1; }

// The calling form of an entry whose locations are optional: the density,
// the locations or not, `tolerances` tolerances (named tolNames), the other
// fixed inputs, then name-value pairs; `fixed` inputs without locations.
struct EntryForm {
  int fixed;
  int tolerances;
  const char* tolNames[2];
  const char* withLocations;  // "densityEvaluate(density, locations, tol, ...)"
  const char* without;        // "densityEvaluate(density, tol, ...)"
  unsigned options;           // the options, as for readOptions
  const char* after;          // the fixed input after the tolerances ("kind"), or null
};
struct CallForm {
  bool locations;  // the locations are input 2
  int first;       // 0-based position of the first tolerance
};
// The form of the call from the number of inputs (hasLocations), and where
// the inputs show that the count misleads, the error that says what is
// wrong: a tolerance that is missing ("the tolerance is missing:
// densityEvaluate(density, locations, tol, ...)"), or an option pair that is
// not whole. What it cannot tell is left to the readers of the inputs.
CallForm callForm(int nrhs, const mxArray* const prhs[], const EntryForm& form);

// For a call with fewer than the form's fixed inputs, whose inputs after the
// density are tolerances (after the locations or not): ends the call saying
// what is missing ("the kind is missing: densityGradient(density, tolEval,
// tolGrad, kind, ...)"). Otherwise returns, and the entry reports its count.
void reportMissing(int nrhs, const mxArray* const prhs[], const EntryForm& form);

// Whether an input is one of the option names of `allowed` (a mask of
// OptionSet values), in any letter case.
bool isOptionName(const mxArray* a, unsigned allowed);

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
