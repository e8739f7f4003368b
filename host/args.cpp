/*
 * Turns a host call's arguments into plain C++ values, and stops the call with a message naming
 * the argument when one doesn't fit. Readers of scalars, counts, kernel choices, texts and cell
 * arrays check the array's class and shape before its value, and report through badInput, which
 * does not return, so code after a check may rely on it. The require functions scan arrays already
 * held as doubles and point to the offending row and column. Kernel numbers and names in the
 * messages come from the kernel types themselves, so a new kernel appears there without edits
 * here.
 */
#include "host/args.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <vector>

#include "treecore/kernels/Kernels.h"
#include "treecore/trees/Values.h"

namespace host {

std::string Arg::describe() const {
  return std::string(name) + " (argument " + std::to_string(position) + ")";
}

void fail(const char* message, const char* id) {
  // The message goes through "%s" so that a percent sign in it is printed and not read as a
  // format.
  mexErrMsgIdAndTxt(id, "%s", message);
  std::abort();  // not reached: the host's error call ends the call
}

void badInput(const std::string& message) {
  mexErrMsgIdAndTxt(BAD_INPUT_ID, "%s", message.c_str());
  std::abort();  // not reached
}

void warn(const char* id, const std::string& message) { mexWarnMsgIdAndTxt(id, "%s", message.c_str()); }

// Returns its argument unchanged, null included, so that callers can nest it, as in
// mxGetN(dataFirst(a)), and have the data accessor called before the size query.
const mxArray* dataFirst(const mxArray* a) {
  if (a == nullptr) return a;
  if (mxIsNumeric(a) || mxIsLogical(a) || mxIsChar(a))
    (void)mxGetData(a);
  else if (mxIsCell(a) && mxGetNumberOfElements(a) > 0)
    (void)mxGetCell(a, 0);
  return a;
}

// The class must match exactly: a single array is refused where double is asked for, since nothing
// is converted.
bool isRealFull(const mxArray* a, mxClassID cls) {
  if (a == nullptr || mxGetClassID(a) != cls || mxIsComplex(a) || mxIsSparse(a)) return false;
  dataFirst(a);
  return true;
}

bool isRealFullMatrix(const mxArray* a, mxClassID cls) {
  return isRealFull(a, cls) && mxGetNumberOfDimensions(a) == 2;
}

std::string describeArray(const mxArray* a) {
  if (dataFirst(a) == nullptr) return "nothing";
  std::string kind = mxGetClassName(a);
  if (mxIsComplex(a)) kind = "complex " + kind;
  if (mxIsSparse(a)) kind = "sparse " + kind;
  // For an array of more than two dimensions mxGetN is the product of all but the first, so 2 x 3
  // x 4 reads as "2 x 12".
  return std::to_string(mxGetM(a)) + " x " + std::to_string(mxGetN(a)) + " " + kind;
}

namespace {

// A real numeric (or logical) non-sparse scalar; returns its value.
double realScalar(const mxArray* a, const Arg& arg, const char* expected) {
  // The null test must come first, as the queries after it need an array. A char scalar is refused
  // because it is neither numeric nor logical, and an empty array because it has no element.
  if (a == nullptr || !(mxIsNumeric(a) || mxIsLogical(a)) || mxIsComplex(a) || mxIsSparse(a) ||
      mxGetNumberOfElements(a) != 1)
    badInput(arg.describe() + " must be " + expected + " (got " + describeArray(a) + ")");
  return mxGetScalar(a);
}

}  // namespace

double scalarArg(const mxArray* a, const Arg& arg) { return realScalar(a, arg, "a real numeric scalar"); }

// Infinity and negative values pass; only NaN is refused, as no comparison with it would ever
// hold.
double toleranceArg(const mxArray* a, const Arg& arg) {
  const double v = realScalar(a, arg, "a real numeric scalar");
  if (std::isnan(v))
    badInput(arg.describe() + " is NaN; a tolerance must be a number (0 or less asks for exact sums)");
  return v;
}

// Fractions are dropped after the range checks: 2.9 gives 2, and 4294967295.5 still fits as
// 4294967295, while -0.5 is refused as negative.
uint32_t countArg(const mxArray* a, const Arg& arg) {
  const double v = realScalar(a, arg, "a real non-negative scalar");
  if (!std::isfinite(v)) badInput(arg.describe() + " must be finite (got " + values::format(v) + ")");
  if (v < 0) badInput(arg.describe() + " must not be negative (got " + values::format(v) + ")");
  if (v >= 4294967296.0) badInput(arg.describe() + " must be below 2^32 (got " + values::format(v) + ")");
  return static_cast<uint32_t>(v);
}

int32_t signedArg(const mxArray* a, const Arg& arg) {
  const double v = realScalar(a, arg, "a real scalar");
  // The bounds are open and one beyond the integer range because the cast truncates towards zero:
  // 2147483647.9 becomes 2147483647. The test is negated so that NaN, which fails both
  // comparisons, is refused too.
  if (!(v > -2147483649.0 && v < 2147483648.0))
    badInput(arg.describe() + " must be a finite value within the 32-bit integer range (got " +
             values::format(v) + ")");
  return static_cast<int32_t>(v);
}

std::string kernelChoices(const std::string& other) {
  std::vector<std::string> choices;
  // Only the type of the value passed in is used; its number and name are static members.
  kernels::forEachKernel([&](auto kernel) {
    using Kernel = decltype(kernel);
    choices.push_back(std::to_string(Kernel::type) + " (" + Kernel::name + ")");
  });
  if (!other.empty()) choices.push_back(other);
  std::string text;
  // Joins the choices as "a, b or c": nothing before the first, " or " before the last, a comma
  // otherwise.
  for (size_t k = 0; k < choices.size(); ++k)
    text += (k == 0 ? "" : k + 1 == choices.size() ? " or " : ", ") + choices[k];
  return text;
}

namespace {
// ", or a kernel's name in any letter case: 'gaussian', 'epanechnikov' or
// 'laplacian'", from the kernel types.
std::string kernelNameChoices() {
  std::vector<std::string> names;
  kernels::forEachKernel([&](auto kernel) {
    std::string name = decltype(kernel)::name;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.push_back("'" + name + "'");
  });
  std::string text;
  for (size_t k = 0; k < names.size(); ++k)
    text += (k == 0 ? "" : k + 1 == names.size() ? " or " : ", ") + names[k];
  return ", or a kernel's name in any letter case: " + text;
}

// The kernel type a text names, or an error naming the accepted numbers and
// names (with `other` among them).
uint32_t kernelOfText(const std::string& text, const Arg& arg, const std::string& other) {
  uint32_t type = 0;
  if (!kernels::typeOfName(text, type))
    badInput(arg.describe() + " must be " + kernelChoices(other) + kernelNameChoices() + " (got '" + text +
             "')");
  return type;
}
}  // namespace

uint32_t kernelTypeArg(const mxArray* a, const Arg& arg) {
  if (a != nullptr && mxIsChar(a)) return kernelOfText(textArg(a, arg, 16), arg, "");
  const int32_t type = signedArg(a, arg);
  // The sign is tested before the cast, which would turn -1 into 4294967295.
  if (type < 0 || !kernels::known(static_cast<uint32_t>(type)))
    badInput(arg.describe() + " must be " + kernelChoices() + " (got " + std::to_string(type) + ")");
  return static_cast<uint32_t>(type);
}

namespace {
// "its first cell ... is the density" or "its first 3 cells ... are the densities".
std::string firstCells(size_t n) {
  return n == 1
             ? "its first cell in linear order (one per column) is the density"
             : "its first " + std::to_string(n) + " cells in linear order (one per column) are the densities";
}
std::string otherCells(size_t n) {
  return n == 1 ? "the other cell is ignored" : "the other " + std::to_string(n) + " cells are ignored";
}
}  // namespace

uint32_t cellColumnsArg(const mxArray* a, const Arg& arg) {
  if (a == nullptr || !mxIsCell(a))
    badInput(arg.describe() + " must be a cell array of density structures (got " + describeArray(a) + ")");
  const size_t count = mxGetNumberOfElements(a);
  if (count == 0) badInput(arg.describe() + " must not be an empty cell array");
  const size_t columns = mxGetN(dataFirst(a));
  if (columns > 0xFFFFFFFFu) badInput(arg.describe() + " has too many cells");
  // A 2 x 3 cell has 6 cells and 3 columns: the call goes on with 3 densities, cells 1 to 3 in
  // linear order, which are not the first row, and warns that the other 3 are ignored.
  if (count > columns)
    warn(CELL_SHAPE_ID, arg.describe() + " is a " + std::to_string(mxGetM(a)) + " x " +
                            std::to_string(columns) + " cell array: " + firstCells(columns) + " and " +
                            otherCells(count - columns) + "; pass the densities as a 1 x n cell row");
  return static_cast<uint32_t>(columns);
}

std::string textArg(const mxArray* a, const Arg& arg, size_t longest) {
  if (a == nullptr || !mxIsChar(a) || mxGetNumberOfDimensions(dataFirst(a)) != 2 || mxGetM(a) > 1 ||
      mxGetNumberOfElements(a) > longest)
    badInput(arg.describe() + " must be a text of at most " + std::to_string(longest) + " characters (got " +
             describeArray(a) + ")");
  // One character more than the text, for the terminator mxGetString writes; the resize below
  // drops it again. An empty char array gives an empty string.
  std::string text(mxGetNumberOfElements(a) + 1, '\0');
  mxGetString(a, &text[0], text.size());
  text.resize(mxGetNumberOfElements(a));
  return text;
}

bool isFullWord(const mxArray* a, const Arg& arg, const char* what) {
  if (a == nullptr || !mxIsChar(a)) return false;
  std::string word = textArg(a, arg, 16);
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (word == "full") return true;
  // A kernel's name, read by kernelTypeArg; any other text is refused here.
  kernelOfText(word, arg, "'full' (" + std::string(what) + ")");
  return false;
}

namespace {

[[noreturn]] void badEntry(const double* values, size_t rows, size_t k, const Arg& arg, const char* rule) {
  // Entries are stored by column: with 3 rows, k = 7 gives r = 1 and c = 2, reported as row 2,
  // column 3. With rows 0 the values count as a single row, which also avoids dividing by zero.
  const size_t r = rows == 0 ? 0 : k % rows, c = rows == 0 ? k : k / rows;
  badInput(arg.describe() + " holds " + values::format(values[k]) + " at row " + std::to_string(r + 1) +
           ", column " + std::to_string(c + 1) + "; " + rule);
}

}  // namespace

void requireFinite(const double* values, size_t rows, size_t count, const Arg& arg, const char* rule) {
  const size_t k = values::firstNonFinite(values, count);
  if (k < count) badEntry(values, rows, k, arg, rule);
}

void requirePositive(const double* values, size_t rows, size_t count, const Arg& arg, const char* rule) {
  // The whole array is scanned for non-finite values first, so for -1 followed by NaN the error
  // names the NaN.
  requireFinite(values, rows, count, arg, rule);
  for (size_t k = 0; k < count; ++k)
    if (!(values[k] > 0)) badEntry(values, rows, k, arg, rule);
}

void requireNormalPositive(const double* values, size_t rows, size_t count, const Arg& arg, const char* rule,
                           const char* belowRange) {
  requirePositive(values, rows, count, arg, rule);
  // Refuses subnormal numbers with a message of their own: 1e-310 is positive but below the
  // smallest normal double, about 2.2e-308.
  for (size_t k = 0; k < count; ++k)
    if (!(values[k] >= std::numeric_limits<double>::min())) badEntry(values, rows, k, arg, belowRange);
}

void requireNonNegative(const double* values, size_t rows, size_t count, const Arg& arg, const char* rule) {
  requireFinite(values, rows, count, arg, rule);
  for (size_t k = 0; k < count; ++k)
    if (!(values[k] >= 0)) badEntry(values, rows, k, arg, rule);
}

uint32_t checkedProduct(std::initializer_list<uint64_t> factors, const char* what) {
  uint64_t product = 1;
  for (uint64_t f : factors) {
    // Divides so that the product is tested before it can overflow: 65536 x 65536 is refused since
    // 65536 > 65535, while 65535 x 65537 = 2^32 - 1 passes. A zero factor skips the division, and
    // the product stays 0 from then on.
    if (f != 0 && product > 0xFFFFFFFFull / f) {
      badInput(std::string(what) + " exceeds 2^32 - 1");
    }
    product *= f;
  }
  if (product > 0xFFFFFFFFull) badInput(std::string(what) + " exceeds 2^32 - 1");
  return static_cast<uint32_t>(product);
}

}  // namespace host
