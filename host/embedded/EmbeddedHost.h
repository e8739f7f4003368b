// The embedded host: a stand-in for MATLAB that a test (or any C++ program)
// uses to load a plug-in module and call its mexFunction exactly as MATLAB
// would.
//
// Arrays are real mxArray objects of this host's array model: double and other
// numeric matrices, 1 x 1 (or larger) structures with fields in order of
// addition, cell arrays, char rows, and objects of a named class (a structure
// that reports that class name to mxIsClass). Arrays a test creates are the
// test's to destroy (mxDestroyArray, or hold them in an Array).
//
// During a call the host tracks what the plug-in creates: arrays that end in
// an output slot or inside another array are handed over; arrays and mxMalloc
// blocks still loose when the call returns are counted as leaks and reclaimed;
// when an error ends the call everything the call created is reclaimed, as
// MATLAB does, and the error reaches the caller as a HostError.
//
// "rand", "randn" and "sort" are answered through mexCallMATLAB: variates come
// first from the scripted queues, then from a seeded generator; so is
// "zeros" (m, n and the class name "double" or "uint32").
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mex.h"

namespace embedded {

// The error that ends a call: from mexErrMsgTxt / mexErrMsgIdAndTxt, or from
// the host itself (for example an output the plug-in did not assign).
class HostError : public std::runtime_error {
 public:
  HostError(std::string id, const std::string& message) : std::runtime_error(message), id_(std::move(id)) {}
  const std::string& id() const { return id_; }

 private:
  std::string id_;
};

struct ArrayDeleter {
  void operator()(mxArray* a) const { mxDestroyArray(a); }
};
using Array = std::unique_ptr<mxArray, ArrayDeleter>;

// Array builders; values are column-major.
Array doubleMatrix(size_t m, size_t n, const std::vector<double>& values = {});
Array uint32Matrix(size_t m, size_t n, const std::vector<uint32_t>& values = {});
Array scalar(double value);
Array text(const std::string& value);
Array cellRow(std::vector<Array> cells);
// Takes the structure over and returns it as an object of the named class.
Array object(const std::string& className, Array structure);
// A deep copy.
Array copy(const mxArray* a);

// Readers for checks.
std::vector<double> doubles(const mxArray* a);
std::vector<uint32_t> uint32s(const mxArray* a);
std::vector<std::string> fieldNames(const mxArray* a);
const mxArray* field(const mxArray* a, const char* name);

struct CallRecord {
  std::string name;  // "rand", "randn", "sort" or "zeros"
  size_t m = 0, n = 0;
};

// Warnings issued by the last call, in order.
struct Warning {
  std::string id, message;
};
const std::vector<Warning>& warnings();

// Variates answered through mexCallMATLAB.
void scriptUniform(std::vector<double> values);
void scriptNormal(std::vector<double> values);
void seedVariates(uint64_t seed);
// The callbacks of the last call, in order.
const std::vector<CallRecord>& callbacks();

// The interrupt state a plug-in polls (utIsInterruptPending): set it now
// (from any thread), or have it set by the n-th poll from now (0: never).
// interruptPolls() counts the polls since the last call began.
void setInterruptPending(bool pending);
void interruptAfterPolls(uint64_t n);
uint64_t interruptPolls();

// The largest array or mxMalloc block the host serves (1 GiB unless set);
// larger requests end the call with an "Out of memory" error, as in MATLAB.
void setAllocationLimit(size_t bytes);

struct CallReport {
  size_t leakedArrays = 0;      // arrays loose after a normal return
  size_t leakedBlocks = 0;      // mxMalloc blocks not freed after a normal return
  size_t reclaimedOnError = 0;  // arrays and blocks reclaimed when an error ended the call
};
const CallReport& lastCall();

// A plug-in module, opened by name from the module directory (the build's
// embedded module folder, or DENSITYTREES_EMBEDDED_MODULES when set).
class Plugin {
 public:
  explicit Plugin(const std::string& name);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // Calls mexFunction with nlhs outputs wanted. Returns the output slots that
  // were filled (at least nlhs of them; slot 0 also when nlhs is 0 and the
  // plug-in filled it). Throws HostError when an error ends the call.
  std::vector<Array> call(int nlhs, const std::vector<const mxArray*>& inputs);
  std::string version() const;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  void* handle_ = nullptr;
  void (*entry_)(int, mxArray**, int, const mxArray**) = nullptr;
  const char* (*version_)() = nullptr;
};

}  // namespace embedded
