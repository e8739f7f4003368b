// Argument helpers of the adapter: the one error path, and typed readers for
// scalars and cell arrays. Every reader checks what it needs before it reads,
// and names the argument in its message ("Np (argument 2) must be ...").
//
// An argument is described by its position (1-based, as the user counts) and
// a short name: Arg{2, "Np"}.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "mex.h"

namespace host {

// Identifier of the adapter's own errors, so callers can catch them.
constexpr const char* BAD_INPUT_ID = "densitytrees:badInput";

struct Arg {
  int position;      // 1-based input position
  const char* name;  // what the argument is, for messages
  std::string describe() const;
};

// Ends the call with one of a plug-in's fixed messages.
[[noreturn]] void fail(const char* message);
// Ends the call with an adapter error (BAD_INPUT_ID).
[[noreturn]] void badInput(const std::string& message);

// "3 x 200 double", "1 x 1 struct", ...: what an array is, for messages.
std::string describeArray(const mxArray* a);

// A real, non-empty numeric scalar as a double (its first element).
double scalarArg(const mxArray* a, const Arg& arg);
// A count: a finite, non-negative real scalar below 2^32, truncated toward zero.
uint32_t countArg(const mxArray* a, const Arg& arg);
// A finite real scalar within the signed 32-bit range, truncated toward zero.
int32_t signedArg(const mxArray* a, const Arg& arg);

// A non-empty cell array; returns its number of columns, the number of
// entries the plug-ins take (cells are read by linear index 0 .. columns-1).
uint32_t cellColumnsArg(const mxArray* a, const Arg& arg);

// A character row vector (at most `longest` characters) as a string.
std::string textArg(const mxArray* a, const Arg& arg, size_t longest);

// Product of counts as a 32-bit count, or an error naming what overflowed.
uint32_t checkedProduct(std::initializer_list<uint64_t> factors, const char* what);

// Converts a 0-based index to the 1-based index handed back to the host.
inline uint32_t toHostIndex(uint32_t zeroBased) { return zeroBased + 1; }

}  // namespace host
