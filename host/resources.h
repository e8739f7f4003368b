// What a call takes from the machine and the host: its threads, its memory,
// and the host's interrupt (Ctrl-C) while it runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

#include "mex.h"
#include "treecore/parallel/Parallel.h"

namespace host {

// Identifiers of the warning on DENSITYTREES_THREADS, of the error that ends
// an interrupted call, and of the refusal of a call too large for the machine.
constexpr const char* THREADS_ID = "densitytrees:threads";
constexpr const char* INTERRUPTED_ID = "densitytrees:interrupted";
constexpr const char* OUT_OF_MEMORY_ID = "densitytrees:outOfMemory";

// parallel::threadCount(), with a warning (THREADS_ID) the first time a call
// meets a given DENSITYTREES_THREADS that is not a positive integer.
unsigned threadCount();

// The machine's physical memory in bytes (0 when unknown).
uint64_t physicalMemory();

// A byte count that stands for "more than 2^64 - 1" (or no limit).
constexpr uint64_t SATURATED_BYTES = ~uint64_t(0);

// What a call may take at most, and which limit that is, worded to follow
// "more than the 2.1 GB": the least of the machine's physical memory, the
// memory available on it (MemAvailable: free memory and the cache it can
// give back), the address space the process's limit (RLIMIT_AS) leaves
// beside what it maps already, and what its memory cgroup's limit leaves.
// SATURATED_BYTES when none is known.
struct MemoryLimit {
  uint64_t bytes;
  const char* what;  // "available on this machine"
};
MemoryLimit availableMemory();

// How many copies of an output made by mxCreate... exist as a call returns:
// Octave converts every output into an array of its own, a copy, before it
// frees the original.
#if defined(HAVE_OCTAVE)
constexpr uint64_t OUTPUT_COPIES = 2;
#else
constexpr uint64_t OUTPUT_COPIES = 1;
#endif

// A product of sizes in bytes, 2^64 - 1 when it overflows.
uint64_t bytes(std::initializer_list<uint64_t> factors);

// One part of what a call will hold at once: its bytes, what they are for,
// and whether they are an output made by mxCreate... (counted OUTPUT_COPIES
// times).
struct MemoryPart {
  uint64_t bytes;
  const char* what;
  bool output = false;
};

// Ends the call (OUT_OF_MEMORY_ID) before anything is allocated when the
// parts together (more than 64 MB: smaller calls are never refused here)
// exceed availableMemory(), naming the total, the parts and
// the limit: "<who> needs 48.0 GB of memory at once (...), more than the
// 20.1 GB available on this machine".
void requireMemory(const char* who, const std::vector<MemoryPart>& parts);

// A zero-filled real m x n array of class cls (double or uint32) for an
// output. A large one is made by the host's "zeros", which Octave returns
// without copying it again; a small one by mxCreate...
mxArray* createOutput(size_t m, size_t n, mxClassID cls);
// Arrays of at least this many bytes are made by "zeros".
constexpr size_t HOST_ZEROS_BYTES = size_t(8) << 20;

// A real m x n double array whose values are not set, for a caller that
// writes every one before it reads any: its memory comes from mxMalloc,
// whose pages the system hands out untouched, so that even gigabytes take no
// time to make and the call answers an interrupt while it fills them (the
// host's "zeros" and mxCreate... write every value first, seconds for
// gigabytes, without a look at the interrupt). As an output it is copied by
// Octave as the call returns (OUTPUT_COPIES). The embedded host, whose arrays
// are its own, makes an ordinary one.
mxArray* createUnset(size_t m, size_t n);

// Whether the user has asked the host to interrupt (Ctrl-C). In Octave the
// interpreter's own state (the request is taken, as Octave's own loops take
// it); in MATLAB utIsInterruptPending (the request is cleared); in the
// embedded host a stand-in a test sets. It never throws: whatever else the
// host's check throws (Octave's exit on SIGTERM) counts as an interrupt and
// is raised by interrupted(), once the call's threads have stopped.
bool interruptPending();

// Ends the call with the error of an interrupted call (INTERRUPTED_ID), or
// raises what the host's check threw in its place.
[[noreturn]] void interrupted();

// Runs run() with the call's Stop installed and the host's interrupt polled
// from this thread, and returns what it returns; when the user interrupted,
// ends the call with an error (INTERRUPTED_ID) once run() has returned and
// its threads have stopped. run() must not end the call itself (the Stop
// lives on this frame).
template <typename Run>
auto interruptible(Run&& run) -> decltype(run()) {
  parallel::Stop stop;
  if constexpr (std::is_void_v<decltype(run())>) {
    {
      parallel::StopScope scope(stop, interruptPending);
      run();
    }
    if (stop.requested()) interrupted();
  } else {
    auto result = [&] {
      parallel::StopScope scope(stop, interruptPending);
      return run();
    }();
    if (stop.requested()) interrupted();
    return result;
  }
}

}  // namespace host
