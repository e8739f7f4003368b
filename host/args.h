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
// Identifiers of the plug-ins' fixed messages: wrong argument or output
// counts, and what the plug-ins do not support (kernels, classes, methods).
constexpr const char* USAGE_ID = "densitytrees:usage";
constexpr const char* UNSUPPORTED_ID = "densitytrees:unsupported";
// Identifier of the warning on a cell array of densities with several rows.
constexpr const char* CELL_SHAPE_ID = "densitytrees:cellShape";
// Identifiers of the warnings on weights: more weights than points, and
// weights that do not sum to 1.
constexpr const char* WEIGHTS_COUNT_ID = "densitytrees:weightsCount";
constexpr const char* WEIGHTS_NOT_NORMALISED_ID = "densitytrees:weightsNotNormalised";

struct Arg {
  int position;      // 1-based input position
  const char* name;  // what the argument is, for messages
  std::string describe() const;
};

// Ends the call with one of a plug-in's fixed messages, under identifier id
// (USAGE_ID, for the argument and output counts, unless told otherwise).
[[noreturn]] void fail(const char* message, const char* id = USAGE_ID);
// Ends the call with an adapter error (BAD_INPUT_ID).
[[noreturn]] void badInput(const std::string& message);
// Issues a warning under identifier id; the call goes on.
void warn(const char* id, const std::string& message);

// Reads a's data (a's first cell, for a cell array) and returns a. Every
// reader does this before it reads an array's dimensions: Octave converts
// some arrays (ranges such as 1:10, diagonal matrices such as eye(3), cell
// arrays, characters) when their data is first read, and loses the copy of
// the dimensions it had kept if they were read before.
const mxArray* dataFirst(const mxArray* a);

// Whether a is a real, full (not sparse) array of class cls, double unless
// told; when it is, its data has been read first (dataFirst), so that its
// dimensions can be read after. The matrix form also asks for exactly two
// dimensions.
bool isRealFull(const mxArray* a, mxClassID cls = mxDOUBLE_CLASS);
bool isRealFullMatrix(const mxArray* a, mxClassID cls = mxDOUBLE_CLASS);

// "3 x 200 double", "1 x 1 struct", ...: what an array is, for messages.
std::string describeArray(const mxArray* a);

// A real, non-empty numeric scalar as a double (its first element).
double scalarArg(const mxArray* a, const Arg& arg);
// A tolerance: a real numeric scalar that is not NaN (0 or less asks the
// algorithms for exact sums).
double toleranceArg(const mxArray* a, const Arg& arg);
// A count: a finite, non-negative real scalar below 2^32, truncated toward zero.
uint32_t countArg(const mxArray* a, const Arg& arg);
// A finite real scalar within the signed 32-bit range, truncated toward zero.
int32_t signedArg(const mxArray* a, const Arg& arg);
// A kernel type: a kernel's name in any letter case ('gaussian',
// 'epanechnikov', 'laplacian'), or signedArg, then one of the kernel types'
// numbers (0 Gaussian, 1 Epanechnikov, 2 Laplacian), the only types any
// plug-in evaluates. The one reader of a kernel argument: the numbers and
// names come from the kernel types.
uint32_t kernelTypeArg(const mxArray* a, const Arg& arg);
// The kernel types for messages, from the kernel types themselves: "0
// (Gaussian), 1 (Epanechnikov) or 2 (Laplacian)", or with `other` last: "0
// (Gaussian), 1 (Epanechnikov), 2 (Laplacian) or 'full'".
std::string kernelChoices(const std::string& other = "");

// A non-empty cell array; returns its number of columns, the number of
// entries the plug-ins take (cells are read by linear index 0 .. columns-1).
// With more cells than columns (several rows) it warns (CELL_SHAPE_ID) how
// many cells are ignored.
uint32_t cellColumnsArg(const mxArray* a, const Arg& arg);

// A character row vector (at most `longest` characters) as a string.
std::string textArg(const mxArray* a, const Arg& arg, size_t longest);

// Whether the kernel-type argument of a build is the word 'full' (any letter
// case): false for a number or a kernel's name, an error naming what it may
// be for other text ("kernel type (argument 4) must be 0 (Gaussian), ... or
// 'full' (what), or a kernel's name in any letter case: 'gaussian', ...").
bool isFullWord(const mxArray* a, const Arg& arg, const char* what);

// Ends the call naming the first of count values (column-major, `rows` to a
// column) that is NaN or infinite, or with positive set, also one that is not
// above 0: "points (argument 1) holds NaN at row 2, column 5; " + rule.
void requireFinite(const double* values, size_t rows, size_t count, const Arg& arg, const char* rule);
void requirePositive(const double* values, size_t rows, size_t count, const Arg& arg, const char* rule);
// The same, with values of 0 allowed.
void requireNonNegative(const double* values, size_t rows, size_t count, const Arg& arg, const char* rule);
// The same as requirePositive, then also refused with `belowRange`: a value
// below the smallest normal double (a subnormal one, of few digits, whose
// reciprocal and square overflow or vanish).
void requireNormalPositive(const double* values, size_t rows, size_t count, const Arg& arg, const char* rule,
                           const char* belowRange);

// Product of counts as a 32-bit count, or an error naming what overflowed.
uint32_t checkedProduct(std::initializer_list<uint64_t> factors, const char* what);

// Converts a 0-based index to the 1-based index handed back to the host.
inline uint32_t toHostIndex(uint32_t zeroBased) { return zeroBased + 1; }

}  // namespace host
