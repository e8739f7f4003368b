/*
 * Implements the matrix and MEX calls a plug-in links against, plus the loader that runs the
 * plug-in and the helpers a test uses around it. Arrays are made in newArray, which enters them in
 * one shared HostState and marks those born during a call. Plugin::call resets the per-call
 * records, raises inCall, runs the entry point, then lets reclaimCall free and count what nobody
 * owns. Errors travel as thrown HostError objects from the host function up through the plug-in to
 * Plugin::call, which cleans up and rethrows. Scripted variates, the seed, the interrupt state and
 * the allocation limit carry over from one call to the next.
 */
#include "EmbeddedHost.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>

// One array of the host's model. Data is kept as raw bytes of the class's
// element size; structures and cells hold child arrays they own.
struct mxArray_tag {
  mxClassID cls = mxDOUBLE_CLASS;
  // This model has exactly two dimensions, rows then columns, so the element count is dims[0] *
  // dims[1] throughout.
  mwSize dims[2] = {0, 0};
  std::vector<unsigned char> data;
  std::vector<std::string> names;  // structure fields, in order of addition
  std::vector<mxArray*> children;  // structure: element-major fields; cell: cells
  std::string className;           // non-empty for an object of a named class
  bool attached = false;           // owned by a parent array
  bool fromCall = false;           // created by the running call
};

namespace {

// Structures and cells fall to the default and get 0, so their data stays empty and their contents
// live in children alone.
size_t elementSize(mxClassID cls) {
  switch (cls) {
    case mxDOUBLE_CLASS:
    case mxINT64_CLASS:
    case mxUINT64_CLASS:
      return 8;
    case mxSINGLE_CLASS:
    case mxINT32_CLASS:
    case mxUINT32_CLASS:
      return 4;
    case mxINT16_CLASS:
    case mxUINT16_CLASS:
    case mxCHAR_CLASS:
      return 2;
    case mxINT8_CLASS:
    case mxUINT8_CLASS:
    case mxLOGICAL_CLASS:
      return 1;
    default:
      return 0;
  }
}

// The first element of an array's data, read as T and converted to double.
template <typename T>
double firstAs(const unsigned char* p) {
  // Copying the bytes avoids reading the byte buffer through a pointer of another type. 64-bit
  // integers beyond 2^53 may be rounded by the conversion to double.
  T v;
  std::memcpy(&v, p, sizeof v);
  return static_cast<double>(v);
}

// The range test relies on the integer classes being numbered consecutively from int8 to uint64.
// Logical and char are not counted as numeric, so callers that accept them test for them
// separately.
bool isNumericClass(mxClassID cls) {
  return cls == mxDOUBLE_CLASS || cls == mxSINGLE_CLASS || (cls >= mxINT8_CLASS && cls <= mxUINT64_CLASS);
}

// Everything the host tracks across and within calls.
struct HostState {
  // Children are listed here as well as their parents; the attached flag tells the two apart.
  std::set<mxArray*> live;       // every array not yet destroyed
  // The flag lets reclaimCall free the blocks of a call while leaving alone those a test allocated
  // between calls.
  std::map<void*, bool> blocks;  // mxMalloc blocks -> allocated during a call
  bool inCall = false;
  std::deque<double> uniforms, normals;  // scripted variates
  uint64_t rng = 0x853c49e6748fea9bULL;
  std::vector<embedded::CallRecord> calls;
  std::vector<embedded::Warning> warnings;
  embedded::CallReport report;
  size_t allocationLimit = size_t(1) << 30;  // bytes in one array or block
  std::atomic<bool> interruptPending{false};
  std::atomic<uint64_t> interruptCountdown{0};  // polls until the interrupt (0: none scheduled)
  std::atomic<uint64_t> polls{0};
};

// The state is built on first use, so it is ready even when another file's static initializer
// creates an array.
HostState& state() {
  static HostState s;
  return s;
}

uint64_t nextRandom() {
  // splitmix64: fixed, platform-independent sequence for a given seed.
  uint64_t z = (state().rng += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Scripted values come out first, in order and unchecked. Once the queue is empty the seeded
// generator takes over, in the middle of a matrix if need be.
double nextUniform() {
  if (!state().uniforms.empty()) {
    const double u = state().uniforms.front();
    state().uniforms.pop_front();
    return u;
  }
  for (;;) {
    // Dropping 11 of 64 bits leaves 53, which a double holds exactly; scaling by 2^-53 gives a
    // value in [0, 1). A zero is drawn again, so generated values lie strictly between 0 and 1.
    const double u = double(nextRandom() >> 11) * 0x1.0p-53;
    if (u > 0.0) return u;
  }
}

double nextNormal() {
  if (!state().normals.empty()) {
    const double z = state().normals.front();
    state().normals.pop_front();
    return z;
  }
  // Box-Muller transform: two uniforms give one normal. u1 must be above zero because its
  // logarithm is taken. The sine partner is not kept, so each generated normal uses at least two
  // steps of the generator, which matters for reproducing a seeded sequence.
  double u1;
  do u1 = double(nextRandom() >> 11) * 0x1.0p-53;
  while (u1 <= 0.0);
  const double u2 = double(nextRandom() >> 11) * 0x1.0p-53;
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

// Declared ahead of its definition because the allocation checks below already need it.
[[noreturn]] void hostError(const std::string& message);

// Like MATLAB, the host refuses a request it cannot serve with an error
// instead of ending the process.
void checkAllocation(size_t count, size_t elementBytes) {
  // Dividing the limit instead of multiplying the request keeps the test itself from overflowing.
  // With the default limit of 2^30 bytes and 8-byte elements, 134217728 elements pass and one more
  // is refused.
  if (elementBytes != 0 && count > state().allocationLimit / elementBytes)
    hostError("Out of memory. The embedded host refuses a request of " + std::to_string(count) + " x " +
              std::to_string(elementBytes) + " bytes.");
}

// The common origin of arrays in this host: checks the size, zero-fills the data, and registers
// the result as live. Structure and cell creators must size children themselves afterwards.
mxArray* newArray(mxClassID cls, mwSize m, mwSize n) {
  // This must come before m * n is formed, since a wrapped product could look small enough to pass
  // the limit.
  if (n != 0 && m > SIZE_MAX / n) hostError("Out of memory: array size overflows.");
  // Each element is charged at least the size of a pointer, because structures and cells have an
  // element size of 0 and would otherwise pass at any size. Small types are charged the same way,
  // so a uint8 matrix counts as 8 bytes per element on a 64-bit platform.
  checkAllocation(m * n, std::max<size_t>(elementSize(cls), sizeof(void*)));
  auto* a = new mxArray_tag;
  a->cls = cls;
  a->dims[0] = m;
  a->dims[1] = n;
  a->data.assign(elementSize(cls) * m * n, 0);
  a->fromCall = state().inCall;
  state().live.insert(a);
  return a;
}

// Frees the whole tree below the array, children first, and takes each node out of the live set.
// Null is accepted because unset fields and cells are stored as null.
void destroy(mxArray* a) {
  if (a == nullptr) return;
  for (mxArray* child : a->children) destroy(child);
  state().live.erase(a);
  delete a;
}

// A child set into a structure or cell belongs to it from then on.
void adopt(mxArray* child) {
  // An attached array is skipped by reclaimCall; it is freed through its parent instead.
  if (child != nullptr) child->attached = true;
}

[[noreturn]] void hostError(const std::string& message) {
  throw embedded::HostError("embedded:hostError", message);
}

// Linear search by exact name. The result is the field's offset within one element's group of
// children, or -1 when there is no such field.
int fieldIndex(const mxArray* a, const char* name) {
  for (size_t i = 0; i < a->names.size(); ++i)
    if (a->names[i] == name) return int(i);
  return -1;
}

// Looks at the storage class and not at className, so objects of a named class still give access
// to their fields.
bool hasFields(const mxArray* a) { return a->cls == mxSTRUCT_CLASS; }

// Arrays are counted by their roots: a loose structure holding three field arrays adds 1, not 4.
struct Reclaimed {
  size_t arrays = 0, blocks = 0;
};

// Reclaims what the ended call left loose (arrays it created that are in no
// output slot and no other array, and its mxMalloc blocks); says how many.
Reclaimed reclaimCall(const std::vector<mxArray*>& keep) {
  HostState& s = state();
  Reclaimed freed;
  // The candidates are gathered first because destroy erases from the live set, which would
  // invalidate the iterator of a loop running over it. Attached children are left out, so none is
  // destroyed a second time after its parent.
  std::vector<mxArray*> loose;
  for (mxArray* a : s.live)
    if (a->fromCall && !a->attached && std::find(keep.begin(), keep.end(), a) == keep.end())
      loose.push_back(a);
  for (mxArray* a : loose) {
    destroy(a);
    ++freed.arrays;
  }
  for (auto it = s.blocks.begin(); it != s.blocks.end();) {
    if (it->second) {
      std::free(it->first);
      it = s.blocks.erase(it);
      ++freed.blocks;
    } else {
      ++it;
    }
  }
  return freed;
}

// A printf-style message, as the host's error and warning calls take it.
std::string formatted(const char* format, va_list args) {
  // Longer messages are cut to 4095 characters plus the terminator.
  char buffer[4096];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  return buffer;
}

}  // namespace

// ---------------------------------------------------------------------------
// The MEX and matrix interface.

extern "C" {

void mexErrMsgTxt(const char* message) { throw embedded::HostError("", message ? message : ""); }

// The message is copied into a string and va_end is run before the throw, so nothing refers to the
// argument list while the stack unwinds.
void mexErrMsgIdAndTxt(const char* id, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = formatted(format, args);
  va_end(args);
  throw embedded::HostError(id ? id : "", message);
}

// A warning is recorded and the plug-in carries on. The list is emptied when the next call starts.
void mexWarnMsgIdAndTxt(const char* id, const char* format, ...) {
  va_list args;
  va_start(args, format);
  state().warnings.push_back({id ? id : "", formatted(format, args)});
  va_end(args);
}

int mexPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = formatted(format, args);
  va_end(args);
  return std::fputs(text.c_str(), stdout) < 0 ? 0 : int(text.size());
}

// Serves exactly one command text, the flush of standard output; anything else, including
// different spacing, returns 1 without effect.
int mexEvalString(const char* command) {
  if (command == nullptr || std::string(command) != "fflush(stdout);") return 1;
  std::fflush(stdout);
  return 0;
}

// Dispatches on the function name. A request it cannot serve throws HostError rather than
// returning a nonzero code, so a return always means success with plhs[0] set. Served requests are
// logged in state().calls with their size.
int mexCallMATLAB(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[], const char* name) {
  const std::string fn = name ? name : "";
  if (fn == "zeros" && nlhs == 1 && nrhs == 3 && prhs != nullptr) {
    // zeros(m, n, className) with className "double" or "uint32".
    for (int i = 0; i < 3; ++i)
      if (prhs[i] == nullptr) hostError("zeros: missing input");
    char cls[16];
    // The buffer holds 15 characters, so a longer class name makes mxGetString report truncation
    // and is refused here too.
    if (prhs[2]->cls != mxCHAR_CLASS || mxGetString(prhs[2], cls, sizeof cls) != 0)
      hostError("zeros: the embedded host expects a class name");
    const std::string className = cls;
    if (className != "double" && className != "uint32")
      hostError("zeros: class " + className + " not served");
    const double m = mxGetScalar(prhs[0]), n = mxGetScalar(prhs[1]);
    // Written as a negated conjunction so that NaN, for which every comparison is false, is
    // refused as well. The upper bound is 2^32.
    if (!(m >= 0 && n >= 0 && m < 4294967296.0 && n < 4294967296.0)) hostError("zeros: size out of range");
    plhs[0] = newArray(className == "double" ? mxDOUBLE_CLASS : mxUINT32_CLASS, mwSize(m), mwSize(n));
    state().calls.push_back({fn, mwSize(m), mwSize(n)});
    return 0;
  }
  if (nlhs != 1 || nrhs != 1 || prhs == nullptr || prhs[0] == nullptr)
    hostError("mexCallMATLAB: the embedded host answers one input and one output");
  const mxArray* in = prhs[0];
  if (fn == "rand" || fn == "randn") {
    if (in->cls != mxDOUBLE_CLASS || in->dims[0] * in->dims[1] != 2)
      hostError(fn + ": the embedded host expects a 1 x 2 size row");
    const double* sz = reinterpret_cast<const double*>(in->data.data());
    if (!(sz[0] >= 0 && sz[1] >= 0 && sz[0] < 4294967296.0 && sz[1] < 4294967296.0))
      hostError(fn + ": size out of range");
    const auto m = mwSize(sz[0]), n = mwSize(sz[1]);
    mxArray* out = newArray(mxDOUBLE_CLASS, m, n);
    double* v = reinterpret_cast<double*>(out->data.data());
    // Elements are filled in storage order, which is column-major: for a 2 x 2 request the second
    // scripted value lands in row 2, column 1.
    for (size_t i = 0; i < m * n; ++i) v[i] = (fn == "rand") ? nextUniform() : nextNormal();
    state().calls.push_back({fn, m, n});
    plhs[0] = out;
    return 0;
  }
  if (fn == "sort") {
    if (in->cls != mxDOUBLE_CLASS) hostError("sort: the embedded host sorts double arrays");
    mxArray* out = newArray(mxDOUBLE_CLASS, in->dims[0], in->dims[1]);
    // The sort runs on a copy, so the plug-in's input array keeps its order.
    out->data = in->data;
    double* v = reinterpret_cast<double*>(out->data.data());
    std::sort(v, v + in->dims[0] * in->dims[1]);
    state().calls.push_back({fn, in->dims[0], in->dims[1]});
    plhs[0] = out;
    return 0;
  }
  hostError("mexCallMATLAB: the embedded host has no function \"" + fn + "\"");
}

size_t mxGetM(const mxArray* a) { return a->dims[0]; }
size_t mxGetN(const mxArray* a) { return a->dims[1]; }
size_t mxGetNumberOfElements(const mxArray* a) { return a->dims[0] * a->dims[1]; }
mwSize mxGetNumberOfDimensions(const mxArray*) { return 2; }
const mwSize* mxGetDimensions(const mxArray* a) { return a->dims; }

// Gives null for other classes and for empty arrays, so a caller must check the element count
// before reading. The pointer refers to the array's own storage and ends with the array.
double* mxGetPr(const mxArray* a) {
  if (a->cls != mxDOUBLE_CLASS || a->data.empty()) return nullptr;
  return reinterpret_cast<double*>(const_cast<unsigned char*>(a->data.data()));
}

void* mxGetData(const mxArray* a) {
  if (a->data.empty()) return nullptr;
  return const_cast<unsigned char*>(a->data.data());
}

// Structures, cells and empty arrays give 0.0, which cannot be told from a stored zero; other
// classes give their first element as a double.
double mxGetScalar(const mxArray* a) {
  if (!isNumericClass(a->cls) && a->cls != mxLOGICAL_CLASS && a->cls != mxCHAR_CLASS) return 0.0;
  if (a->data.empty()) return 0.0;
  const unsigned char* p = a->data.data();
  switch (a->cls) {
    case mxDOUBLE_CLASS:
      return firstAs<double>(p);
    case mxSINGLE_CLASS:
      return firstAs<float>(p);
    case mxINT8_CLASS:
      return firstAs<int8_t>(p);
    case mxUINT8_CLASS:
    case mxLOGICAL_CLASS:
      return firstAs<uint8_t>(p);
    case mxINT16_CLASS:
      return firstAs<int16_t>(p);
    case mxUINT16_CLASS:
    case mxCHAR_CLASS:
      return firstAs<uint16_t>(p);
    case mxINT32_CLASS:
      return firstAs<int32_t>(p);
    case mxUINT32_CLASS:
      return firstAs<uint32_t>(p);
    case mxINT64_CLASS:
      return firstAs<int64_t>(p);
    case mxUINT64_CLASS:
      return firstAs<uint64_t>(p);
    default:
      return 0.0;
  }
}

// An object of a named class is stored as a structure but reports the unknown class here, and its
// own name through mxGetClassName.
mxClassID mxGetClassID(const mxArray* a) { return a->className.empty() ? a->cls : mxUNKNOWN_CLASS; }

const char* mxGetClassName(const mxArray* a) {
  if (!a->className.empty()) return a->className.c_str();
  switch (a->cls) {
    case mxCELL_CLASS:
      return "cell";
    case mxSTRUCT_CLASS:
      return "struct";
    case mxLOGICAL_CLASS:
      return "logical";
    case mxCHAR_CLASS:
      return "char";
    case mxDOUBLE_CLASS:
      return "double";
    case mxSINGLE_CLASS:
      return "single";
    case mxINT8_CLASS:
      return "int8";
    case mxUINT8_CLASS:
      return "uint8";
    case mxINT16_CLASS:
      return "int16";
    case mxUINT16_CLASS:
      return "uint16";
    case mxINT32_CLASS:
      return "int32";
    case mxUINT32_CLASS:
      return "uint32";
    case mxINT64_CLASS:
      return "int64";
    case mxUINT64_CLASS:
      return "uint64";
    default:
      return "unknown";
  }
}

// Compares the reported name, so an object matches its own class name and not "struct".
bool mxIsClass(const mxArray* a, const char* name) { return std::strcmp(mxGetClassName(a), name) == 0; }
bool mxIsDouble(const mxArray* a) { return a->className.empty() && a->cls == mxDOUBLE_CLASS; }
bool mxIsUint32(const mxArray* a) { return a->className.empty() && a->cls == mxUINT32_CLASS; }
bool mxIsNumeric(const mxArray* a) { return a->className.empty() && isNumericClass(a->cls); }
bool mxIsStruct(const mxArray* a) { return a->className.empty() && a->cls == mxSTRUCT_CLASS; }
bool mxIsCell(const mxArray* a) { return a->cls == mxCELL_CLASS; }
bool mxIsChar(const mxArray* a) { return a->cls == mxCHAR_CLASS; }
bool mxIsLogical(const mxArray* a) { return a->cls == mxLOGICAL_CLASS; }
bool mxIsComplex(const mxArray*) { return false; }
bool mxIsSparse(const mxArray*) { return false; }
bool mxIsEmpty(const mxArray* a) { return a->dims[0] * a->dims[1] == 0; }

mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity) { return newArray(mxDOUBLE_CLASS, m, n); }

mxArray* mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID cls, mxComplexity) {
  if (!isNumericClass(cls) && cls != mxLOGICAL_CLASS) hostError("mxCreateNumericMatrix: not a numeric class");
  return newArray(cls, m, n);
}

mxArray* mxCreateDoubleScalar(double value) {
  mxArray* a = newArray(mxDOUBLE_CLASS, 1, 1);
  std::memcpy(a->data.data(), &value, sizeof value);
  return a;
}

mxArray* mxCreateStructMatrix(mwSize m, mwSize n, int nfields, const char** names) {
  mxArray* a = newArray(mxSTRUCT_CLASS, m, n);
  for (int f = 0; f < nfields; ++f) a->names.emplace_back(names[f]);
  // One slot per field per element, grouped by element. With 3 fields, field 1 of element 2 sits
  // at 2 * 3 + 1 = 7. Slots start as null, meaning unset.
  a->children.assign(m * n * size_t(nfields), nullptr);
  return a;
}

mxArray* mxCreateCellMatrix(mwSize m, mwSize n) {
  mxArray* a = newArray(mxCELL_CLASS, m, n);
  a->children.assign(m * n, nullptr);
  return a;
}

mxArray* mxCreateString(const char* value) {
  const size_t len = std::strlen(value);
  // An empty string becomes a 0 x 0 char array, not 1 x 0.
  mxArray* a = newArray(mxCHAR_CLASS, len == 0 ? 0 : 1, len);
  for (size_t i = 0; i < len; ++i) {
    // Going through unsigned char keeps high bytes from being sign-extended: 0xE9 is stored as
    // 0x00E9, not 0xFFE9.
    const uint16_t c = static_cast<unsigned char>(value[i]);
    std::memcpy(a->data.data() + 2 * i, &c, 2);
  }
  return a;
}

// Returns 0 when the whole text fitted and 1 otherwise. Given a non-empty buffer it terminates the
// result even on failure: "hello" into 4 bytes leaves "hel" and returns 1.
int mxGetString(const mxArray* a, char* buf, mwSize buflen) {
  if (buf == nullptr || buflen == 0) return 1;
  buf[0] = '\0';
  if (a == nullptr || a->cls != mxCHAR_CLASS) return 1;
  const size_t count = a->data.size() / 2;
  size_t i = 0;
  for (; i < count && i + 1 < buflen; ++i) {
    uint16_t c;
    std::memcpy(&c, a->data.data() + 2 * i, 2);
    buf[i] = static_cast<char>(c);
  }
  buf[i] = '\0';
  return i == count ? 0 : 1;
}

void mxDestroyArray(mxArray* a) {
  if (a == nullptr) return;
  // Membership in the live set is checked before the pointer is followed, so a pointer the host
  // does not know ends in an error.
  if (state().live.count(a) == 0) hostError("mxDestroyArray: not a live array");
  destroy(a);
}

int mxGetNumberOfFields(const mxArray* a) { return hasFields(a) ? int(a->names.size()) : 0; }

const char* mxGetFieldNameByNumber(const mxArray* a, int number) {
  if (!hasFields(a) || number < 0 || size_t(number) >= a->names.size()) return nullptr;
  return a->names[size_t(number)].c_str();
}

// Null means a missing field, an index out of range, or a field not yet set. The result still
// belongs to the structure.
mxArray* mxGetField(const mxArray* a, mwIndex index, const char* name) {
  if (!hasFields(a) || index >= a->dims[0] * a->dims[1]) return nullptr;
  const int f = fieldIndex(a, name);
  if (f < 0) return nullptr;
  return a->children[index * a->names.size() + size_t(f)];
}

void mxSetField(mxArray* a, mwIndex index, const char* name, mxArray* value) {
  if (!hasFields(a) || index >= a->dims[0] * a->dims[1]) hostError("mxSetField: not a structure element");
  const int f = fieldIndex(a, name);
  if (f < 0) hostError(std::string("mxSetField: no field \"") + name + "\"");
  mxArray*& slot = a->children[index * a->names.size() + size_t(f)];
  // The previous value is destroyed because the structure owned it. Setting the same array again
  // must not destroy it, or the slot would point at freed memory.
  if (slot != nullptr && slot != value) destroy(slot);
  slot = value;
  adopt(value);
}

// Returns the field's number, reusing the existing one if the name is already there, or -1 for an
// array without fields.
int mxAddField(mxArray* a, const char* name) {
  if (!hasFields(a)) return -1;
  const int existing = fieldIndex(a, name);
  if (existing >= 0) return existing;
  const size_t oldCount = a->names.size();
  std::vector<mxArray*> grown;
  // Adding a field widens each element's group, so the children are laid out anew. Two elements
  // with fields a and b go from a0 b0 a1 b1 to a0 b0 null a1 b1 null. Only pointers move; the
  // child arrays stay as they are.
  for (size_t e = 0; e < a->dims[0] * a->dims[1]; ++e) {
    for (size_t f = 0; f < oldCount; ++f) grown.push_back(a->children[e * oldCount + f]);
    grown.push_back(nullptr);
  }
  a->children = std::move(grown);
  a->names.emplace_back(name);
  return int(oldCount);
}

mxArray* mxGetCell(const mxArray* a, mwIndex index) {
  if (a->cls != mxCELL_CLASS || index >= a->children.size()) return nullptr;
  return a->children[index];
}

void mxSetCell(mxArray* a, mwIndex index, mxArray* value) {
  if (a->cls != mxCELL_CLASS || index >= a->children.size()) hostError("mxSetCell: index out of range");
  if (a->children[index] != nullptr && a->children[index] != value) destroy(a->children[index]);
  a->children[index] = value;
  adopt(value);
}

bool utIsInterruptPending(void) {
  HostState& s = state();
  ++s.polls;
  const uint64_t left = s.interruptCountdown.load();
  // The poll that takes the countdown from 1 to 0 raises the flag and already reports it. After
  // interruptAfterPolls(3), two polls leave the flag alone and the third returns true. The flag
  // then stays up until it is cleared explicitly.
  if (left > 0 && s.interruptCountdown.fetch_sub(1) == 1) s.interruptPending = true;
  return s.interruptPending.load();
}

// Swaps in the new value and returns the old one, so a plug-in can clear the interrupt and learn
// whether it was set in one step.
bool utSetInterruptPending(bool pending) { return state().interruptPending.exchange(pending); }

void* mxMalloc(size_t n) {
  checkAllocation(n, 1);
  // A request for 0 bytes still takes one, so the caller gets a real pointer that can be
  // registered and later freed.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) hostError("mxMalloc: out of memory");
  state().blocks[p] = state().inCall;
  return p;
}

void* mxCalloc(size_t n, size_t size) {
  // Checked before multiplying, since a wrapped product would yield a block smaller than the
  // caller believes.
  if (size != 0 && n > SIZE_MAX / size) hostError("mxCalloc: size overflows");
  void* p = mxMalloc(n * size);
  std::memset(p, 0, n * size);
  return p;
}

void mxFree(void* p) {
  if (p == nullptr) return;
  auto it = state().blocks.find(p);
  // Blocks must come from mxMalloc or mxCalloc and be freed once; a second mxFree finds no entry
  // and raises an error instead of reaching free.
  if (it == state().blocks.end()) hostError("mxFree: not a block of this host");
  state().blocks.erase(it);
  std::free(p);
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Test-facing helpers.

namespace embedded {

// An empty value list leaves the matrix zero-filled. On a wrong count the Array holder destroys
// the new matrix as the exception leaves.
Array doubleMatrix(size_t m, size_t n, const std::vector<double>& values) {
  Array a(mxCreateDoubleMatrix(m, n, mxREAL));
  if (!values.empty()) {
    if (values.size() != m * n) throw std::invalid_argument("doubleMatrix: wrong number of values");
    std::memcpy(a->data.data(), values.data(), values.size() * sizeof(double));
  }
  return a;
}

Array uint32Matrix(size_t m, size_t n, const std::vector<uint32_t>& values) {
  Array a(mxCreateNumericMatrix(m, n, mxUINT32_CLASS, mxREAL));
  if (!values.empty()) {
    if (values.size() != m * n) throw std::invalid_argument("uint32Matrix: wrong number of values");
    std::memcpy(a->data.data(), values.data(), values.size() * sizeof(uint32_t));
  }
  return a;
}

Array scalar(double value) { return Array(mxCreateDoubleScalar(value)); }
// The text is passed as a C string, so it ends at the first zero byte.
Array text(const std::string& value) { return Array(mxCreateString(value.c_str())); }

Array cellRow(std::vector<Array> cells) {
  Array a(mxCreateCellMatrix(1, cells.size()));
  // release gives up the test's ownership just as the cell takes it over; keeping both owners
  // would free the array twice.
  for (size_t i = 0; i < cells.size(); ++i) mxSetCell(a.get(), i, cells[i].release());
  return a;
}

// Only the class label changes. The fields stay readable through mxGetField, while mxIsStruct now
// answers false.
Array object(const std::string& className, Array structure) {
  structure->className = className;
  return structure;
}

Array copy(const mxArray* a) {
  // The ownership flags are not taken from the source, so copying a field out of a structure
  // yields an independent array the caller owns.
  mxArray* c = newArray(a->cls, a->dims[0], a->dims[1]);
  c->data = a->data;
  c->names = a->names;
  c->className = a->className;
  for (const mxArray* child : a->children) {
    mxArray* cc = child ? copy(child).release() : nullptr;
    // Children are pushed directly instead of going through mxSetField or mxSetCell, so they have
    // to be marked as owned here.
    if (cc) cc->attached = true;
    c->children.push_back(cc);
  }
  return Array(c);
}

std::vector<double> doubles(const mxArray* a) {
  if (a->cls != mxDOUBLE_CLASS) throw std::invalid_argument("doubles: not a double array");
  const auto* p = reinterpret_cast<const double*>(a->data.data());
  return std::vector<double>(p, p + a->dims[0] * a->dims[1]);
}

std::vector<uint32_t> uint32s(const mxArray* a) {
  if (a->cls != mxUINT32_CLASS) throw std::invalid_argument("uint32s: not a uint32 array");
  const auto* p = reinterpret_cast<const uint32_t*>(a->data.data());
  return std::vector<uint32_t>(p, p + a->dims[0] * a->dims[1]);
}

std::vector<std::string> fieldNames(const mxArray* a) { return a->names; }

// Reads the first element only, and throws for a field that exists but was never set just as for a
// missing one.
const mxArray* field(const mxArray* a, const char* name) {
  const mxArray* f = mxGetField(a, 0, name);
  if (f == nullptr) throw std::invalid_argument(std::string("no field ") + name);
  return f;
}

// Replaces whatever was still queued. The uniform and normal queues are separate, so "rand" does
// not use up values meant for "randn".
void scriptUniform(std::vector<double> values) { state().uniforms.assign(values.begin(), values.end()); }
void scriptNormal(std::vector<double> values) { state().normals.assign(values.begin(), values.end()); }

// Dropping the queues as well makes the next variates depend on the seed alone.
void seedVariates(uint64_t seed) {
  state().rng = seed;
  state().uniforms.clear();
  state().normals.clear();
}

// The reference is to the host's own list, which the next Plugin::call clears; copy it to compare
// two calls.
const std::vector<CallRecord>& callbacks() { return state().calls; }
const std::vector<Warning>& warnings() { return state().warnings; }
void setInterruptPending(bool pending) { state().interruptPending = pending; }
void interruptAfterPolls(uint64_t n) { state().interruptCountdown = n; }
uint64_t interruptPolls() { return state().polls.load(); }
void setAllocationLimit(size_t bytes) { state().allocationLimit = bytes; }
const CallReport& lastCall() { return state().report; }

static std::string moduleDirectory() {
  // The environment variable takes precedence over the directory built in at compile time; the
  // current directory is the last resort.
  if (const char* dir = std::getenv("DENSITYTREES_EMBEDDED_MODULES")) return dir;
#ifdef DT_EMBEDDED_MODULE_DIR
  return DT_EMBEDDED_MODULE_DIR;
#else
  return ".";
#endif
}

Plugin::Plugin(const std::string& name) : name_(name) {
  const std::string path = moduleDirectory() + "/" + name + ".so";
  // RTLD_NOW resolves the module's functions at once, so a missing one shows up here and not in
  // the middle of a call. RTLD_LOCAL keeps one plug-in's mexFunction from being offered to modules
  // loaded later.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw std::runtime_error("cannot open plug-in " + path + ": " + dlerror());
  entry_ = reinterpret_cast<void (*)(int, mxArray**, int, const mxArray**)>(dlsym(handle_, "mexFunction"));
  // This symbol is optional: without it version() returns an empty string, whereas a missing
  // mexFunction is an error.
  version_ = reinterpret_cast<const char* (*)()>(dlsym(handle_, "mexVersion"));
  if (entry_ == nullptr) throw std::runtime_error("plug-in " + path + " has no mexFunction");
}

Plugin::~Plugin() {
  if (handle_ != nullptr) dlclose(handle_);
}

std::string Plugin::version() const { return version_ ? version_() : ""; }

// Runs one call from clean records to returned outputs. The inputs stay the caller's; the outputs
// are handed over in Array holders.
std::vector<Array> Plugin::call(int nlhs, const std::vector<const mxArray*>& inputs) {
  HostState& s = state();
  s.calls.clear();
  s.warnings.clear();
  s.polls = 0;
  s.report = CallReport{};
  // Exactly as many output slots as MATLAB provides, so a write past them is
  // a write past the end of this buffer.
  const size_t slots = size_t(std::max(nlhs, 1));
  std::unique_ptr<mxArray*[]> plhs(new mxArray*[slots]());
  // The extra slot stays null and keeps the buffer non-empty when there are no inputs.
  std::unique_ptr<const mxArray*[]> prhs(new const mxArray*[inputs.size() + 1]());
  std::copy(inputs.begin(), inputs.end(), prhs.get());

  // From here on new arrays and blocks are marked as belonging to the call, which is what makes
  // them eligible for reclaimCall.
  s.inCall = true;
  try {
    entry_(nlhs, plhs.get(), int(inputs.size()), prhs.get());
    // Checked inside the try block so that an unassigned output is cleaned up like an error raised
    // by the plug-in itself.
    for (int i = 0; i < nlhs; ++i)
      if (plhs[size_t(i)] == nullptr) hostError(name_ + ": one or more output arguments not assigned");
  } catch (...) {
    s.inCall = false;
    // Nothing is kept, so arrays already placed in output slots are freed too; the caller gets the
    // exception and no outputs.
    const Reclaimed freed = reclaimCall({});
    s.report.reclaimedOnError = freed.arrays + freed.blocks;
    throw;
  }
  s.inCall = false;

  // After a normal return, whatever is still loose was leaked by the plug-in.
  const Reclaimed leaked = reclaimCall(std::vector<mxArray*>(plhs.get(), plhs.get() + slots));
  s.report.leakedArrays = leaked.arrays;
  s.report.leakedBlocks = leaked.blocks;

  std::vector<Array> outputs;
  for (size_t i = 0; i < slots; ++i) {
    mxArray* a = plhs[i];
    // The output now belongs to the caller. With the mark left on, the next call's reclaimCall
    // would take it for a loose array and destroy it under its holder.
    if (a != nullptr) a->fromCall = false;
    // Applies when nlhs is 0 and the plug-in left slot 0 empty: the result is then an empty vector
    // rather than one holding null.
    if (a == nullptr && int(i) >= nlhs) break;
    outputs.emplace_back(a);
  }
  return outputs;
}

}  // namespace embedded
