// What a call takes from the machine and the host: its threads, its memory,
// and the host's interrupt (Ctrl-C) while it runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <utility>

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

// The machine's physical memory in bytes (0 when unknown: nothing is refused).
uint64_t physicalMemory();

// One part of what a call will hold at once: bytes (a product of factors,
// computed without overflow) and what they are for.
struct MemoryPart {
  std::initializer_list<uint64_t> factors;
  const char* what;
};

// Ends the call (OUT_OF_MEMORY_ID) before anything is allocated when the
// parts together exceed the machine's physical memory, naming the total and
// the parts: "<who> needs 48 GB (...), more than the 23.4 GB of memory of
// this machine".
void requireMemory(const char* who, std::initializer_list<MemoryPart> parts);

// Whether the user has asked the host to interrupt (Ctrl-C). In Octave the
// interpreter's own state (the request is taken, as Octave's own loops take
// it); in MATLAB utIsInterruptPending (the request is cleared); in the
// embedded host a stand-in a test sets.
bool interruptPending();

// Ends the call with the error of an interrupted call (INTERRUPTED_ID).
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
